// Start-up, shortcuts, tray placement, single instance and the main window's handlers, without widgets.
#include "client/app/clientparts.h"
#include "client/app/commandline.h"
#include "client/app/maincontroller.h"
#include "client/app/shortcuts.h"
#include "client/app/singleinstance.h"
#include "client/app/trayplacement.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "tests/support/deviceanswers.h"
#include "tests/support/fakeroles.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quarvo;
using namespace quarvo::client;

// Each row lists the arguments and the expected fields. The rows show that a user sets mode bit 1
// and a server entry sets mode bit 2, so "u:bob l:lab" gives 3, while a password alone leaves the
// mode at 0.
TEST(CommandLine, TableOfParameters)
{
    struct Row
    {
        QStringList args;
        bool minimized, connect;
        QString user, password, entry;
        int mode;
    };
    const Row rows[] = {
        {{}, false, false, {}, {}, {}, 0},
        {{"s"}, true, false, {}, {}, {}, 0},
        {{"S"}, true, false, {}, {}, {}, 0},   // compared in lower case
        {{"-s"}, false, false, {}, {}, {}, 0}, // not the whole parameter
        {{"c"}, false, true, {}, {}, {}, 0},
        {{"u:Bob"}, false, false, "Bob", {}, {}, 1},
        {{"U:Bob"}, false, false, "Bob", {}, {}, 1},     // as typed
        {{"--u:bob"}, false, false, "u:bob", {}, {}, 1}, // "u:" anywhere: the text from the third character
                                                         // on
        {{"p:Se cret"}, false, false, {}, "Se cret", {}, 0},
        {{"l:Lab Server"}, false, false, {}, {}, "Lab Server", 2},
        {{"u:bob", "l:lab"}, false, false, "bob", {}, "lab", 3},
        {{"l:lab", "u:bob", "p:pw", "s", "c"}, true, true, "bob", "pw", "lab", 3},
        {{"u:p:x"}, false, false, "p:x", {}, {}, 1}, // first matching row only
        {{"p:l:x"}, false, false, {}, "l:x", {}, 0},
        {{"u:"}, false, false, {}, {}, {}, 0}, // an empty user is no user
    };
    for (const Row &row : rows) {
        // Names the failing row by its arguments, since one loop checks all of them.
        SCOPED_TRACE(row.args.join(' ').toStdString());
        const CommandLine cmd = ParseCommandLine(row.args);
        EXPECT_EQ(cmd.StartMinimized, row.minimized);
        EXPECT_EQ(cmd.CmdConnect, row.connect);
        EXPECT_EQ(cmd.CmdUser, row.user);
        EXPECT_EQ(cmd.CmdPassword, row.password);
        EXPECT_EQ(cmd.CmdServerEntry, row.entry);
        EXPECT_EQ(cmd.StartMode, row.mode);
    }
}

// A shortcut counts only for a single, non-repeated press with exactly its own modifier.
// Alt+Shift+D and a repeated Alt+D give None, while the keypad modifier does not prevent F5 from
// reloading.
TEST(Shortcuts, SingleKeyPressWithoutOtherModifiers)
{
    struct Row
    {
        int key;
        Qt::KeyboardModifiers mods;
        bool repeat;
        ShortcutAction action;
    };
    const Row rows[] = {
        {Qt::Key_D, Qt::AltModifier, false, ShortcutAction::ServiceLinkDebug},
        {Qt::Key_D, Qt::AltModifier, true, ShortcutAction::None},
        {Qt::Key_D, Qt::AltModifier | Qt::ShiftModifier, false, ShortcutAction::None},
        {Qt::Key_D, Qt::NoModifier, false, ShortcutAction::None},
        {Qt::Key_C, Qt::AltModifier, false, ShortcutAction::Swallow},
        {Qt::Key_C, Qt::ControlModifier, false, ShortcutAction::None},
        {Qt::Key_F5, Qt::NoModifier, false, ShortcutAction::ReloadPage},
        {Qt::Key_F5, Qt::KeypadModifier, false, ShortcutAction::ReloadPage},
        {Qt::Key_F5, Qt::ControlModifier, false, ShortcutAction::None},
        {Qt::Key_F5, Qt::NoModifier, true, ShortcutAction::None},
    };
    for (const Row &row : rows)
        EXPECT_EQ(ClassifyShortcut(row.key, row.mods, row.repeat), row.action)
            << row.key << " " << int(row.mods);
}

// The tray window sits in the corner of the work area nearest the taskbar. With the taskbar at the
// bottom the work area ends at y 1040, so the window goes to 1920 - 199 = 1721, 1040 - 90 = 950.
// With it on top the work area starts at y 40, so y becomes 40.
TEST(TrayPlacement, EveryTaskbarPosition)
{
    const QSize screen(1920, 1080), window(199, 90);
    struct Row
    {
        const char *taskbar;
        QRect work;
        QPoint expected;
    };
    const Row rows[] = {
        {"bottom", QRect(0, 0, 1920, 1040), QPoint(1920 - 199, 1040 - 90)},
        {"right", QRect(0, 0, 1860, 1080), QPoint(1860 - 199, 1080 - 90)},
        {"top", QRect(0, 40, 1920, 1040), QPoint(1920 - 199, 40)},
        {"left", QRect(60, 0, 1860, 1080), QPoint(60, 1080 - 90)},
        {"top and left", QRect(60, 40, 1860, 1040), QPoint(60, 40)},
    };
    for (const Row &row : rows)
        EXPECT_EQ(TrayWindowPosition(screen, row.work, window), row.expected) << row.taskbar;
}

TEST(SingleInstance, SecondLockFailsOtherNameAndStaleFileDoNot)
{
    test::ScopedRoot root;
    TSingleInstance first;
    ASSERT_EQ(first.Acquire("Vanterm"), TSingleInstance::Result::Acquired);
    EXPECT_EQ(first.lockFilePath(), paths::userRuntimeFolder() + "/Vanterm_Twice_Start");
    EXPECT_EQ(first.lockFilePath(), TSingleInstance::LockFileFor("Vanterm"));

    // A second object in the same process opens the lock file again and is refused, which is what
    // a second process would see; held() is false after the refusal.
    TSingleInstance second; // another open file description: blocked like another process
    EXPECT_EQ(second.Acquire("Vanterm"), TSingleInstance::Result::AlreadyRunning);
    EXPECT_FALSE(second.held());

    TSingleInstance other;
    // The lock file name is built from the program name, so a different name takes its own lock.
    EXPECT_EQ(other.Acquire("Vanterm2"), TSingleInstance::Result::Acquired);

    first.Release();
    // The file stays behind, as after a crash; it does not block.
    EXPECT_TRUE(QFileInfo::exists(paths::userRuntimeFolder() + "/Vanterm_Twice_Start"));
    // After Release the same object can take the lock even though the file remains.
    EXPECT_EQ(second.Acquire("Vanterm"), TSingleInstance::Result::Acquired);
    EXPECT_EQ(TSingleInstance::AlreadyRunningText("Vanterm"),
              "Vanterm is currently running. Check your Taskbar for the Vanterm icon");
}

// The per-user folder below the temporary folder is private: one that another user could enter or own, or
// a link, is refused rather than used.
TEST(SingleInstance, UnusableOrForeignRuntimeFolderIsReported)
{
    // The per-user runtime folder named from the effective user id; each case below sets it up in
    // a way Acquire must refuse.
    const QString own = "/tmp/quarvo-" + QString::number(::geteuid());
    struct Case
    {
        const char *what;
        std::function<bool(test::ScopedRoot &)> prepare;
    };
    const Case cases[] = {
        {"a file where the temporary folder should be",
         [](test::ScopedRoot &r) { return test::writeFile(r("/tmp"), "x"); }},
        {"a folder others may enter",
         [&](test::ScopedRoot &r) {
             // Mode 0755 gives group and others read and enter rights, which the private folder
             // must not have.
             return QDir().mkpath(r(own)) && ::chmod(QFile::encodeName(r(own)).constData(), 0755) == 0;
         }},
        {"a link to another folder",
         [&](test::ScopedRoot &r) {
             return QDir().mkpath(r("/elsewhere")) && QDir().mkpath(r("/tmp")) &&
                    QFile::link(r("/elsewhere"), r(own));
         }},
    };
    for (const Case &c : cases) {
        // Each case gets its own fresh root, so the setup of one case cannot affect the next.
        test::ScopedRoot root;
        ASSERT_TRUE(c.prepare(root)) << c.what;
        TSingleInstance lock;
        EXPECT_EQ(lock.Acquire("Vanterm"), TSingleInstance::Result::Failed) << c.what;
        EXPECT_FALSE(lock.errorText().isEmpty()) << c.what;
    }
    // A fresh one is made private.
    test::ScopedRoot root;
    TSingleInstance lock;
    ASSERT_EQ(lock.Acquire("Vanterm"), TSingleInstance::Result::Acquired) << lock.errorText().toStdString();
    // Acquire created this folder itself, and the check is that no group or other read or enter
    // bit is set.
    EXPECT_EQ(QFileInfo(root(own)).permissions() &
                  (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther),
              0);
}

// The controller with recording fakes of the roles and parts it uses, and its own settings record.
class ControllerTest : public ::testing::Test
{
protected:
    ControllerTest()
    {
        // Shortened pauses and delays keep the tests fast; the start delay of 20 ms is what the
        // first test waits for.
        controller.setTiming({.tunnelStopPauseMs = 50, .logoutMarginMs = 1000, .startDelayMs = 20});
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    test::ScopedRoot root;
    QStringList calls;
    test::FakeRoles window{calls};
    test::FakeConnectionSequence connection{calls, &state.Connection};
    test::FakePortalPages portal{calls};
    test::FakeServiceLink serviceLink{calls};
    test::FakeMachineRoutes routes{calls};
    test::FakeVcomPorts vcom{calls};
    test::FakeVpnAdapterCheck vpnAdapter{calls};
    test::FakeStatusPolling status;
    MainState state;
    tGlobal settings;
    tServerList servers;
    // The controller takes the roles of the one window fake and the part fakes, all of which log
    // to calls, so each test checks one ordered list.
    TMainController controller{state,
                               settings,
                               servers,
                               {window.messages, window.progress, window.tray, window.browser,
                                window.serverBox, window.frame, window.opener},
                               {connection, portal, serviceLink, routes, vcom, vpnAdapter, status}};
    // Found by object name; the dereference requires the controller to own a child timer named
    // "TimerStart".
    QTimer &startTimer = *controller.findChild<QTimer *>("TimerStart");
};

TEST_F(ControllerTest, FirstShowThenStartTimerRunInOrder)
{
    EXPECT_FALSE(startTimer.isActive()) << "created disabled";
    controller.FormShow();
    // The first showing disables the window, sets tray picture 0, checks the adapter and starts
    // the start timer and the connection state machine.
    EXPECT_EQ(calls, (QStringList{"DisableMainWindow", "SetTrayPicture: 0", "FindVpnAdapter"}));
    EXPECT_TRUE(state.Startup.FirstShowDone);
    EXPECT_TRUE(startTimer.isActive());
    EXPECT_TRUE(connection.stateMachineRunning);

    calls.clear();
    // Wait for the timer's first log entry; the start-up then logs its whole sequence in one go
    // and stops its own timer.
    ASSERT_TRUE(test::waitFor([&] { return !calls.isEmpty(); }, std::chrono::seconds(3))); // TimerStart fires
    EXPECT_EQ(calls, (QStringList{"StartServiceLink", "SelectServerEntry", "CloseSplash", "EnableMainWindow",
                                  "CreateVcomPorts"}));
    EXPECT_FALSE(startTimer.isActive());

    // A later showing neither disables the window again nor restarts the start-up work.
    calls.clear();
    controller.FormShow();
    EXPECT_EQ(calls, (QStringList{"FindVpnAdapter"}));
}

TEST_F(ControllerTest, StartMinimizedKeepsTheWindowMinimized)
{
    state.Startup.StartMinimized = true;
    controller.FormShow();
    // When starting minimized, the splash closes and the window minimizes during FormShow itself,
    // so the later timer run does not close the splash again but still enables the window.
    EXPECT_EQ(calls.mid(0, 3), (QStringList{"DisableMainWindow", "CloseSplash", "MinimizeMainWindow"}));
    calls.clear();
    controller.TimerStartTimer();
    EXPECT_FALSE(calls.contains("CloseSplash"));
    EXPECT_TRUE(calls.contains("EnableMainWindow"));
}

TEST_F(ControllerTest, MissingVpnAdapterIsReportedAtEveryShowing)
{
    vpnAdapter.adapter.clear();
    controller.FormShow();
    controller.FormShow();
    const QString message =
        "ShowError: No VPN Network Adapter was found on your computer. Typically there should be a "
        "Network Adapter called \"TUN/TAP virtual network driver (/dev/net/tun)\" showing in your "
        "Networksettings. Please "
        "reinstall this software!";
    // The message is expected once per showing, so two showings give two identical entries.
    EXPECT_EQ(calls.count(message), 2);
}

TEST_F(ControllerTest, ServiceLinkClosingTheProgramStopsTheStartUp)
{
    // The hook marks the program as closing while StartServiceLink runs, and the test expects
    // nothing to follow it.
    connection.onStartServiceLink = [&] { state.Startup.Closing = true; };
    controller.TimerStartTimer();
    EXPECT_EQ(calls, (QStringList{"StartServiceLink"}));
}

TEST_F(ControllerTest, CloseSequenceRunsInOrder)
{
    settings.ServerVersion = "1";
    // Starts the route polling, status polling and state machine first, so the test can check that
    // closing stops all three.
    routes.StartRoutePolling();
    status.StartStatusPolling();
    connection.StartStateMachine();
    // The pause after the tunnel stop keeps events running: the service's answer is handled before the
    // sequence goes on.
    serviceLink.onStopTunnel = [&] { QTimer::singleShot(0, [&] { calls << "StopAnswerHandled"; }); };
    EXPECT_TRUE(controller.FormCloseQuery());
    // With ServerVersion "1" no logout page is loaded; StopAnswerHandled coming before
    // NormalCursor shows that the queued answer was handled during the pause after the tunnel
    // stop.
    EXPECT_EQ(calls, (QStringList{"DisconnectVcomPorts", "DeleteVcomPorts", "BusyCursor", "HideProgress",
                                  "DeleteMachineRoutes", "StopTunnel", "StopAnswerHandled", "NormalCursor"}));
    EXPECT_TRUE(state.Startup.Closing);
    EXPECT_FALSE(routes.routePolling);
    EXPECT_FALSE(status.polling);
    EXPECT_FALSE(connection.stateMachineRunning);
    EXPECT_FALSE(state.Link.CancelRequested);
    // After a finished sequence CancelRequested is cleared and CloseAllowed is true.
    EXPECT_TRUE(controller.CloseAllowed());
}

TEST_F(ControllerTest, CloseWithOpenV2PortalLoginLoadsLogoutPageAndWaitsForIt)
{
    settings.ServerVersion = "2";
    state.Portal.PortalLoggedIn = true;
    bool loading = false;
    // The browser reports loading only while the 30 ms single shot has not fired yet, so the wait
    // ends because the page finished.
    window.browser.isLoading = [&] { return loading; };
    // The logout page loads for a moment.
    portal.onLoadLogoutPage = [&] {
        loading = true;
        QTimer::singleShot(30, [&] { loading = false; });
    };
    EXPECT_TRUE(controller.FormCloseQuery());
    EXPECT_EQ(calls, (QStringList{"DisconnectVcomPorts", "DeleteVcomPorts", "BusyCursor", "HideProgress",
                                  "DeleteMachineRoutes", "StopTunnel", "LoadLogoutPage", "NormalCursor"}));
    // With version 2 and a portal login, the logout page loads after the tunnel stop and
    // CancelRequested stays set.
    EXPECT_TRUE(state.Link.CancelRequested);
    EXPECT_FALSE(state.Connection.TimedOut); // ended by the page, not by Timerout
    EXPECT_FALSE(connection.timeout.isActive());
}

TEST_F(ControllerTest, CloseWaitsAtMostOneTimeroutIntervalForTheLogoutPage)
{
    settings.ServerVersion = "2";
    state.Portal.PortalLoggedIn = true;
    window.browser.isLoading = [] { return true; }; // never finishes
    connection.timeout.setInterval(100);
    // A margin of 60 s is far beyond the 100 ms Timerout interval, so the 100 ms timeout is what
    // ends the wait, and TimedOut records that.
    controller.setTiming({.tunnelStopPauseMs = 0, .logoutMarginMs = 60000}); // only Timerout can end the wait
    EXPECT_TRUE(controller.FormCloseQuery());
    EXPECT_TRUE(state.Connection.TimedOut);
    EXPECT_FALSE(connection.timeout.isActive());
}

TEST_F(ControllerTest, CloseRequestDuringTheSequenceIsRefused)
{
    settings.ServerVersion = "1";
    bool nested = true;
    // A second close request arrives while the sequence waits after the tunnel stop.
    serviceLink.onStopTunnel = [&] { QTimer::singleShot(0, [&] { nested = controller.FormCloseQuery(); }); };
    EXPECT_TRUE(controller.FormCloseQuery());
    EXPECT_FALSE(nested);
    EXPECT_EQ(calls.count("StopTunnel"), 1);
    // Once the sequence has ended, a new close request returns true.
    EXPECT_TRUE(controller.FormCloseQuery()); // once done, a close is simply allowed
}

TEST_F(ControllerTest, SettingsButtonRecreatesVirtualPortsOnlyWhenAPortValueChanged)
{
    // Ports and names start equal; each row changes a single field inside the fake dialog before
    // it answers.
    settings.VCOM1_port = "COM5";
    settings.VCOM1_name = "COM5";
    settings.VCOM2_port = "COM6";
    settings.VCOM2_name = "COM6";
    struct Row
    {
        const char *what;
        std::function<void(tGlobal &)> change;
        bool confirmed;
        bool recreate;
    };
    const Row rows[] = {
        {"cancelled", [](tGlobal &g) { g.VCOM1_port = "COM9"; }, false, false},
        {"unchanged", [](tGlobal &g) { g.proxy_name = "proxy.example.com"; }, true, false},
        {"port 1", [](tGlobal &g) { g.VCOM1_port = "COM7"; }, true, true},
        {"name 1", [](tGlobal &g) { g.VCOM1_name = "COM8"; }, true, true},
        {"inactive 1", [](tGlobal &g) { g.VCOM1_inactive = !g.VCOM1_inactive; }, true, true},
        {"port 2", [](tGlobal &g) { g.VCOM2_port = "COM3"; }, true, true},
        {"name 2", [](tGlobal &g) { g.VCOM2_name = "COM4"; }, true, true},
        {"inactive 2", [](tGlobal &g) { g.VCOM2_inactive = !g.VCOM2_inactive; }, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        calls.clear();
        // Set before each row so the test can see whether a confirmed dialog resets the retry
        // count to 0 and a cancelled one leaves it at 2.
        state.Portal.ProxyAuthRetries = 2;
        // The change happens inside the dialog call, after ShowSettingsDialog is logged, so only
        // changes made while the dialog is open are compared.
        window.opener.settingsDialog = [&] {
            row.change(settings);
            return row.confirmed;
        };
        controller.Quarvo1Click();
        if (!row.confirmed) {
            EXPECT_EQ(calls, (QStringList{"ShowSettingsDialog"}));
            EXPECT_EQ(state.Portal.ProxyAuthRetries, 2);
            continue;
        }
        EXPECT_EQ(state.Portal.ProxyAuthRetries, 0);
        QStringList expected{"ShowSettingsDialog", "FillServerList", "SelectServerEntry"};
        // Only a change to one of the six virtual port fields adds the parameter call, built from
        // the values after the change, and the port creation. The proxy name row leaves both out.
        if (row.recreate)
            expected << QStringLiteral("SetVcomParameters: %1,%2,%3,%4")
                            .arg(settings.VCOM1_port, settings.VCOM1_name, settings.VCOM2_port,
                                 settings.VCOM2_name)
                     << "CreateVcomPorts";
        EXPECT_EQ(calls, expected);
    }
}

TEST_F(ControllerTest, ToolbarMenuAndKeyHandlers)
{
    controller.Beende1Click();
    // This menu item deletes the virtual ports before closing, while Exit1Click only closes.
    EXPECT_EQ(calls, (QStringList{"DeleteVcomPorts", "CloseMainWindow"}));
    calls.clear();
    controller.Exit1Click();
    controller.Info1Click();
    controller.Networkinformation1Click();
    controller.SpdBtn_VCOMLanClick();
    controller.SpdBtn_ConfigureUnitClick();
    EXPECT_EQ(calls, (QStringList{"CloseMainWindow", "ShowInfoWindow", "ShowNetworkInfoWindow",
                                  "ShowVcomWindow", "ShowDeviceConfigWindow"}));
    calls.clear();
    EXPECT_TRUE(controller.KeyPressed(Qt::Key_F5, Qt::NoModifier, false));
    EXPECT_TRUE(controller.KeyPressed(Qt::Key_D, Qt::AltModifier, false));
    // Alt+C is swallowed: KeyPressed returns true and nothing is logged. An unassigned key returns
    // false.
    EXPECT_TRUE(controller.KeyPressed(Qt::Key_C, Qt::AltModifier, false));
    EXPECT_FALSE(controller.KeyPressed(Qt::Key_A, Qt::NoModifier, false));
    EXPECT_EQ(calls, (QStringList{"ReloadPage", "ShowServiceLinkDebugWindow"}));
}

TEST_F(ControllerTest, ServerBoxChangeStoresAppliesSavesAndLoads)
{
    window.serverBox.items = {"Lab", "Other"};
    window.serverBox.text = "Other";
    // The file must be absent before the change, so reading it back proves the handler saved it.
    ASSERT_FALSE(QFileInfo::exists(SettingsFilePath()));
    controller.Cbx_ServerlistChange();
    EXPECT_EQ(settings.lastSelectedServer, "Other");
    EXPECT_EQ(calls, (QStringList{"ApplyServerEntry", "LoadStartPage"}));
    // The controller's own record is the one saved.
    EXPECT_EQ(ProfileFile(SettingsFilePath()).readString("GENERAL", "lastSelectedServer"), "Other");
}

TEST_F(ControllerTest, FormCreateTakesCredentialsFromTheCommandLineBeforeTheSettings)
{
    // The settings come from the file into the controller's own record.
    const QString program = paths::programBaseName();
    ASSERT_TRUE(test::writeFile(root("/var/lib/quarvo/" + program + "/" + program + ".INI"),
                                "[GENERAL]\r\nlogin_username=stored\r\nlogin_password=storedpw\r\n"
                                "proxy_username=proxyuser\r\nproxy_password=proxypw\r\n"));
    state.Status.LastPushedVpnState = 7;
    // The user comes from the command line and overrides the stored one, while the password and
    // the proxy credentials come from the file. The "s" argument starts minimized, and a user
    // alone gives mode 1.
    controller.FormCreate({"u:bob", "s"});
    EXPECT_EQ(settings.login_username, "stored");
    EXPECT_EQ(ProgramName(), paths::programBaseName());
    EXPECT_EQ(state.Connection.CurrentUser, "bob");
    EXPECT_EQ(state.Connection.CurrentPassword, "storedpw");
    EXPECT_EQ(state.Connection.CurrentProxyUser, "proxyuser");
    EXPECT_EQ(state.Connection.CurrentProxyPassword, "proxypw");
    EXPECT_TRUE(state.Startup.StartMinimized);
    EXPECT_EQ(state.Startup.StartMode, 1);
    EXPECT_EQ(state.Status.LastPushedVpnState, 0);
    EXPECT_TRUE(calls.contains("FillServerList"));

    // A second FormCreate parses its arguments again. Without "u:" the stored user is used, the
    // given password wins, "l:" alone gives mode 2, and without "s" the window is not minimized.
    controller.FormCreate({"p:given", "l:Lab"});
    EXPECT_EQ(state.Connection.CurrentUser, "stored");
    EXPECT_EQ(state.Connection.CurrentPassword, "given");
    EXPECT_EQ(state.Startup.StartMode, 2);
    EXPECT_FALSE(state.Startup.StartMinimized);
}

// TClientParts hands each part the roles, state and settings it takes.
TEST(ClientParts, PartsWorkOnTheSharedStateSettingsAndRoles)
{
    QStringList calls;
    test::FakeRoles window{calls};
    MainState state;
    tGlobal settings;
    tServerList servers;
    // Only entries 0 and 5 have names, and the box is expected to list just those two, in index
    // order.
    servers[0].name = "Lab";
    servers[5].name = "Plant 5";
    TClientParts parts(state, settings, servers, window.roles());

    parts.Portal.FillServerList();
    EXPECT_EQ(window.serverBox.items, (QStringList{"Lab", "Plant 5"}));
    EXPECT_EQ(&parts.ServiceLink.State(), &state.Link);
    settings.OvpnConfigFile = "shared.ovpn";
    EXPECT_TRUE(parts.ServiceLink.StartCommandLine().startsWith("start shared.ovpn,"));

    // The reachability check reports through the message and status roles: a port that refuses.
    settings.use_proxy = "none";
    settings.vpnServerDNSIP = "127.0.0.1";
    settings.RetryPortCheck = 1;
    QTcpServer closed;
    // Listening on port 0 takes a free port, and closing it at once leaves a port on which
    // connections are refused.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    parts.Reachability.setVpnPorts({port, port, port});
    parts.Reachability.setTimeroutInterval(50);
    int index = -1;
    EXPECT_FALSE(parts.Reachability.CheckReachability(index));
    EXPECT_EQ(window.status.panels[2], "1");
    ASSERT_EQ(calls.size(), 2);
    EXPECT_TRUE(calls[1].startsWith("ShowError: The selected port 1194 maybe blocked"))
        << calls[1].toStdString();

    // The status monitor runs on the main window's status timer, on the shared link state and roles.
    state.Link.OvpnState = OvpnStateCode::Connected;
    parts.Status.setTickInterval(10);
    parts.Status.StartStatusPolling();
    // The 10 ms tick must show the connected state in panel 0 within the wait; StatusPolling
    // staying true shows that each tick restarts the timer.
    EXPECT_TRUE(test::waitFor([&] { return window.status.panels[0] == "Connection established"; },
                              std::chrono::seconds(5)));
    EXPECT_TRUE(state.Status.TunnelUp);
    EXPECT_TRUE(parts.Status.StatusPolling()) << "the tick restarts its timer";
    parts.Status.StopStatusPolling();

    // The machine routes: Timerqvo runs their update on state.Routes through the portal requests (here to
    // a loopback port nobody listens on), and they report through the message role.
    calls.clear();
    settings.ServerVersion = "1";
    settings.ErrorCountConnqvo = 1000;
    // The portal base points at the closed loopback port, so each route poll fails and counts a
    // failure. The test expects these failures to log no message.
    parts.PortalInfo.setServerBase(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    parts.Routes.setTiming({.routePollMs = 1});
    parts.Routes.StartRoutePolling();
    EXPECT_TRUE(test::waitFor([&] { return state.Routes.InfoFailures > 0; }, std::chrono::seconds(5)));
    parts.Routes.StopRoutePolling();
    EXPECT_TRUE(calls.isEmpty()) << calls.join('\n').toStdString();
    // Marking routes as added makes DeleteMachineRoutes try to remove them; with no service
    // connection it reports exactly one error.
    state.Routes.MachineRoutesAdded = true;
    parts.Routes.DeleteMachineRoutes();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_TRUE(calls[0].endsWith("Error=not connected to the service")) << calls[0].toStdString();
}

// The device configuration wizard reports through the message role, runs the portal page's scripts in the
// browser view and saves the parts' own settings record with the server list; the warning about two
// devices with one address is a warning box of its own (its title and text recorded here). Nothing is sent:
// the only adapter has an address this machine does not have, so the socket stays closed, and answers are
// handed in as if received.
TEST(ClientParts, DeviceConfigurationUsesTheRolesAndTheRecord)
{
    test::ScopedRoot root;
    QStringList calls;
    test::FakeRoles window{calls};
    MainState state;
    tGlobal settings;
    tServerList servers;
    servers[0].name = "Lab";
    TClientParts parts(state, settings, servers, window.roles());
    TelegramEndpoints endpoints;
    endpoints.remote = QHostAddress::LocalHost;
    endpoints.remotePort = 9;
    endpoints.localPort = 0;
    parts.Communication.setEndpoints(endpoints);
    // The lookup returns an empty name for every address, matching the case described above where
    // the adapter's address is not on this machine.
    parts.Communication.setInterfaceLookup([](const QString &) { return QString(); });
    ConfigUnitTiming timing;
    timing.scanTickMs = 10;
    timing.scanEndPauseMs = 10;
    parts.ConfigUnit.setTiming(timing);
    tNetworkInterfaceList adapters;
    parts.ConfigUnit.setNetworkInterfaces([&adapters](tNetworkInterfaceList &list) {
        list = adapters;
        return true;
    });
    // The warning box itself is a window (the main window's test shows it); here its title and text.
    QObject::connect(
        &parts.Communication, &TFrm_Communication::warning,
        [&calls](const QString &title, const QString &text) { calls << "Warning: " + title + ": " + text; });

    // With the adapter list empty, the scan refuses to start and reports the error through the
    // message role.
    EXPECT_FALSE(parts.ConfigUnit.StartScan());
    EXPECT_EQ(calls,
              QStringList{"ShowError: There is no network adapater found on your computer. Please check "
                          "your network settings!"});
    calls.clear();

    tNetworkInterface adapter;
    adapter.Name = "eth9";
    adapter.Description = "eth9 (test)";
    adapter.IpAddress = "10.255.0.1";
    adapters = {adapter};
    // With one adapter, the scan selects its address as the bind address and saves it together
    // with the server list to the settings file.
    ASSERT_TRUE(parts.ConfigUnit.StartScan());
    EXPECT_EQ(settings.ConfigBindIP, "10.255.0.1");
    const ProfileFile file(SettingsFilePath());
    EXPECT_EQ(file.readString("GENERAL", "ConfigBindIP"), "10.255.0.1");
    EXPECT_EQ(file.readString("SERVER0", "name"), "Lab");
    // The two answers differ only in the third field and share the address field, which triggers
    // the duplicate-address warning; both devices are still listed.
    parts.Communication.UDPRead(test::discoveryAnswer("T", "U", "S1", "C0A8000A"));
    parts.Communication.UDPRead(test::discoveryAnswer("T", "U", "S2", "C0A8000A"));
    ASSERT_TRUE(test::waitFor([&] { return !parts.ConfigUnit.scanning(); }, std::chrono::seconds(5)));
    EXPECT_EQ(parts.ConfigUnit.View().devices.size(), 2);
    parts.ConfigUnit.FormHide();
    EXPECT_EQ(calls,
              (QStringList{"ShowInfo: You are using this software the first time. We selected the first "
                           "valid network adapter now!",
                           "RunJavaScript: makeTransparent();",
                           "Warning: Attention: Attention: There are Devices with the same IP-Address!",
                           "RunJavaScript: clearTransparent();"}));
}

TEST(BrowserKeys, OnlyConfiguredKeysAreSet)
{
    test::ScopedRoot root;
    // Clears the three variables first so that values from the test process's environment cannot
    // change the result.
    qunsetenv("GOOGLE_API_KEY");
    qunsetenv("GOOGLE_DEFAULT_CLIENT_ID");
    qunsetenv("GOOGLE_DEFAULT_CLIENT_SECRET");
    TMainController::ApplyBrowserKeys();
    EXPECT_FALSE(qEnvironmentVariableIsSet("GOOGLE_API_KEY"));
    ASSERT_TRUE(
        test::writeFile(root("/etc/quarvo/deployment.ini"),
                        "[Browser]\r\nGOOGLE_API_KEY=key-from-deployment\r\nGOOGLE_DEFAULT_CLIENT_ID=\r\n"));
    // A key with a value is exported, while a key with an empty value and a key that is absent
    // from the file both leave their variable unset.
    TMainController::ApplyBrowserKeys();
    EXPECT_EQ(qgetenv("GOOGLE_API_KEY"), "key-from-deployment");
    EXPECT_FALSE(qEnvironmentVariableIsSet("GOOGLE_DEFAULT_CLIENT_ID"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("GOOGLE_DEFAULT_CLIENT_SECRET"));
    // Removed again so later tests start without it.
    qunsetenv("GOOGLE_API_KEY");
}
