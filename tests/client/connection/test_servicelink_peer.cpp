// The service link against the real Quarvoserv and the real openvpn sitting at its hold, on the fixed
// ports 7800 and 3334, inside a private network namespace this test process enters before anything runs.
#include "client/connection/ovpnconnector.h"
#include "client/connection/servicemanager.h"
#include "client/connection/servicewatch.h"
#include "client/core/settings.h"
#include "platform/servicecontrol.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/servicetestkit.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <signal.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace std::chrono_literals;

namespace {

QString g_whyNot;
const bool g_privateNetwork = test::enterPrivateNetwork(&g_whyNot);

class ServiceLinkPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!g_privateNetwork)
            GTEST_SKIP() << g_whyNot.toStdString();
        if (!QFile::exists("/usr/sbin/openvpn"))
            GTEST_SKIP() << "openvpn is not installed (/usr/sbin/openvpn)";
        program = test::prepareHoldService(prog.path(), cfg.path());
        ASSERT_FALSE(program.isEmpty());
        test::writeServiceSettings(program, "/usr/sbin/openvpn", cfg.path());
        servicemanager::Timing timing;
        timing.restartPauseMs = 100;
        servicemanager::SetTiming(timing);
        settings.OvpnConfigFile = "hold.ovpn";
        settings.vpnServerDNSIP = "127.0.0.1";
        settings.use_proxy = "none";
        settings.port = 0;
    }

    void TearDown() override
    {
        if (!g_privateNetwork)
            return;
        // The service (started by the test or by the service manager) ends, and with it openvpn.
        if (const qint64 pid = servicecontrol::runningPid("Quarvoserv"); pid > 0) {
            ::kill(static_cast<pid_t>(pid), SIGTERM);
            test::waitFor([] { return servicecontrol::runningPid("Quarvoserv") == 0; }, 5s);
        }
        servicemanager::SetTiming({});
    }

    bool startService()
    {
        if (!servicemanager::ServiceStartAndWait(QString(), "Quarvoserv"))
            return false;
        // The command port opens right after the pid file is written: wait for it, bounded.
        return test::waitFor(
            [] {
                QTcpSocket s;
                s.connectToHost(QHostAddress::LocalHost, 7800);
                return s.waitForConnected(200);
            },
            5s);
    }

    test::ScopedRoot root;
    QTemporaryDir prog, cfg;
    QString program;
    tGlobal settings;
};

TEST_F(ServiceLinkPeer, ServiceManagerStartsAndStopsTheService)
{
    using servicemanager::ServiceState;
    EXPECT_EQ(servicemanager::ServiceGetStatus(QString(), "NoSuchService"), ServiceState::Unknown);
    EXPECT_FALSE(servicemanager::ServiceIsRunning(QString(), "NoSuchService"));
    EXPECT_EQ(servicemanager::ServiceGetStatus("other-host", "Quarvoserv"), ServiceState::Unknown);
    EXPECT_EQ(servicemanager::ServiceGetStatus(QString(), "Quarvoserv"), ServiceState::Stopped);

    ASSERT_TRUE(startService());
    EXPECT_TRUE(servicemanager::ServiceIsRunning(QString(), "Quarvoserv"));
    EXPECT_TRUE(servicemanager::ServiceRestart(QString(), "Quarvoserv"));
    EXPECT_TRUE(servicemanager::ServiceIsRunning(QString(), "Quarvoserv"));
    EXPECT_TRUE(servicemanager::ServiceStopAndWait(QString(), "Quarvoserv"));
    EXPECT_EQ(servicemanager::ServiceGetStatus(QString(), "Quarvoserv"), ServiceState::Stopped);
    // A stale pid file naming a process that is not the service does not count.
    ASSERT_TRUE(servicecontrol::writePidFile("Quarvoserv", QCoreApplication::applicationPid()));
    EXPECT_EQ(servicemanager::ServiceGetStatus(QString(), "Quarvoserv"), ServiceState::Stopped);
    servicecontrol::removePidFile("Quarvoserv");
}

// The status tick's question: the service manager is asked once, and again only after the service
// started, stopped, or ended without its stop steps (its pid file stays behind then).
TEST_F(ServiceLinkPeer, ServiceWatchAsksAgainOnlyAfterAChange)
{
    TServiceWatch watch("Quarvoserv");
    const auto settledAsks = [&] {
        test::waitFor([] { return false; }, 300ms); // the events of what just happened arrive
        watch.running();
        return watch.asks();
    };
    EXPECT_FALSE(watch.running());
    int asks = settledAsks();
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(watch.running());
    EXPECT_EQ(watch.asks(), asks);

    ASSERT_TRUE(startService());
    EXPECT_TRUE(test::waitFor([&] { return watch.running(); }, 5s));
    asks = settledAsks();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(watch.running());
    EXPECT_EQ(watch.asks(), asks);

    const qint64 pid = servicecontrol::runningPid("Quarvoserv");
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(test::waitFor([&] { return !watch.running(); }, 5s));
    EXPECT_TRUE(QFile::exists(servicecontrol::pidFilePath("Quarvoserv")));

    ASSERT_TRUE(startService());
    EXPECT_TRUE(test::waitFor([&] { return watch.running(); }, 5s));
    ASSERT_TRUE(servicemanager::ServiceStopAndWait(QString(), "Quarvoserv"));
    EXPECT_TRUE(test::waitFor([&] { return !watch.running(); }, 5s));
}

TEST_F(ServiceLinkPeer, OpenVpnReachesItsHoldAndStops)
{
    ASSERT_TRUE(startService());
    TForm_ovpn_connector link(settings);
    ASSERT_TRUE(link.ConnectService());
    EXPECT_TRUE(link.Memo1().contains("Telnet connected."));
    ASSERT_TRUE(link.StartOpenVPN()) << link.Memo1().join('\n').toStdString();
    EXPECT_EQ(link.State().OvpnState, OvpnStateCode::Hold);

    // "ovpn state" comes back as a relayed management line.
    link.QueryState();
    EXPECT_TRUE(link.Memo1().filter("RCV: MANAGEMENT ").size() > 1);
    EXPECT_TRUE(link.StopTunnel());
    EXPECT_TRUE(link.SendStop());
    EXPECT_EQ(link.State().OvpnState, OvpnStateCode::Idle);
    EXPECT_TRUE(link.Memo1().contains("RCV: OK\r"));
    // A second start works once the first OpenVPN is gone.
    ASSERT_TRUE(link.StartOpenVPN());
    EXPECT_TRUE(link.SendStop());
    link.DisconnectService();
}

TEST_F(ServiceLinkPeer, ServiceNotRunningGivesMinusOneAfterTheHoldWait)
{
    TForm_ovpn_connector link(settings);
    EXPECT_FALSE(link.ConnectService());
    ConnectorTiming timing;
    timing.holdWaitMs = 500;
    link.setTiming(timing);
    // The hold wait runs to its limit even when nothing could be sent.
    EXPECT_EQ(link.StartTunnel("user", "password", "", ""), TunnelResult::NotStarted);
    EXPECT_TRUE(link.State().WaitTimedOut);
}

} // namespace
