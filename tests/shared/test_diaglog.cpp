/*
 * Tests of the diagnostic log: how an entry is formatted, how the client flavor masks passwords,
 * and how the file is opened, appended to, closed and followed on disk. The clock and the enabled
 * switch are injected as lambdas, so each test can predict the exact bytes written and compare
 * them with stamp(). The Service flavor writes every entry, while the Client flavor masks text and
 * asks its enabled source at opening and at every write. Further tests check that entries reach
 * the disk at once and that two threads never mix within a line.
 */
#include "shared/diaglog.h"
#include "tests/support/testsupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>

using namespace quarvo;
using quarvo::test::readFile;

namespace {

const QDateTime kFixed = QDateTime::fromSecsSinceEpoch(1734098709); // a fixed instant for every entry

// The exact bytes of one entry as the log writes it, without the CR LF that the tests add
// themselves.
QByteArray stamp(const QString &text)
{
    return DiagnosticLog::EncodeText(DiagnosticLog::FormatEntry(kFixed, text));
}

TEST(DiagnosticLog, EntryUsesLocaleDateAndTime)
{
    const QString entry = DiagnosticLog::FormatEntry(kFixed, "x");
    // "<short date> <long time>: x"; the time has seconds.
    EXPECT_TRUE(entry.endsWith(": x"));
    // Drops ": x"; what is left must be one date and one time, and the time's two colons show that
    // it has seconds.
    const QString stampPart = entry.left(entry.size() - 3);
    EXPECT_EQ(stampPart.count(' '), 1) << stampPart.toStdString();
    EXPECT_EQ(stampPart.section(' ', 1).count(':'), 2) << stampPart.toStdString();
}

// Everything from the first lower-case "password" on is cut, even inside a word as "xpassword"
// shows, together with the blanks or comma before it; "Password" with a capital stays.
TEST(DiagnosticLog, ClientMasksPasswords)
{
    struct Case
    {
        const char *text;
        const char *written;
    } cases[] = {
        {"CONNECT: [Start], Account = bob password secret", "CONNECT: [Start], Account = bob"},
        {"user bob,password=x", "user bob"},
        {"password secret", ""},
        {"xpassword", ""},
        {"Password Secret stays", "Password Secret stays"},
        {"[telnet], ovpn password Auth ********", "[telnet], ovpn"},
        {"no secret here", "no secret here"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DiagnosticLog::MaskPassword(c.text), QString(c.written)) << c.text;
}

class LogFileTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath("test.log"); }
};

TEST_F(LogFileTest, ServiceWritesEverythingUnmaskedAndAppendsAcrossRuns)
{
    // Two runs on the same file prove each opening appends rather than truncates; writes before
    // opening and after closing add nothing, and the Service flavor does not mask.
    for (int run = 0; run < 2; ++run) {
        DiagnosticLog log(DiagnosticLog::Flavor::Service);
        log.setClock([] { return kFixed; });
        log.WriteLog("before open"); // not open: nothing, no error
        log.OpenLogFile(path());
        log.WriteLog("[telnet], ovpn password Auth ********");
        log.CloseLogFile();
        log.WriteLog("after close");
    }
    const QByteArray run = stamp(DiagnosticLog::OpeningText) + "\r\n" +
                           stamp("[telnet], ovpn password Auth ********") + "\r\n" +
                           stamp(DiagnosticLog::ClosingText) + "\r\n";
    EXPECT_EQ(readFile(path()), run + run);
}

TEST_F(LogFileTest, ClientWritesNothingWhileLoggingIsOff)
{
    bool enabled = false;
    DiagnosticLog log(DiagnosticLog::Flavor::Client);
    log.setEnabledSource([&] { return enabled; });
    log.OpenLogFile(path());
    log.WriteLog("text");
    // Whether the client log is on is decided at opening; switching on later does not create the
    // file.
    enabled = true; // switched on after start: the log was never opened
    log.WriteLog("later");
    log.CloseLogFile();
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(LogFileTest, ClientMasksAndFollowsTheSettingAtEveryCall)
{
    bool enabled = true;
    DiagnosticLog log(DiagnosticLog::Flavor::Client);
    log.setEnabledSource([&] { return enabled; });
    log.setClock([] { return kFixed; });
    log.OpenLogFile(path());
    log.WriteLog("login password secret");
    enabled = false;
    // Skipped while the source reports off, and written again once it is back on.
    log.WriteLog("hidden");
    enabled = true;
    // false leaves off the line end, so "second" follows on the same line with a stamp of its own.
    log.WriteLog("first ", false);
    log.WriteLog("second");
    log.CloseLogFile();
    log.WriteLog("after close");
    EXPECT_EQ(readFile(path()), stamp(DiagnosticLog::OpeningText) + "\r\n" + stamp("login") + "\r\n" +
                                    stamp("first ") + stamp("second") + "\r\n" +
                                    stamp(DiagnosticLog::ClosingText) + "\r\n");
}

TEST_F(LogFileTest, FolderMissingFailsSilentlyAndClientStaysClosed)
{
    DiagnosticLog log(DiagnosticLog::Flavor::Client);
    log.setEnabledSource([] { return true; });
    // The missing folders are not created and no error is raised.
    log.OpenLogFile(dir.filePath("no/such/folder/x.log"));
    EXPECT_FALSE(log.isOpen());
    log.WriteLog("x");
    log.CloseLogFile();
    EXPECT_FALSE(QFile::exists(dir.filePath("no/such/folder/x.log")));
}

TEST_F(LogFileTest, EachEntryIsReadableByAnotherProcessWhileOpen)
{
    DiagnosticLog log(DiagnosticLog::Flavor::Service);
    log.OpenLogFile(path());
    log.WriteLog("visible at once");
    QProcess cat;
    cat.start("cat", {path()});
    ASSERT_TRUE(cat.waitForFinished(5000));
    // Another process sees the entry before the log is closed, so each entry is written straight
    // through to the file.
    EXPECT_TRUE(cat.readAllStandardOutput().contains("visible at once\r\n"));
    log.CloseLogFile();
}

TEST_F(LogFileTest, EntriesFollowTheLogPathWhenTheFileIsMovedOrRemoved)
{
    // The path is checked at the first entry of each new second; the clock here is stepped by hand.
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "moved");
        QTemporaryDir folder;
        const QString logPath = folder.filePath("service.log");
        const QString movedPath = folder.filePath("service.log.1");
        qint64 second = kFixed.toSecsSinceEpoch();
        const auto at = [](qint64 s) { return QDateTime::fromSecsSinceEpoch(s); };
        const auto entry = [&](qint64 s, const QString &text) {
            return DiagnosticLog::EncodeText(DiagnosticLog::FormatEntry(at(s), text)) + "\r\n";
        };
        DiagnosticLog log(DiagnosticLog::Flavor::Service);
        log.setClock([&] { return at(second); });
        log.OpenLogFile(logPath);
        log.WriteLog("before");
        if (removed)
            ASSERT_TRUE(QFile::remove(logPath));
        else
            ASSERT_TRUE(QFile::rename(logPath, movedPath));
        // Still in the same second, so this entry goes to the old file: the moved one, or the
        // removed one, whose contents are then carried over.
        log.WriteLog("same second");
        ++second;
        // The first entry of a new second checks the path and writes to a new file at logPath.
        log.WriteLog("after");
        log.CloseLogFile();
        const QByteArray opening =
            entry(second - 1, DiagnosticLog::OpeningText) + entry(second - 1, "before");
        if (removed) {
            // What went into the removed file since the last check (here: since it was opened) comes along.
            EXPECT_EQ(readFile(logPath), opening + entry(second - 1, "same second") + entry(second, "after") +
                                             entry(second, DiagnosticLog::ClosingText));
        } else {
            EXPECT_EQ(readFile(movedPath), opening + entry(second - 1, "same second"));
            EXPECT_EQ(readFile(logPath), entry(second, "after") + entry(second, DiagnosticLog::ClosingText));
        }
    }
}

TEST_F(LogFileTest, TwoThreadsNeverInterleaveWithinALine)
{
    DiagnosticLog log(DiagnosticLog::Flavor::Service);
    log.OpenLogFile(path());
    // 300 characters each; every line must hold only one kind, and a count of 300 of each shows
    // that no entry was lost.
    const QString a(300, 'a'), b(300, 'b');
    std::thread t1([&] {
        for (int i = 0; i < 300; ++i)
            log.WriteLog(a);
    });
    std::thread t2([&] {
        for (int i = 0; i < 300; ++i)
            log.WriteLog(b);
    });
    t1.join();
    t2.join();
    log.CloseLogFile();
    const QList<QByteArray> lines = readFile(path()).split('\n');
    int as = 0, bs = 0;
    for (const QByteArray &l : lines) {
        if (l.isEmpty())
            continue;
        ASSERT_TRUE(l.endsWith('\r'));
        const bool hasA = l.contains('a' + QByteArray(299, 'a'));
        const bool hasB = l.contains(QByteArray(300, 'b'));
        EXPECT_FALSE(hasA && hasB);
        as += hasA;
        bs += hasB;
    }
    EXPECT_EQ(as, 300);
    EXPECT_EQ(bs, 300);
}

} // namespace
