// The Vanterm program itself: single instance across processes, start-up to the shown main window with
// the web view, the screenshot for the demo, and an orderly end on SIGTERM.
#include "client/app/singleinstance.h"
#include "platform/paths.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quarvo;
using namespace quarvo::client;

namespace {

// The copies run in a network of their own with only loopback: the support report checks the VPN server
// of the settings, which is the built-in default here and must not be tried on the machine's network.
QString g_whyNot;
const bool g_privateNetwork = test::enterPrivateNetwork(&g_whyNot);

QString binDir()
{
    return qEnvironmentVariable("QUARVO_BIN_DIR");
}

// A started copy of the program with its own root; killed in teardown if still running.
struct Copy
{
    QProcess process;
    QByteArray out, err;

    Copy(const QString &program, const QString &root, const QStringList &extraEnv = {},
         const QStringList &arguments = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUARVO_ROOT", root);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QUARVO_AUTO_ANSWER", "1");
        env.insert("QUARVO_REPORT_SHOWN", "1");
        for (const QString &pair : extraEnv)
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        process.setProcessEnvironment(env);
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += process.readAllStandardOutput(); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += process.readAllStandardError(); });
        process.start(program, arguments);
    }
    ~Copy()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool waitShown()
    {
        return test::waitFor([this] { return out.contains("VANTERM_SHOWN"); }, std::chrono::seconds(90));
    }
    bool waitEnded(int seconds)
    {
        return test::waitFor([this] { return process.state() == QProcess::NotRunning; },
                             std::chrono::seconds(seconds));
    }
    void terminate() { ::kill(pid_t(process.processId()), SIGTERM); }
};

} // namespace

TEST(Program, SecondCopyShowsTheMessageAndEnds)
{
    test::ScopedRoot root;
    TSingleInstance running; // this process plays the first copy
    ASSERT_EQ(running.Acquire("Vanterm"), TSingleInstance::Result::Acquired);
    Copy second(binDir() + "/Vanterm", root.path());
    ASSERT_TRUE(second.waitEnded(30)) << second.err.toStdString();
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0);
    EXPECT_TRUE(second.err.contains(
        "MODAL: Vanterm: Vanterm is currently running. Check your Taskbar for the Vanterm icon"))
        << second.err.toStdString();
    EXPECT_FALSE(second.out.contains("VANTERM_SHOWN"));
}

// The one-copy rule for an ordinary user, whose client cannot write the machine's runtime folder: the lock
// lives in the user's own folder, and a second copy ends with the message.
TEST(Program, SupportReportFromTheCommandLineWhileTheProgramRuns)
{
    if (!g_privateNetwork)
        GTEST_SKIP() << "no network of its own: " << g_whyNot.toStdString();
    test::ScopedRoot root;
    TSingleInstance running; // this process plays the running program
    ASSERT_EQ(running.Acquire("Vanterm"), TSingleInstance::Result::Acquired);
    const QString report = root.path() + "/report.zip";
    // No display at all: the report needs none.
    Copy copy(binDir() + "/Vanterm", root.path(), {"QT_QPA_PLATFORM=minimal", "DISPLAY="},
              {"--support-report", report});
    ASSERT_TRUE(copy.waitEnded(60)) << copy.err.toStdString();
    EXPECT_EQ(copy.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(copy.process.exitCode(), 0) << copy.err.toStdString();
    EXPECT_EQ(copy.out, "Vanterm: support report written to " + QFile::encodeName(report) + "\n");
    QProcess unzip;
    unzip.start("unzip", {"-t", report});
    ASSERT_TRUE(unzip.waitForFinished(30000));
    EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAll().toStdString();

    // A name it cannot write, and no name: a clear message and a non-zero end, no file.
    const struct
    {
        QStringList arguments;
        int exitCode;
        QByteArray message;
    } bad[] = {
        {{"--support-report", root.path() + "/missing/report.zip"},
         1,
         "Vanterm: the support report was not written: " + QFile::encodeName(root.path()) +
             "/missing/report.zip cannot be written: "},
        {{"--support-report"}, 2, "Vanterm: --support-report needs the report file's name"},
    };
    for (const auto &b : bad) {
        Copy failing(binDir() + "/Vanterm", root.path(), {"QT_QPA_PLATFORM=minimal"}, b.arguments);
        ASSERT_TRUE(failing.waitEnded(60));
        EXPECT_EQ(failing.process.exitCode(), b.exitCode) << failing.err.toStdString();
        EXPECT_TRUE(failing.err.startsWith(b.message)) << failing.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(root.path() + "/missing/report.zip"));
}

TEST(Program, OneCopyPerUserAlsoForAnOrdinaryUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the copies as nobody";
    if (QStandardPaths::findExecutable("setpriv").isEmpty())
        GTEST_SKIP() << "setpriv (util-linux) is missing";
    test::ScopedRoot root;
    // The machine's folders are root's; the temporary folder is open to all, as /tmp is.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    ASSERT_TRUE(test::writeFile(root("/var/lib/quarvo/Vanterm/Vanterm.INI"),
                                "[GENERAL]\nServiceName=" + self.toUtf8() + "\ndont_portcheck=1\n"));
    ASSERT_TRUE(test::writeFile(root("/run/quarvo/" + self + ".pid"),
                                QByteArray::number(QCoreApplication::applicationPid()) + "\n"));
    ASSERT_TRUE(QDir().mkpath(root("/tmp")));
    ASSERT_EQ(::chmod(QFile::encodeName(root("/tmp")).constData(), 01777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    const QStringList asNobody = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                  binDir() + "/Vanterm"};
    const QStringList env = {"HOME=" + root("/tmp"), "XDG_RUNTIME_DIR="};
    Copy first("setpriv", root.path(), env, asNobody);
    ASSERT_TRUE(first.waitShown()) << first.err.toStdString();
    EXPECT_FALSE(first.err.contains("single-instance lock not available")) << first.err.toStdString();
    Copy second("setpriv", root.path(), env, asNobody);
    ASSERT_TRUE(second.waitEnded(60)) << second.err.toStdString();
    EXPECT_TRUE(second.err.contains("is currently running")) << second.err.toStdString();
    EXPECT_FALSE(second.out.contains("VANTERM_SHOWN"));
    first.terminate();
    EXPECT_TRUE(first.waitEnded(30));
}

TEST(Program, StartsShowsTheMainWindowAndEndsOnSigterm)
{
    test::ScopedRoot root;
    // A lock file left by a crashed copy does not block.
    ASSERT_FALSE(paths::userRuntimeFolder().isEmpty());
    ASSERT_TRUE(test::writeFile(TSingleInstance::LockFileFor("Vanterm"), "999999\n"));
    // The service counts as running (this test process under the service's name, with its pid file) and the
    // port check is off, so the start-up does not end the program.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    ASSERT_TRUE(test::writeFile(root("/var/lib/quarvo/Vanterm/Vanterm.INI"),
                                "[GENERAL]\nServiceName=" + self.toUtf8() + "\ndont_portcheck=1\n"));
    ASSERT_TRUE(test::writeFile(root("/run/quarvo/" + self + ".pid"),
                                QByteArray::number(QCoreApplication::applicationPid()) + "\n"));
    const QString shot = root.path() + "/main.png";
    const QString keep = qEnvironmentVariable("QUARVO_BIN_DIR") + "/../screenshots/main_program.png";
    QDir().mkpath(QFileInfo(keep).absolutePath());

    Copy first(binDir() + "/Vanterm", root.path(), {"QUARVO_SCREENSHOT=" + shot});
    ASSERT_TRUE(first.waitShown()) << first.err.toStdString();
    if (::geteuid() == 0) {
        EXPECT_TRUE(first.err.contains("sandbox is switched off")) << first.err.toStdString();
    }

    // A second copy of the same program file ends with the message.
    Copy second(binDir() + "/Vanterm", root.path());
    ASSERT_TRUE(second.waitEnded(30));
    EXPECT_TRUE(second.err.contains("is currently running")) << second.err.toStdString();

    // A copy under another file name is not blocked (its program folder gets the images folder too).
    QTemporaryDir otherDir;
    const QString other = otherDir.path() + "/VantermOther";
    ASSERT_TRUE(QFile::copy(binDir() + "/Vanterm", other));
    QFile::setPermissions(other, QFile::permissions(other) | QFileDevice::ExeOwner);
    ASSERT_TRUE(QFile::link(binDir() + "/images", otherDir.path() + "/images"));
    Copy third(other, root.path());
    EXPECT_TRUE(third.waitShown()) << third.err.toStdString();
    third.terminate();
    EXPECT_TRUE(third.waitEnded(30));

    // The demo's screenshot, 3 s after the first showing.
    ASSERT_TRUE(test::waitFor([&] { return QFileInfo(shot).size() > 0; }, std::chrono::seconds(20)))
        << first.err.toStdString();
    QFile::remove(keep);
    QFile::copy(shot, keep);

    // SIGTERM runs the close sequence (which waits 1 s) and ends with exit code 0.
    first.terminate();
    ASSERT_TRUE(first.waitEnded(30)) << first.err.toStdString();
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process.exitCode(), 0);
}
