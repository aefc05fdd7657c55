// The Quarvoserv program with the real openvpn, on the fixed ports 7800 and 3334, inside a private network
// namespace that this test process enters before anything else runs.
#include "platform/registry.h"
#include "platform/servicecontrol.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/servicetestkit.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

using namespace quarvo;
using namespace quarvo::test;
using namespace std::chrono_literals;

namespace {

QString g_whyNot;
// Filled through the pointer by enterPrivateNetwork and printed by SetUp as the reason when every
// test of the fixture is skipped.
const bool g_privateNetwork = enterPrivateNetwork(&g_whyNot);

// Each test gets a freshly installed service with its settings in the registry, running as a child
// process, and a LineClient on port 7800 that has already read the welcome line.
class OpenvpnTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!g_privateNetwork)
            GTEST_SKIP() << g_whyNot.toStdString();
        // The registry below points the service at this exact path, so without the binary no test
        // could start openvpn.
        if (!QFile::exists("/usr/sbin/openvpn"))
            GTEST_SKIP() << "openvpn is not installed (/usr/sbin/openvpn)";
        ASSERT_TRUE(prog.isValid() && cfg.isValid());
        program = prepareHoldService(prog.path(), cfg.path());
        // An empty path means the service program could not be prepared, and nothing below could
        // run.
        ASSERT_FALSE(program.isEmpty());
        // A console on another port: the service's connection to 3334 is refused.
        ASSERT_TRUE(writeFile(cfg.path() + "/refuse.ovpn",
                              QByteArray(HoldConfig).replace("127.0.0.1 3334", "127.0.0.1 3335")));
        // Install runs to completion before the service starts, within 20 s; a timeout or a
        // nonzero exit code fails the fixture.
        QProcess install;
        install.start(program, {"/INSTALL", "/SILENT"});
        ASSERT_TRUE(install.waitForFinished(20000) && install.exitCode() == 0);
        // The registry values are written before the service process starts; ovpn_config_path is
        // the cfg folder that holds refuse.ovpn.
        RegistryKey reg(Hive::LocalMachine);
        ASSERT_TRUE(reg.openKey("\\Software\\Veltrana\\Vanterm", true));
        reg.writeString("ovpn_exe_path", "/usr/sbin/openvpn");
        reg.writeString("ovpn_config_path", cfg.path());
        reg.writeString("ovpn_pri", "NORMAL_PRIORITY_CLASS");

        service.setProgram(program);
        // The service's output goes straight to the test's own stdout and stderr, so nothing is
        // read from the QProcess channels.
        service.setProcessChannelMode(QProcess::ForwardedChannels);
        service.start();
        ASSERT_TRUE(service.waitForStarted(5000));
        // Bounded: the service listens within a moment of starting.
        for (int attempt = 0; attempt < 50 && !client; ++attempt) {
            auto c = std::make_unique<LineClient>();
            if (c->connectTo(7800, 200) && c->nextLine(1000) == QByteArray("Welcome to Quarvo server"))
                client = std::move(c);
            else
                waitFor([] { return false; }, 100ms);
        }
        ASSERT_TRUE(client) << "the service did not answer on 127.0.0.1:7800";
    }

    void TearDown() override
    {
        // The session is closed before the service is asked to end.
        client.reset();
        // SIGTERM first so the service can shut down in order; only if it is still running after 5
        // s is it killed outright.
        if (service.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
            if (!service.waitForFinished(5000)) {
                service.kill();
                service.waitForFinished(2000);
            }
        }
        // The service ends openvpn (and openvpn dies with it in any case); make sure, by its pid.
        for (qint64 pid : openvpnPids())
            if (::kill(static_cast<pid_t>(pid), 0) == 0) {
                ADD_FAILURE() << "openvpn " << pid << " outlived the service";
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
    }

    QString logPath() const { return prog.path() + "/vpnservicelog.txt"; }

    // Each "started" log line ends in the pid, taken from after its last blank, e.g. "... started
    // 4321" gives 4321; text that is not a number parses as 0 and is skipped.
    QList<qint64> openvpnPids() const
    {
        QList<qint64> pids;
        for (const QByteArray &line : logLinesWith(logPath(), "[StartOVPNService], started "))
            if (const qint64 pid = line.mid(line.lastIndexOf(' ') + 1).toLongLong(); pid > 0)
                pids.append(pid);
        return pids;
    }

    // Reads lines until one matches; all lines read are kept in `seen`.
    bool lineMatching(const QByteArray &prefix, int timeoutMs = 8000)
    {
        // One deadline covers the whole search, so many non-matching lines cannot stretch the wait
        // beyond timeoutMs.
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            // The remaining time can already be 0 or negative, so at least 1 ms is passed.
            const auto line =
                client->nextLine(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
            // No line in time ends the search with false.
            if (!line)
                return false;
            // Non-matching lines are kept as well, and seen is never cleared during a test, so
            // seen.last() is the matched line and the full transcript can be printed on failure.
            seen.append(*line);
            if (line->startsWith(prefix))
                return true;
        }
        return false;
    }

    ScopedRoot root;
    // Declared before service, so the temporary folders are removed only after the QProcess has
    // been destroyed.
    QTemporaryDir prog;
    QTemporaryDir cfg;
    QString program;
    QProcess service;
    std::unique_ptr<LineClient> client;
    QList<QByteArray> seen;
};

// hold.ovpn makes openvpn wait for a hold release, which lets the test look at the process and the
// console before the connection goes on.
TEST_F(OpenvpnTest, StartHoldReleaseAndStop)
{
    client->sendLine("start hold.ovpn,127.0.0.1,1,TCP,,,,0,adaptive");
    ASSERT_TRUE(lineMatching("OK"));
    // Equality, not just the prefix, proves the reply carries no extra text.
    EXPECT_EQ(seen.last(), "OK");
    ASSERT_TRUE(lineMatching("MANAGEMENT >HOLD:Waiting for hold release:0")) << seen.join('\n').toStdString();
    ASSERT_EQ(openvpnPids().size(), 1);
    const qint64 pid = openvpnPids().first();
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);

    client->sendLine("ovpn state");
    ASSERT_TRUE(lineMatching("MANAGEMENT END"));
    // The state line is the one just before "MANAGEMENT END"; value() returns an empty line if the
    // reply was shorter, so the match fails rather than reading out of range.
    const QRegularExpression state("^MANAGEMENT \\d+,CONNECTING,");
    EXPECT_TRUE(state.match(QString::fromLatin1(seen.value(seen.size() - 2))).hasMatch())
        << seen.join('\n').toStdString();

    // Refused while openvpn runs, even though the parameters differ from the first start.
    client->sendLine("start hold.ovpn,127.0.0.1,1");
    ASSERT_TRUE(lineMatching("FAIL"));
    EXPECT_EQ(seen.last(), "FAIL, already running");

    client->sendLine("ovpn hold release");
    ASSERT_TRUE(lineMatching("MANAGEMENT SUCCESS:"));
    EXPECT_EQ(seen.last(), "MANAGEMENT SUCCESS: hold release succeeded");
    ASSERT_TRUE(lineMatching("MANAGEMENT >PASSWORD:Need 'Auth' username/password"));

    client->sendLine("stop");
    ASSERT_TRUE(lineMatching("OK"));
    // A nonzero result means the openvpn pid no longer exists once stop has answered OK.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
    // After stop the management connection is gone, so ovpn commands are refused.
    client->sendLine("ovpn state");
    ASSERT_TRUE(lineMatching("FAIL"));
    EXPECT_EQ(seen.last(), "FAIL, not connected to openvpn management console");
    // The log shows the command line as text, without the Linux-only ignore option.
    const auto started = logLinesWith(logPath(), "[StartOVPNService], start ");
    // One line only: the refused second start left no start entry in the log.
    ASSERT_EQ(started.size(), 1);
    EXPECT_TRUE(started[0].endsWith(
        "[StartOVPNService], start /usr/sbin/openvpn," + QFile::encodeName(cfg.path()) + ", --config \"" +
        QFile::encodeName(cfg.path()) +
        "/hold.ovpn\" --remote 127.0.0.1 --port 1 --proto tcp-client --ip-win32 adaptive"))
        << started[0].toStdString();
}

// refuse.ovpn names port 3335, where nothing listens, so every connection attempt is refused with
// ECONNREFUSED, 111 on Linux.
TEST_F(OpenvpnTest, RefusingConsoleGivesExactlyFourAttempts)
{
    client->sendLine("start refuse.ovpn,127.0.0.1,1");
    // A longer limit because the reply comes only after all four attempts have failed.
    ASSERT_TRUE(lineMatching("FAIL", 10000));
    EXPECT_EQ(seen.last(), "FAIL, could not connect to management console");
    EXPECT_EQ(logLinesWith(logPath(), "could not connect to openvpn management console (111), try reconnect")
                  .size(),
              4);
    // OpenVPN keeps running until a stop.
    ASSERT_EQ(openvpnPids().size(), 1);
    EXPECT_EQ(::kill(static_cast<pid_t>(openvpnPids().first()), 0), 0);
    // The earlier FAIL did not end openvpn, so a new start is refused as already running.
    client->sendLine("start refuse.ovpn,127.0.0.1,1");
    ASSERT_TRUE(lineMatching("FAIL"));
    EXPECT_EQ(seen.last(), "FAIL, already running");
    client->sendLine("stop");
    ASSERT_TRUE(lineMatching("OK"));
    // The shorter text matches any such log line; still 4, so stop made no further connection
    // attempt.
    EXPECT_EQ(logLinesWith(logPath(), "could not connect to openvpn management console").size(), 4);
}

TEST_F(OpenvpnTest, TerminationStopsOpenvpnAndRemovesThePidFile)
{
    // The pid the service reports for itself matches the child process the test started.
    EXPECT_EQ(servicecontrol::runningPid("Quarvoserv"), service.processId());
    client->sendLine("start hold.ovpn,127.0.0.1,1");
    ASSERT_TRUE(lineMatching("OK"));
    const qint64 pid = openvpnPids().value(0);
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
    ASSERT_TRUE(service.waitForFinished(5000));
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
    EXPECT_FALSE(QFile::exists(servicecontrol::pidFilePath("Quarvoserv")));

    // Drops each line's timestamp, everything up to the first ": ", e.g. "<date> <time>: service
    // stopped" becomes "service stopped".
    QList<QByteArray> tail;
    for (const QByteArray &line : readFile(logPath()).split('\n'))
        if (!line.trimmed().isEmpty())
            tail.append(line.mid(line.indexOf(": ") + 2).trimmed());
    // The shutdown must be exactly these five lines, in this order, up to the end of the log.
    const qsizetype from = tail.indexOf("service stopping");
    ASSERT_GE(from, 0);
    EXPECT_EQ(tail.mid(from),
              QList<QByteArray>(
                  {"service stopping", "[IfOVPNClientConnect], disconnected from openvpn management console.",
                   "[StopOVPNService], openvpn service stopped.", "service stopped", "Beendet"}));
}

// Runs inside the private network namespace, so the added route never reaches the host's table.
TEST_F(OpenvpnTest, RouteCommandsChangeTheRoutingTable)
{
    client->sendLine("route add 10.99.0.0 mask 255.255.0.0 127.0.0.2");
    ASSERT_TRUE(lineMatching("OK, "));
    client->sendLine("route print");
    ASSERT_TRUE(lineMatching("10.99.0.0/16 via 127.0.0.2 dev lo")) << seen.join('\n').toStdString();
    client->sendLine("route add 10.99.0.0 mask 255.255.0.0 127.0.0.2");
    // Adding the same route twice fails, and the next line is the ip tool's own error text.
    ASSERT_TRUE(lineMatching("FAIL, "));
    EXPECT_EQ(client->nextLine(), QByteArray("RTNETLINK answers: File exists"));
    client->sendLine("route delete 10.99.0.0 mask 255.255.0.0 127.0.0.2");
    ASSERT_TRUE(lineMatching("OK, "));
    // The whole line is refused because of the appended shell text, so nothing runs: the reply is
    // a bare "FAIL" and lo is not touched.
    client->sendLine("route delete 10.99.0.0 mask 255.255.0.0 127.0.0.2; ip link set lo down");
    ASSERT_TRUE(lineMatching("FAIL"));
    EXPECT_EQ(seen.last(), "FAIL");
}

} // namespace
