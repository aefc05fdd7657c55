// The report files (byte for byte against fixtures/reports), the save actions, the ".txt" rule and the
// window's view settings in the user store.
#include "client/netinfo/netinfo.h"
#include "client/netinfo/netinforeport.h"
#include "platform/registry.h"
#include "tests/client/netinfo/recordedtables.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client::netinfo;

// Google Test finds this overload when a QString comparison fails and prints the value as quoted
// UTF-8 text instead of raw bytes.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A fixed UTC moment handed to env.now, so whatever the report takes from the clock is identical
// on every run; the byte-for-byte fixture comparison depends on that.
const QDateTime When(QDate(2024, 3, 5), QTime(14, 7, 9), QTimeZone::utc());

// Builds a TNetworkInfo over the recorded tables with every outside dependency replaced. It uses a
// fixed host name, no service names and a US English locale, so numbers group with commas. It also
// fixes the clock, collects shown errors in `errors`, and makes the save dialog answer with
// `answer` while logging each call in `asked` as "offered|filter".
struct Window
{
    test::TRecordedTables tables{test::recordedFolder()};
    QStringList errors;
    QStringList asked; // offered names of the Save As dialog
    QString answer;    // what the dialog answers
    std::unique_ptr<TNetworkInfo> info;
    Window()
    {
        TNetInfoEnvironment env;
        env.tables = &tables;
        env.resolver = {};
        env.hostName = QStringLiteral("ws1");
        // Every port maps to an empty name, so ports stay numeric in the reports.
        env.serviceName = [](quint16, bool) { return QString(); };
        env.locale = QLocale(QLocale::English, QLocale::UnitedStates);
        env.now = [] { return When; };
        // The lambdas capture this, so the Window must stay at the address it was built at for as
        // long as info uses them.
        env.showError = [this](const QString &t) { errors << t; };
        // An empty `answer` plays a cancelled dialog; SaveAs then returns false and writes
        // nothing.
        env.askSaveFile = [this](const QString &offered, const QString &filter) {
            asked << offered + QLatin1Char('|') + filter;
            return answer;
        };
        info = std::make_unique<TNetworkInfo>(env);
    }
};

// Reads reports/type<N>.txt for a table type. A missing file yields a text naming it, so the
// failing EXPECT_EQ shows which fixture is absent instead of comparing against an empty array.
QByteArray fixture(int type)
{
    QFile f(test::recordedFolder(QStringLiteral("reports")) + QStringLiteral("/type%1.txt").arg(type));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("missing " + f.fileName().toUtf8());
}

} // namespace

// One window renders every table type in turn. ActionExecute must succeed first because
// ReportBytes renders whatever table is current.
TEST(NetInfoReport, EachTableWritesItsFormatByteForByte)
{
    Window w;
    for (int type = 0; type < TableTypeCount; ++type) {
        ASSERT_TRUE(w.info->ActionExecute(type));
        EXPECT_EQ(w.info->ReportBytes(), fixture(type)) << "type " << type;
    }
}

TEST(NetInfoReport, FormatFieldsAlignAndNeverCut)
{
    // Only %s fields are used: a '-' left-aligns and the number is the minimum width. "IPv4"
    // padded to 8, one blank, then "1,234" right-aligned in 25 gives 4 + 4 + 1 + 20 + 5 = 34
    // characters.
    EXPECT_EQ(FormatLine("%-8s %25s", {"IPv4", "1,234"}), "IPv4                         1,234");
    // A value longer than its width is kept whole and pushes the rest of the line right.
    EXPECT_EQ(FormatLine("%-3s|%3s", {"toolong", "x"}), "toolong|  x");
    // A field with no argument is padded as an empty string: "a" to 4, one blank, four blanks, 9
    // characters in all.
    EXPECT_EQ(FormatLine("%-4s %4s", {"a"}), "a        ");
    // The rule's length is the sum of the fields and blanks.
    const std::pair<int, int> widths[] = {{0, 134}, {1, 89}, {2, 85}, {3, 111}, {4, 242},
                                          {5, 73},  {6, 68}, {7, 84}, {8, 61},  {9, 53}};
    // Each format's total width is pinned, so changing a column width or adding a field in
    // ReportFormat fails here as well as in the fixtures.
    for (const auto &[type, width] : widths)
        EXPECT_EQ(FormatWidth(ReportFormat(type)), width) << type;
}

TEST(NetInfoReport, ChosenNamesGetTheTxtExtension)
{
    // Only the part after the last slash is looked at. Its last dot's suffix becomes ".txt", a
    // name without a dot gets ".txt" appended, and ".txt" in any letter case is left alone. Dots
    // in folder names and earlier dots in the file name are kept.
    const std::pair<const char *, const char *> cases[] = {
        {"/tmp/out.log", "/tmp/out.txt"},
        {"/tmp/out", "/tmp/out.txt"},
        {"/tmp/out.txt", "/tmp/out.txt"},
        {"/tmp/OUT.TXT", "/tmp/OUT.TXT"},
        {"/tmp/my.folder/out", "/tmp/my.folder/out.txt"},
        {"/tmp/my.folder/out.log", "/tmp/my.folder/out.txt"},
        {"/tmp/a.b.c", "/tmp/a.b.txt"},
        {"relative.csv", "relative.txt"},
    };
    for (const auto &[chosen, file] : cases)
        EXPECT_EQ(ReportFileName(QLatin1String(chosen)), QLatin1String(file)) << chosen;
}

TEST(NetInfoReport, SaveAsReplacesSaveAppendsWhenAskedAndRemembersTheFile)
{
    QTemporaryDir dir;
    Window w;
    // Counts LastFileChanged emissions; exactly one is expected, carrying the renamed path.
    QSignalSpy caption(w.info.get(), &TNetworkInfo::LastFileChanged);
    ASSERT_TRUE(w.info->ActionExecute(TypeTCP));

    // Save without a file asks for one, offering "*.txt" with the text filter.
    w.answer = dir.filePath("stats.log");
    ASSERT_TRUE(w.info->Save());
    // With no last file, Save goes through the dialog, offering "*.txt"; the filter text is
    // everything after the first '|' that Window added.
    EXPECT_EQ(w.asked, QStringList{"*.txt|Text Documents (*.txt)|*.txt|"});
    const QString file = dir.filePath("stats.txt");
    // The chosen "stats.log" is stored as "stats.txt", and that renamed path is what LastFile and
    // the signal report.
    EXPECT_EQ(w.info->LastFile(), file);
    ASSERT_EQ(caption.size(), 1);
    EXPECT_EQ(caption.at(0).at(0).toString(), file);
    const QByteArray block = fixture(TypeTCP);
    EXPECT_EQ(test::readFile(file), block);

    // Save replaces the file unless AppendStatistics is on; then it adds a titled block.
    ASSERT_TRUE(w.info->Save());
    EXPECT_EQ(test::readFile(file), block);
    w.info->SetAppendStatistics(true);
    ASSERT_TRUE(w.info->Save());
    // The appended block equals a fresh report byte for byte, so the fixture already contains the
    // block's title.
    EXPECT_EQ(test::readFile(file), block + block);
    // Save As always replaces, and offers the last file.
    w.answer = file;
    // Save As offers the remembered file instead of "*.txt".
    ASSERT_TRUE(w.info->SaveAs());
    EXPECT_EQ(w.asked.last(), file + "|Text Documents (*.txt)|*.txt|");
    EXPECT_EQ(test::readFile(file), block);
    // A cancelled dialog writes nothing.
    w.answer.clear();
    // The cancelled dialog returns false, keeps LastFile and shows no error.
    EXPECT_FALSE(w.info->SaveAs());
    EXPECT_EQ(w.info->LastFile(), file);
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('\n').toStdString();
}

TEST(NetInfoReport, AFileThatCannotBeWrittenShowsTheSystemsTextAndKeepsTheLastFile)
{
    QTemporaryDir dir;
    Window w;
    ASSERT_TRUE(w.info->ActionExecute(TypeUDP));
    ASSERT_TRUE(w.info->SaveAsFile(dir.filePath("good.txt")));
    // The folder does not exist, so the open fails with the system's ENOENT text, and the failed
    // path must not replace the last good one.
    EXPECT_FALSE(w.info->SaveAsFile(dir.filePath("no/such/folder/x.txt")));
    ASSERT_EQ(w.errors.size(), 1);
    EXPECT_TRUE(w.errors.first().contains("No such file or directory")) << w.errors.first().toStdString();
    EXPECT_EQ(w.info->LastFile(), dir.filePath("good.txt"));
}

// With append and auto-save on, each refresh tick adds one block. The file starts with the block
// SaveAsFile wrote, so three blocks need at least two ticks of 100 ms within the 5 s limit.
TEST(NetInfoReport, AutomaticRefreshSavesEveryTickWithAutoSave)
{
    QTemporaryDir dir;
    Window w;
    ASSERT_TRUE(w.info->ActionExecute(TypeUDP));
    ASSERT_TRUE(w.info->SaveAsFile(dir.filePath("auto.txt")));
    w.info->SetAppendStatistics(true);
    w.info->SetAutoSave(true);
    w.info->SetInterval(100);
    w.info->SetAutoRefresh(true);
    const QByteArray block = fixture(TypeUDP);
    EXPECT_TRUE(
        test::waitFor([&] { return test::readFile(dir.filePath("auto.txt")).size() >= 3 * block.size(); },
                      std::chrono::seconds(5)));
    w.info->SetAutoRefresh(false);
    // Only a prefix is checked because more ticks may land before refresh stops. Every block is
    // the same since the tables are recorded and the clock is fixed.
    EXPECT_TRUE(test::readFile(dir.filePath("auto.txt")).startsWith(block + block + block));
}

// ---- view settings

TEST(NetInfoViewSettings, RoundTripUnderTheFixedKey)
{
    test::ScopedRoot root;
    TNetInfoViewSettings defaults, read;
    // An empty store is read successfully and yields the defaults checked below.
    ASSERT_TRUE(ReadViewSettings(read)) << "a missing store is no error";
    EXPECT_EQ(read.StatType, 3);
    EXPECT_TRUE(read.ShowByName);
    EXPECT_TRUE(read.ShowAllEndpoints);
    EXPECT_FALSE(read.AutoRefresh);
    EXPECT_EQ(read.Interval, 1000);
    EXPECT_FALSE(read.hasPosition);

    TNetInfoViewSettings s;
    s.Position = QRect(10, 20, 640, 480);
    s.WindowState = 0;
    s.ShowToolBar = false;
    s.ShowByName = false;
    s.ShowAllEndpoints = false;
    s.AutoRefresh = true;
    s.AppendStatistics = true;
    s.AutoSave = true;
    s.CloseToTray = true;
    s.StatType = 7;
    s.Interval = 2500;
    s.LastFile = "/tmp/report.txt";
    ASSERT_TRUE(WriteViewSettings(s, true));

    RegistryKey reg(Hive::CurrentUser);
    ASSERT_TRUE(reg.openKeyReadOnly("\\Software\\Veltrana\\Vanterm"));
    // left 10, top 20, right 650, bottom 500 as 32-bit little-endian integers
    EXPECT_EQ(reg.readBinary("Position").toHex(), QByteArray("0a000000140000008a020000f4010000"));
    EXPECT_EQ(reg.readInteger("StatType"), 7);

    TNetInfoViewSettings back;
    // ShowStatusBar was never set in s, so it comes back as its default true.
    ASSERT_TRUE(ReadViewSettings(back));
    EXPECT_TRUE(back.hasPosition);
    EXPECT_EQ(back.Position, s.Position);
    EXPECT_FALSE(back.ShowToolBar);
    EXPECT_TRUE(back.ShowStatusBar);
    EXPECT_FALSE(back.ShowByName);
    EXPECT_FALSE(back.ShowAllEndpoints);
    EXPECT_TRUE(back.AutoRefresh);
    EXPECT_TRUE(back.AppendStatistics);
    EXPECT_TRUE(back.AutoSave);
    EXPECT_TRUE(back.CloseToTray);
    EXPECT_EQ(back.StatType, 7);
    EXPECT_EQ(back.Interval, 2500);
    EXPECT_EQ(back.LastFile, "/tmp/report.txt");

    // Maximised: the bounds are not written, the old ones stay.
    s.WindowState = 2;
    s.Position = QRect(0, 0, 100, 100);
    // WindowState 2 leaves the stored bounds from the first write in place, while WindowState
    // itself is still written.
    ASSERT_TRUE(WriteViewSettings(s, false));
    ASSERT_TRUE(ReadViewSettings(back));
    EXPECT_EQ(back.Position, QRect(10, 20, 640, 480));
    EXPECT_EQ(back.WindowState, 2);
}

TEST(NetInfoViewSettings, BadValuesKeepTheirDefaultsAndAnUnreadableStoreIsAnError)
{
    test::ScopedRoot root;
    RegistryKey reg(Hive::CurrentUser);
    ASSERT_TRUE(reg.openKey("\\Software\\Veltrana\\Vanterm", true));
    reg.writeString("Interval", "0");      // would keep the event loop busy
    reg.writeString("ShowByName", "yes");  // not a number
    reg.writeString("Position", "0a00ff"); // not 16 bytes
    TNetInfoViewSettings s;
    // Bad values do not fail the read. Interval 0 is raised to MinimumInterval, a non-numeric
    // ShowByName keeps its default true, and a Position of the wrong length leaves hasPosition
    // false.
    ASSERT_TRUE(ReadViewSettings(s));
    EXPECT_EQ(s.Interval, MinimumInterval);
    EXPECT_TRUE(s.ShowByName);
    EXPECT_FALSE(s.hasPosition);

    // The store is a folder: it cannot be read or written.
    const QString store = RegistryKey::storePath(Hive::CurrentUser);
    ASSERT_TRUE(QFile::remove(store));
    ASSERT_TRUE(QDir().mkpath(store));
    TNetInfoViewSettings d;
    EXPECT_FALSE(ReadViewSettings(d));
    // A failed read leaves the defaults in place, here StatType 3.
    EXPECT_EQ(d.StatType, 3);
    EXPECT_FALSE(WriteViewSettings(d, true));
}

// ApplySettings takes the stored table, name flag and last file. StoreSettings writes back the
// table shown now (ARP after ActionExecute), not the one that was applied.
TEST(NetInfoViewSettings, TheWindowOpensOnTheRouteTableAndStoresTheShownOne)
{
    Window w;
    TNetInfoViewSettings s;
    s.StatType = 8;
    s.ShowByName = false;
    s.LastFile = "/tmp/x.txt";
    w.info->ApplySettings(s);
    EXPECT_EQ(w.info->CurrentType(), TypeRoute);
    EXPECT_EQ(w.info->LastFile(), "/tmp/x.txt");
    ASSERT_TRUE(w.info->ActionExecute(TypeARP));
    TNetInfoViewSettings out;
    w.info->StoreSettings(out);
    EXPECT_EQ(out.StatType, TypeARP);
    EXPECT_FALSE(out.ShowByName);
    EXPECT_EQ(out.LastFile, "/tmp/x.txt");
}
