/*
 * Tests the status monitor's timer tick by driving it by hand against fake window roles and fake
 * portal, connection and route parts. The fakes append to one shared calls list, so tests can
 * count calls by name. Each test sets fields of MainState or tGlobal, calls tick() once or more,
 * and checks the fakes and the state afterwards. The service and clock questions are lambdas over
 * Rig's own fields, so a test can change them between ticks. The static ReadVpnIp and StateText
 * parsers are tested directly on OpenVPN management lines.
 */
#include "client/app/statusmonitor.h"
#include "tests/support/fakeroles.h"

#include <QTimer>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;

namespace {

using St = OvpnStateCode;

// Members are built in declaration order. calls must come before the fakes that take it, and
// monitor must come last because it binds to state, settings, the window parts and the fakes.
struct Rig
{
    QStringList calls;
    test::FakeRoles window{calls};
    test::FakePortalPages portal{calls};
    test::FakeConnectionSequence connection{calls};
    MainState state;
    tGlobal settings;
    test::FakeMachineRoutes routes{calls};
    // A fixed starting clock. Tests move it with addSecs to get a known elapsed time in the status
    // line.
    QDateTime now = QDateTime(QDate(2024, 5, 1), QTime(10, 0, 0));
    bool serviceRunning = true;
    TStatusMonitor monitor{state,
                           settings,
                           {window.messages, window.status, window.tray, window.serverBox},
                           {portal, connection, routes}};

    Rig()
    {
        settings.ApplicationName = "Quarvo";
        settings.DisplayName = "Quarvo Lab";
        settings.ServerVersion = "1";
        settings.port = 2;
        // The lambdas read serviceRunning and now at each tick, not at setup, which is what lets a
        // test flip them between ticks.
        monitor.setQuestions({[this] { return serviceRunning; }, [this] { return now; }});
        // This name is the "User: bob" part that the status line and the tray texts are expected
        // to show.
        state.Connection.CurrentUser = "bob";
    }
    // Runs one monitor step directly; no QTimer is involved, so the tests decide exactly how many
    // steps happen.
    void tick() { monitor.TimerStatusTimer(); }
};

// Every OpenVPN state, with and without machine routes: tray picture, state for the page, panel 0 and the
// server box, as they stand after two ticks (a state reached in one tick is shown and pushed in the next).
TEST(StatusMonitor, StatesWithAndWithoutRoutes)
{
    // Expected panel 0 text for the states still in the middle of connecting.
    const QString connecting = "Connecting, Authentication";
    struct Case
    {
        St state;
        // A picture or vpnState of -1 means the tick leaves the value alone. The loop turns -1
        // into the 1 set before ticking, so Connecting expects tray picture 1.
        int picture;
        int vpnState;
        QString panel0;
        bool serverBox;
        bool tunnelUp;
    } cases[] = {
        {St::Idle, 0, 0, "not connected", true, false},
        {St::Hold, 0, 0, "not connected", true, false},
        {St::AuthAsked, 2, 2, connecting, false, false},
        {St::ProxyAuthAsked, -1, -1, "", false, false},
        {St::AuthFailed, 0, 255, "Authentification FAILED!", true, false},
        {St::StartupError, 0, 255, "Authentification FAILED!", true, false},
        {St::Connecting, -1, 1, connecting, false, false},
        {St::Connected, 3, 3, "Connection established", false, true},
        {St::ConnectedWithError, 0, 254, "Connecting FAILED!", false, false},
        {St::TimedOut, 0, 254, "Connecting FAILED!", true, false},
        {St::TlsError, -1, -1, "", true, false},
    };
    for (const Case &c : cases) {
        for (bool routes : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "OvpnState " << int(c.state) << (routes ? " with routes" : ""));
            // A fresh Rig for each state and route setting, so nothing is left over from the
            // previous case.
            Rig rig;
            // A tunnel was up before; the line is what OpenVPN said last.
            rig.state.Status.TrayIconWanted = rig.state.Status.TrayIconShown = 1;
            rig.state.Status.VpnState = rig.state.Status.LastPushedVpnState = 1;
            rig.window.tray.picture = 1;
            rig.state.Link.OvpnState = c.state;
            rig.state.Link.LastStateLine =
                c.state == St::Connected ? "MANAGEMENT >STATE:1,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,"
                                         : "MANAGEMENT >STATE:1,AUTH,,,,,,";
            rig.state.Routes.MachineRoutesAdded = routes;
            rig.state.Routes.RouteHost = "plc-7";
            rig.state.Routes.RouteLabel = "Line 2";
            // Polling is switched on first so the test can see whether the tick turns it off.
            rig.routes.StartRoutePolling();
            rig.tick();
            rig.tick();
            // Machine routes count only while connected. Then both the picture and the pushed
            // state become 4 instead of 3; in every other state the table row applies unchanged.
            const bool withRoutes = routes && c.state == St::Connected;
            const int picture = withRoutes ? 4 : (c.picture < 0 ? 1 : c.picture);
            const int vpnState = withRoutes ? 4 : (c.vpnState < 0 ? 1 : c.vpnState);
            EXPECT_EQ(rig.window.tray.picture, picture);
            EXPECT_EQ(rig.state.Status.LastPushedVpnState, vpnState);
            // With routes, the connected row sets 3 again; the next tick turns it into 4 before comparing.
            EXPECT_EQ(rig.state.Status.VpnState, withRoutes ? 3 : vpnState);
            EXPECT_EQ(rig.window.status.panels[0], c.panel0);
            EXPECT_EQ(rig.window.serverBox.controlsEnabled, c.serverBox);
            EXPECT_EQ(rig.state.Status.TunnelUp, c.tunnelUp);
            // Routes are dropped exactly in the rows whose picture is 0. AuthFailed, for example,
            // must stop polling and clear MachineRoutesAdded, while Connecting (-1) keeps both.
            const bool routesCleared = c.picture == 0;
            EXPECT_EQ(rig.routes.routePolling, !routesCleared) << "route polling ends with the tunnel";
            EXPECT_EQ(rig.state.Routes.MachineRoutesAdded, routes && !routesCleared);
            // Status polling itself survives every state.
            EXPECT_TRUE(rig.monitor.StatusPolling());
            if (c.state == St::Connected) {
                const QString port = "\r\nPort:443";
                EXPECT_EQ(rig.window.tray.texts.at(2),
                          withRoutes ? "Connection established" + port + "\r\nplc-7 / Line 2"
                                     : "Connection established" + port);
            }
        }
    }
}

// Four ticks in a steady Connected state push the state once. Turning routes on moves it from 3 to
// 4, which gives exactly one more push and one more tray picture, while the progress text is
// written on each of the six ticks.
TEST(StatusMonitor, PushesTheStateOnlyWhenItChanged)
{
    Rig rig;
    rig.state.Link.OvpnState = St::Connected;
    rig.state.Link.LastStateLine = "MANAGEMENT >STATE:1,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,";
    for (int i = 0; i < 4; ++i)
        rig.tick();
    EXPECT_EQ(rig.calls.filter("PushVpnState").size(), 1);
    rig.state.Routes.MachineRoutesAdded = true;
    rig.tick();
    rig.tick();
    EXPECT_EQ(rig.calls.filter("PushVpnState").size(), 2);
    EXPECT_EQ(rig.calls.filter("SetTrayPicture").size(), 2) << "3, then 4";
    EXPECT_EQ(rig.calls.filter("UpdateProgressText").size(), 6) << "every tick";
}

// Addresses from 7 to 15 characters long. Each is checked once followed by a comma and once at the
// end of the line.
TEST(StatusMonitor, ReadVpnIp)
{
    for (const QString ip : {"1.2.3.4", "10.0.1.2", "10.10.1.2", "10.10.10.2", "10.10.10.20", "100.10.10.20",
                             "100.100.10.20", "100.100.100.20", "100.100.100.200"}) {
        SCOPED_TRACE(ip.toStdString());
        EXPECT_EQ(TStatusMonitor::ReadVpnIp("MANAGEMENT >STATE:1734098709,ASSIGN_IP,," + ip + ",,,,"), ip);
        EXPECT_EQ(TStatusMonitor::ReadVpnIp(">STATE:1,ASSIGN_IP,," + ip), ip) << "no comma after it";
    }
    // Anything past 15 characters is cut off, so the fourth octet "2001" comes back as "200".
    EXPECT_EQ(TStatusMonitor::ReadVpnIp(">STATE:1,ASSIGN_IP,,100.100.100.2001,,"), "100.100.100.200");
    // Only ASSIGN_IP lines carry the address; a CONNECTED line gives an empty string.
    EXPECT_EQ(TStatusMonitor::ReadVpnIp(">STATE:1,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1"), "");

    // The tick takes it from an ASSIGN_IP line and keeps it afterwards.
    Rig rig;
    rig.state.Link.OvpnState = St::Connecting;
    rig.state.Link.LastStateLine = "MANAGEMENT >STATE:1,ASSIGN_IP,,10.0.1.2,,,,";
    rig.tick();
    EXPECT_EQ(rig.state.Connection.VpnIp, "10.0.1.2");
    EXPECT_EQ(rig.state.Connection.StateDetail, "Assign IP");
    // The CONNECTED line gives no address, yet VpnIp must keep the one read earlier rather than be
    // cleared.
    rig.state.Link.LastStateLine = "MANAGEMENT >STATE:1,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,";
    rig.tick();
    EXPECT_EQ(rig.state.Connection.VpnIp, "10.0.1.2");
}

// The second field of the STATE line picks the text. RESOLVE puts in the display name given as the
// second argument. For CONNECTED the third field decides: ERROR gives "Failed!", SUCCESS gives an
// empty string.
TEST(StatusMonitor, StateTexts)
{
    struct Case
    {
        const char *line;
        QString text;
    } cases[] = {
        {">STATE:1,RESOLVE,,,,,,", "Resolve DNS for Quarvo Lab"},
        {">STATE:1,WAIT,,,,,,", "wait for Server"},
        {">STATE:1,AUTH,,,,,,", "Authentication"},
        {">STATE:1,GET_CONFIG,,,,,,", "Configuration"},
        {">STATE:1,ADD_ROUTES,,,,,,", "Add Routes"},
        {">STATE:1,TCP_CONNECT,,,,,,", "establish Network"},
        {">STATE:1,EXITING,auth-failure,,,,,", "EXIT, Failure"},
        {">STATE:1,CONNECTED,ERROR,,,,,", "Failed!"},
        {">STATE:1,RECONNECTING,tls-error,,,,,", "in progress..."},
        {">STATE:1,CONNECTED,SUCCESS,10.0.1.2,,,,", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TStatusMonitor::StateText(c.line, "Quarvo Lab"), c.text) << c.line;
}

// With both ports, panels 5 and 6 show numbered names and the second port is shown. With only the
// first, panel 5 drops the number and panel 6 is emptied. With neither, panel 5 keeps its old text
// and panel 6 is still emptied.
TEST(StatusMonitor, PanelsAndStatusLine)
{
    struct Case
    {
        bool vcom1, vcom2;
        QString panel5, panel6;
        bool secondPortShown;
    } cases[] = {
        {true, true, "COM1 >> VCOM5", "COM2 >> VCOM6", true},
        {true, false, "COM >> VCOM5", "", false},
        {false, false, "before", "", false},
    };
    for (const Case &c : cases) {
        Rig rig;
        rig.settings.VCOM1_present = c.vcom1;
        rig.settings.VCOM2_present = c.vcom2;
        rig.settings.VCOM1_name = "COM5";
        rig.settings.VCOM2_name = "COM6";
        rig.window.status.panels[5] = "before";
        rig.window.status.panels[6] = "before";
        rig.tick();
        EXPECT_EQ(rig.window.status.panels[5], c.panel5);
        EXPECT_EQ(rig.window.status.panels[6], c.panel6);
        EXPECT_EQ(rig.window.status.secondPortShown, c.secondPortShown);
    }

    Rig rig;
    // A stopped service shows in panel 1. With nothing requested, the status line has no time and
    // the tray window stays hidden.
    rig.serviceRunning = false;
    rig.tick();
    EXPECT_EQ(rig.window.status.panels[1], "Quarvo Service STOPPED");
    EXPECT_EQ(rig.window.status.statusLine, "User: bob, Port:443") << "no time while nothing is wanted";
    EXPECT_EQ(rig.window.tray.texts, (QStringList{"", "User: bob", "Connecting, \r\nPort:443"}));
    EXPECT_FALSE(rig.window.tray.windowShowing);

    // Connecting: the tray window shows, the time runs from the last idle tick.
    rig.serviceRunning = true;
    rig.state.Connection.ConnectRequested = true;
    rig.state.Connection.ConnectInProgress = true;
    rig.state.Link.OvpnState = St::Connecting;
    // 3725 seconds is 1 h 2 min 5 s, which appears as "01.02.05" in the next status line.
    rig.now = rig.now.addSecs(3725);
    rig.tick();
    EXPECT_EQ(rig.window.status.panels[1], "Quarvo Service running");
    EXPECT_EQ(rig.window.status.statusLine, "Time: 01.02.05, User: bob, Port:443");
    EXPECT_TRUE(rig.window.tray.windowShowing);
    EXPECT_EQ(rig.window.status.loadIndicator, 1);

    // Connected with routes: the route text ends the status line.
    rig.state.Link.OvpnState = St::Connected;
    rig.state.Link.LastStateLine = "MANAGEMENT >STATE:1,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,";
    rig.state.Routes.MachineRoutesAdded = true;
    rig.state.Routes.RouteHost = "plc-7";
    rig.state.Routes.RouteLabel = "Line 2";
    // Nine is past the indicator's range, so this tick makes it wrap.
    rig.window.status.loadIndicator = 9;
    rig.tick();
    EXPECT_EQ(rig.window.status.statusLine, "Time: 01.02.05, User: bob, Port:443, plc-7 / Line 2");
    EXPECT_EQ(rig.window.status.loadIndicator, 1) << "wraps to one above its minimum";
    // Once no connect is in progress, the indicator drops to 0 instead of advancing.
    rig.state.Connection.ConnectInProgress = false;
    rig.tick();
    EXPECT_EQ(rig.window.status.loadIndicator, 0);

    // The tray window stays hidden when the connect panel is switched off.
    Rig quiet;
    // With this setting, a connecting state must not open the tray window.
    quiet.settings.dont_show_connectpanel = true;
    quiet.state.Link.OvpnState = St::Connecting;
    quiet.tick();
    EXPECT_FALSE(quiet.window.tray.windowShowing);
}

// A broken connection: version 1 shows the message and withdraws the connect request, version 2 asks for the
// portal's logout page. Other events are only cleared; none is touched while a tunnel start runs.
TEST(StatusMonitor, ConnectionEvents)
{
    // "after" is the event left once the tick has run: None means it was cleared. Rows with
    // inSequence keep their event, and ConnectRequested is left alone.
    struct Case
    {
        const char *version;
        OvpnEventCode event;
        bool inSequence;
        QStringList errors;
        bool connectRequested, logoutPage;
        OvpnEventCode after;
    } cases[] = {
        {"1",
         OvpnEventCode::Terminated,
         false,
         {"ShowError: The connection to the Quarvo Lab server has been interrupted.\r\nPlease try to "
          "reconnect in "
          "1 minute!"},
         false,
         false,
         OvpnEventCode::None},
        {"2", OvpnEventCode::Terminated, false, {}, true, true, OvpnEventCode::None},
        {"1", OvpnEventCode::AuthFailed, false, {}, true, false, OvpnEventCode::None},
        {"1", OvpnEventCode::AuthFailed, true, {}, true, false, OvpnEventCode::AuthFailed},
        {"1", OvpnEventCode::TimedOut, true, {}, true, false, OvpnEventCode::TimedOut},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << ", event " << int(c.event)
                                        << (c.inSequence ? ", in a tunnel start" : ""));
        Rig rig;
        // The server version decides what a broken connection does: version 1 shows an error and
        // withdraws the request, version 2 asks for the logout page.
        rig.settings.ServerVersion = c.version;
        // The request starts as true so each row can check whether the tick withdrew it.
        rig.state.Connection.ConnectRequested = true;
        rig.state.Link.OvpnEvent = c.event;
        rig.state.Link.InSequence = c.inSequence;
        rig.tick();
        EXPECT_EQ(rig.calls.filter("ShowError"), c.errors);
        EXPECT_EQ(rig.state.Connection.ConnectRequested, c.connectRequested);
        EXPECT_EQ(rig.state.Portal.LogoutPageRequested, c.logoutPage);
        EXPECT_EQ(rig.state.Link.OvpnEvent, c.after);
    }
}

} // namespace
