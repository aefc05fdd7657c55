// The connection sequence and the status monitor in the network-namespace lab: the real Quarvoserv in the
// lab's client namespace, real OpenVPN on both ends, the recording window fakes.
#include "client/app/connectionsequence.h"
#include "client/app/statusmonitor.h"
#include "client/core/clientpaths.h"
#include "client/netinfo/tunnelchanges.h"
#include "client/support/supportrun.h"
#include "tests/support/fakeroles.h"
#include "tests/support/labclient.h"
#include "tests/support/testsupport.h"

#include <QRegularExpression>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;
using namespace std::chrono_literals;

namespace {

const QString DeviceList = QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvaj&view=devices");

// The client's report, sent to the portal stand-in inside the tunnel; the stand-in's own answer decides
// nothing here (its code reading belongs to the portal request layer), a complete answer counts as 1.
class TunnelPortalInfo : public FakePortalInfo
{
public:
    using FakePortalInfo::FakePortalInfo;
    PortalAnswer SetInfo(const QString &user, const QString &os, const QString &version) override
    {
        FakePortalInfo::SetInfo(user, os, version);
        // Sent fully encoded, so a space or reserved character in the user, os or version string
        // is percent-escaped rather than breaking the query.
        QUrlQuery query;
        query.addQueryItem("user", user);
        query.addQueryItem("os", os);
        query.addQueryItem("version", version);
        const HttpResult r = httpGet(LabInstance::portalAddress, 80,
                                     "/portal/setinfo.php?" + query.toString(QUrl::FullyEncoded));
        return r.ok ? PortalAnswer{1, QString::fromUtf8(r.body)} : PortalAnswer{-255, r.error};
    }
};

// The lab with the real service is built once per suite, while each test gets fresh fakes, state,
// settings, link and a freshly started service, so one test's connection cannot leak into the
// next.
class SequenceLab : public LabTest
{
protected:
    static void SetUpTestSuite() { SetUpLab("q", {binDir() + "/Quarvoserv"}); }

    void SetUp() override
    {
        LabTest::SetUp();
        // The lab's own set-up may fail or skip the test; returning here keeps the rest from
        // touching a lab that is not there.
        if (HasFatalFailure() || IsSkipped())
            return;
        ProgramName() = "Vanterm";
        settings.ApplicationName = "Quarvo";
        settings.DisplayName = "Quarvo";
        settings.ServiceName = "Quarvoserv";
        settings.ServerVersion = "1";
        settings.lastSelectedServer = "Quarvo Lab";
        // RetryPortCheck is set after useLabServer, so this value stands whatever that call
        // writes.
        useLabServer(settings);
        settings.RetryPortCheck = 1;
        // Credentials the lab's server accepts; WrongPasswordEndsIdle replaces the password before
        // it requests the connection.
        state.Connection.CurrentUser = "tech1";
        state.Connection.CurrentPassword = "Lab-Pass-1";
        // An ASSERT inside startService only returns from that helper, so the fatal failure has to
        // be checked again here before going on.
        startService();
        if (HasFatalFailure())
            return;

        // Both the sequence and the monitor get the lab service's running state as their answer;
        // the monitor's second question is left empty.
        seq->setQuestions({[this] { return service.running(); }});
        // The sequence's log lines feed trace() and the "CONNECT: ..." expectations.
        QObject::connect(seq, &TConnectionSequence::logged, [this](const QString &t) { log << t; });
        monitor->setQuestions({[this] { return service.running(); }, {}});
        // Reachability errors go into the fake message box, so they appear as ShowError calls,
        // which a successful connection must not produce.
        QObject::connect(&reach, &TReachability::errorMessage,
                         [this](const QString &t) { window.messages.ShowError(t); });
        // The in-tunnel login page is the browser's part: here it "loads" the device list at once.
        portal.onLoadAutoLoginPage = [this] { window.browser.url = QUrl(DeviceList); };
        settings.DisablePolling = true;

        // The link must be connected to the service before the state machine starts; the ASSERT
        // ends set-up otherwise.
        seq->StartServiceLink();
        ASSERT_TRUE(link.isConnected());
        seq->StartStateMachine();
    }

    void TearDown() override
    {
        // Timers and polling stop first, so no tick runs while the link and the service are being
        // taken down; the stop is sent only on a link that is still connected.
        seq->StopTimers();
        monitor->StopStatusPolling();
        if (link.isConnected())
            link.SendStop();
        service.stop();
        LabTest::TearDown();
    }

    void startService()
    {
        QString why;
        ASSERT_TRUE(service.start(lab(), &why)) << why.toStdString();
    }

    bool portalReachable() const { return tcpConnects(LabInstance::portalAddress, 80, 300ms); }
    // The link's console lines, the sequence's log and any error messages, one per line, for
    // failure output.
    std::string trace() const
    {
        return (link.Memo1() + log + calls.filter("ShowError")).join('\n').toStdString();
    }

    // One call record shared by all the fakes; tests filter it by call name.
    QStringList calls;
    FakeRoles window{calls};
    FakePortalPages portal{calls};
    TunnelPortalInfo info{calls};
    FakeMachineRoutes routes{calls};
    FakeVcomPorts vcom{calls};
    MainState state;
    tGlobal settings;
    TForm_ovpn_connector link{settings, &state.Link};
    TReachability reach{settings};
    // The sequence and the status monitor ask each other (the status tick, the progress text).
    TConnectionSequence sequence{
        state,
        settings,
        {window.messages, window.progress, window.tray, window.browser, window.frame},
        {portal, info, routes, vcom, link, reach, statusMonitor}};
    // The monitor gets the sequence among its roles, the counterpart of the sequence getting the
    // monitor above.
    TStatusMonitor statusMonitor{state,
                                 settings,
                                 {window.messages, window.status, window.tray, window.serverBox},
                                 {portal, sequence, routes}};
    TConnectionSequence *seq = &sequence;
    TStatusMonitor *monitor = &statusMonitor;
    // The service process started in the lab for each test and stopped in TearDown.
    LabService service;
    QStringList log;
};

TEST_F(SequenceLab, ConnectAndDisconnect)
{
    // The program's wiring: the snapshot just before the tunnel starts.
    netinfo::TTunnelChanges changes;
    // Connected before ConnectRequested is set, so the snapshot is taken on the real
    // tunnelStarting and ChangesNow later compares against the network as it was before the
    // tunnel.
    QObject::connect(seq, &TConnectionSequence::tunnelStarting, &changes,
                     &netinfo::TTunnelChanges::TakeSnapshot);
    ConnectionState &c = state.Connection;
    c.ConnectRequested = true;
    ASSERT_TRUE(waitFor([&] { return c.V1Connected && !c.ConnectInProgress; }, 60s)) << trace();
    // What the real tunnel changed: its device, its address, the route to the tunnel's network.
    const QStringList changed = changes.ChangesNow();
    // Takes the first "Added interface" line: "Added interface: tun0 (up)" yields "tun0"; with no
    // such line value(0) is empty, the device is empty and the next expectation fails.
    const QString device = QRegularExpression("^Added interface: (\\S+) \\(up\\)$")
                               .match(changed.filter(QRegularExpression("^Added interface: ")).value(0))
                               .captured(1);
    EXPECT_FALSE(device.isEmpty()) << changed.join('\n').toStdString();
    // Exactly one address line "Added address: <VpnIp>/<prefix> on <device>"; the tunnel address
    // is escaped so its dots match only dots.
    EXPECT_EQ(changed
                  .filter(QRegularExpression("^Added address: " + QRegularExpression::escape(c.VpnIp) +
                                             "/\\d+ on " + device + "$"))
                  .size(),
              1)
        << changed.join('\n').toStdString();
    // The device must be followed by a space or the line's end, so "tun0" does not also match a
    // route on "tun01".
    EXPECT_FALSE(changed.filter(QRegularExpression("^Added route: .* dev " + device + "( |$)")).isEmpty())
        << changed.join('\n').toStdString();
    // Connecting must only add, never remove.
    EXPECT_TRUE(changed.filter("Removed").isEmpty()) << changed.join('\n').toStdString();

    // A support report while the tunnel is up: the real service answers on a connection of the report's
    // own, and the relay of OpenVPN's console stays with the client's link.
    support::TSupportReportInput in =
        support::BasicReportInput("the test", "not loaded", settings, nullptr, 0);
    in.state = &state;
    in.link = &link;
    in.changes = &changes;
    in.service = support::TServiceQuery().Ask(64 * 1024);
    in.serviceAsked = true;
    // The program's own address check of the VPN server, through the real network.
    in.reach = support::RunAddressChecks(*support::MakeAddressCheck(in), support::ReachRequests(in),
                                         support::AddressCheckLimitMs, &in.reachNote);
    // Report entries by file name, decoded as UTF-8 for text searches.
    QHash<QString, QString> report;
    for (const support::TSupportReport::Entry &e : support::TSupportReport::Entries(in))
        report.insert(e.first, QString::fromUtf8(e.second));
    EXPECT_TRUE(report.value("versions.txt").contains("Service: version 2.0.0"))
        << report.value("versions.txt").toStdString();
    EXPECT_TRUE(report.value("versions.txt").contains(QRegularExpression("\\n  OpenVPN 2\\.\\d+\\.\\d+ ")))
        << report.value("versions.txt").toStdString();
    EXPECT_TRUE(report.value("logs/service.log").contains("[MANAGEMENT], >STATE:"))
        << "the service's own log";
    EXPECT_TRUE(report.value("client-state.txt").contains("Tunnel address: " + c.VpnIp));
    EXPECT_TRUE(report.value("network/changes-since-connect.txt").contains("Added interface: " + device));
    const QString checks = report.value("network/address-checks.txt");
    EXPECT_TRUE(checks.contains(QString::fromLatin1(LabInstance::serverAddress))) << checks.toStdString();
    EXPECT_TRUE(in.reachNote.isEmpty()) << in.reachNote.toStdString();
    ASSERT_EQ(in.reach.size(), 1);
    EXPECT_EQ(in.reach[0].verdict, TAddressCheckResult::PortOpen) << checks.toStdString();
    // No file of the report may carry the password.
    for (auto e = report.cbegin(); e != report.cend(); ++e)
        EXPECT_FALSE(e.value().contains("Lab-Pass-1")) << e.key().toStdString();
    // Only console lines after this point are searched; an earlier CONNECTED line would otherwise
    // satisfy the wait at once.
    const qsizetype traced = link.Memo1().size();
    ASSERT_TRUE(link.QueryState());
    EXPECT_TRUE(
        waitFor([&] { return link.Memo1().mid(traced).filter(",CONNECTED,SUCCESS,").size() > 0; }, 5s))
        << link.Memo1().mid(traced).join('\n').toStdString();
    EXPECT_TRUE(c.ConnectRequested);
    EXPECT_TRUE(calls.filter("ShowError").isEmpty()) << trace();
    EXPECT_TRUE(log.contains("CONNECT: [CheckPorts], Port success = 1194")) << trace();
    EXPECT_TRUE(log.contains("CONNECT: [SetInfoPortal], Result = 1")) << trace();
    // Exactly one report to the portal for this user per connection.
    EXPECT_EQ(calls.filter("SetInfo: tech1,").size(), 1);
    EXPECT_TRUE(QString::fromUtf8(readFile(lab().portalRequestLog())).contains("setinfo"))
        << "the stand-in got it";
    EXPECT_TRUE(portalReachable());
    // The status monitor follows within its ticks.
    EXPECT_TRUE(waitFor([&] { return window.status.panels[0] == "Connection established"; }, 5s));
    EXPECT_EQ(state.Status.VpnState, vpnstate::Connected);
    // The tray picture changes one monitor tick after the status panel.
    EXPECT_TRUE(waitFor([&] { return window.tray.picture == traypicture::Connected; }, 3s))
        << "one tick later";
    // The server choice is locked while connected and unlocked again after logout.
    EXPECT_FALSE(window.serverBox.controlsEnabled);

    // Logout: the state machine takes the tunnel down.
    c.ConnectRequested = false;
    // Logout is complete once the tunnel flag is cleared and the start page is loaded.
    ASSERT_TRUE(waitFor([&] { return !c.V1Connected && calls.contains("LoadStartPage"); }, 20s)) << trace();
    EXPECT_TRUE(waitFor([&] { return !portalReachable(); }, 10s)) << "the tunnel is down";
    // With the tunnel gone, so is every change it made.
    EXPECT_TRUE(
        waitFor([&] { return changes.ChangesNow().value(1) == netinfo::TTunnelChanges::NoChangesText; }, 10s))
        << changes.ChangesNow().join('\n').toStdString();
    EXPECT_TRUE(waitFor([&] { return window.status.panels[0] == "not connected"; }, 5s)) << trace();
    EXPECT_FALSE(c.ConnectRequested);
    EXPECT_TRUE(window.serverBox.controlsEnabled);
}

// A rejected login clears the request, loads the start page and shows exactly one message, with no
// tunnel left behind.
TEST_F(SequenceLab, WrongPasswordEndsIdle)
{
    ConnectionState &c = state.Connection;
    c.CurrentPassword = "not-the-password";
    c.ConnectRequested = true;
    ASSERT_TRUE(waitFor([&] { return !c.ConnectRequested && calls.contains("LoadStartPage"); }, 60s))
        << trace();
    // The whole list is compared, so any second message, such as a reachability error, also fails
    // the test.
    EXPECT_EQ(
        calls.filter("ShowError"),
        QStringList{"ShowError: The Authentification failed.\r\nPlease make sure you have the right username "
                    "and password."});
    EXPECT_FALSE(c.V1Connected);
    EXPECT_FALSE(portalReachable());
    EXPECT_TRUE(waitFor([&] { return window.status.panels[0] == "Authentification FAILED!"; }, 5s))
        << trace();
}

TEST_F(SequenceLab, ServerStopsWhileConnected)
{
    ConnectionState &c = state.Connection;
    c.ConnectRequested = true;
    ASSERT_TRUE(waitFor([&] { return c.V1Connected && !c.ConnectInProgress; }, 60s)) << trace();
    ASSERT_TRUE(lab().stopServer(1194));
    // The result is kept rather than asserted, so the server is started again before any ASSERT
    // can end the test and leave it stopped for later tests of the suite.
    const bool idle = waitFor([&] { return !c.V1Connected && calls.contains("LoadStartPage"); }, 60s);
    EXPECT_TRUE(lab().startServer(1194));
    ASSERT_TRUE(idle) << trace();
    EXPECT_EQ(
        calls.filter("ShowError"),
        QStringList{"ShowError: The connection to the Quarvo server has been interrupted.\r\nPlease try to "
                    "reconnect in 1 minute!"});
    EXPECT_FALSE(c.ConnectRequested);
    // The sequence ends the local OpenVPN through the service link; the sent command shows in the
    // link's console lines.
    EXPECT_TRUE(link.Memo1().contains("SND: ovpn signal SIGTERM"));
    EXPECT_TRUE(waitFor([&] { return window.status.panels[0] == "not connected"; }, 10s)) << trace();
}

} // namespace
