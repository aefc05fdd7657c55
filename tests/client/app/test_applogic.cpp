// Start-up, shortcuts, tray placement, single instance and the main window's handlers, without widgets.
#include "client/app/commandline.h"
#include "client/app/maincontroller.h"
#include "client/app/shortcuts.h"
#include "client/app/singleinstance.h"
#include "client/app/trayplacement.h"
#include "platform/paths.h"
#include "tests/client/app/fakemainwindow.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;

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
    EXPECT_EQ(first.lockFilePath(), paths::runtimeFolder() + "/Vanterm_Twice_Start");

    TSingleInstance second; // another open file description: blocked like another process
    EXPECT_EQ(second.Acquire("Vanterm"), TSingleInstance::Result::AlreadyRunning);
    EXPECT_FALSE(second.held());

    TSingleInstance other;
    EXPECT_EQ(other.Acquire("Vanterm2"), TSingleInstance::Result::Acquired);

    first.Release();
    // The file stays behind, as after a crash; it does not block.
    EXPECT_TRUE(QFileInfo::exists(paths::runtimeFolder() + "/Vanterm_Twice_Start"));
    EXPECT_EQ(second.Acquire("Vanterm"), TSingleInstance::Result::Acquired);
    EXPECT_EQ(TSingleInstance::AlreadyRunningText("Vanterm"),
              "Vanterm is currently running. Check your Taskbar for the Vanterm icon");
}

TEST(SingleInstance, UnusableRuntimeFolderIsReported)
{
    test::ScopedRoot root;
    // A file where the runtime folder's parent should be.
    ASSERT_TRUE(test::writeFile(root("/run"), "not a folder"));
    TSingleInstance lock;
    EXPECT_EQ(lock.Acquire("Vanterm"), TSingleInstance::Result::Failed);
    EXPECT_FALSE(lock.errorText().isEmpty());
}

// The controller with recording fakes and its own settings record.
class ControllerTest : public ::testing::Test
{
protected:
    test::ScopedRoot root;
    QStringList calls;
    test::FakeMainWindow window{calls};
    test::FakeClientParts parts{calls};
    MainState state;
    tGlobal settings;
    TMainTimers timers;
    TMainController controller{state, settings, window, parts, timers};
};

TEST_F(ControllerTest, TimersAreCreatedDisabledWithTheirIntervals)
{
    const std::pair<QTimer *, int> table[] = {
        {&timers.TimerStart, 500},
        {&timers.TimerStatus, 1000},
        {&timers.Timerout, 3000},
        {&timers.Timerqvo, 2000},
        {&timers.TimerConnectStateMachine, 1000},
        {&timers.TimerGetSetQRVInfo, 2000},
        {&timers.TimerConnect2VPN_V2, 1000},
        {&timers.TimerDisConnect2VPN_V2, 100},
    };
    for (const auto &[timer, interval] : table) {
        EXPECT_FALSE(timer->isActive()) << timer->objectName().toStdString();
        EXPECT_EQ(timer->interval(), interval) << timer->objectName().toStdString();
    }
}

TEST_F(ControllerTest, FirstShowThenStartTimerRunInOrder)
{
    controller.FormShow();
    EXPECT_EQ(calls, (QStringList{"DisableMainWindow", "SetTrayPicture: 0", "FindVpnAdapter"}));
    EXPECT_TRUE(state.FirstShowDone);
    EXPECT_TRUE(timers.TimerStart.isActive());
    EXPECT_TRUE(timers.TimerConnectStateMachine.isActive());

    calls.clear();
    ASSERT_TRUE(test::waitFor([&] { return !calls.isEmpty(); }, std::chrono::seconds(3))); // TimerStart fires
    EXPECT_EQ(calls, (QStringList{"StartServiceLink", "SelectServerEntry", "CloseSplash", "EnableMainWindow",
                                  "CreateVcomPorts"}));
    EXPECT_FALSE(timers.TimerStart.isActive());

    // A later showing neither disables the window again nor restarts the start-up work.
    calls.clear();
    controller.FormShow();
    EXPECT_EQ(calls, (QStringList{"FindVpnAdapter"}));
}

TEST_F(ControllerTest, StartMinimizedKeepsTheWindowMinimized)
{
    state.StartMinimized = true;
    controller.FormShow();
    EXPECT_EQ(calls.mid(0, 3), (QStringList{"DisableMainWindow", "CloseSplash", "MinimizeMainWindow"}));
    calls.clear();
    controller.TimerStartTimer();
    EXPECT_FALSE(calls.contains("CloseSplash"));
    EXPECT_TRUE(calls.contains("EnableMainWindow"));
}

TEST_F(ControllerTest, MissingVpnAdapterIsReportedAtEveryShowing)
{
    parts.vpnAdapter.clear();
    controller.FormShow();
    controller.FormShow();
    const QString message =
        "ShowError: No VPN Network Adapter was found on your computer. Typically there should be a "
        "Network Adapter called \"TAP-Windows Adapter V9\" showing in your Networksettings. Please "
        "reinstall this software!";
    EXPECT_EQ(calls.count(message), 2);
}

TEST_F(ControllerTest, ServiceLinkClosingTheProgramStopsTheStartUp)
{
    parts.onStartServiceLink = [&] { state.Closing = true; };
    controller.TimerStartTimer();
    EXPECT_EQ(calls, (QStringList{"StartServiceLink"}));
}

TEST_F(ControllerTest, CloseSequenceRunsInOrder)
{
    settings.ServerVersion = "1";
    timers.Timerqvo.start();
    timers.TimerStatus.start();
    timers.TimerConnectStateMachine.start();
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(controller.FormCloseQuery());
    EXPECT_GE(clock.elapsed(), 900); // the wait after stopping the tunnel (coarse timers may end early)
    EXPECT_EQ(calls, (QStringList{"DisconnectVcomPorts", "DeleteVcomPorts", "BusyCursor", "HideProgress",
                                  "DeleteMachineRoutes", "StopTunnel", "NormalCursor"}));
    EXPECT_TRUE(state.Closing);
    EXPECT_FALSE(timers.Timerqvo.isActive());
    EXPECT_FALSE(timers.TimerStatus.isActive());
    EXPECT_FALSE(timers.TimerConnectStateMachine.isActive());
    EXPECT_FALSE(state.Link.CancelRequested);
    EXPECT_TRUE(controller.CloseAllowed());
}

TEST_F(ControllerTest, CloseWithOpenV2PortalLoginLoadsLogoutPageAndWaitsForIt)
{
    settings.ServerVersion = "2";
    state.PortalLoggedIn = true;
    bool loading = false;
    window.isLoading = [&] { return loading; };
    // The logout page loads for 300 ms.
    parts.onLoadLogoutPage = [&] {
        loading = true;
        QTimer::singleShot(300, [&] { loading = false; });
    };
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(controller.FormCloseQuery());
    const qint64 took = clock.elapsed();
    EXPECT_EQ(calls, (QStringList{"DisconnectVcomPorts", "DeleteVcomPorts", "BusyCursor", "HideProgress",
                                  "DeleteMachineRoutes", "StopTunnel", "LoadLogoutPage", "NormalCursor"}));
    EXPECT_TRUE(state.Link.CancelRequested);
    EXPECT_FALSE(state.TimedOut); // ended by the page, not by Timerout
    EXPECT_LT(took, 1000 + 3000);
}

TEST_F(ControllerTest, CloseWaitsAtMostOneTimeroutIntervalForTheLogoutPage)
{
    settings.ServerVersion = "2";
    state.PortalLoggedIn = true;
    window.isLoading = [] { return true; }; // never finishes
    timers.Timerout.setInterval(400);
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(controller.FormCloseQuery());
    EXPECT_TRUE(state.TimedOut);
    EXPECT_FALSE(timers.Timerout.isActive());
}

TEST_F(ControllerTest, CloseRequestDuringTheSequenceIsRefused)
{
    settings.ServerVersion = "1";
    bool nested = true;
    QTimer::singleShot(200, [&] { nested = controller.FormCloseQuery(); });
    EXPECT_TRUE(controller.FormCloseQuery());
    EXPECT_FALSE(nested);
    EXPECT_EQ(calls.count("StopTunnel"), 1);
    EXPECT_TRUE(controller.FormCloseQuery()); // once done, a close is simply allowed
}

TEST_F(ControllerTest, SettingsButtonRecreatesVirtualPortsOnlyWhenAPortValueChanged)
{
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
        state.ProxyAuthRetries = 2;
        window.settingsDialog = [&] {
            row.change(settings);
            return row.confirmed;
        };
        controller.Quarvo1Click();
        if (!row.confirmed) {
            EXPECT_EQ(calls, (QStringList{"ShowSettingsDialog"}));
            EXPECT_EQ(state.ProxyAuthRetries, 2);
            continue;
        }
        EXPECT_EQ(state.ProxyAuthRetries, 0);
        QStringList expected{"ShowSettingsDialog", "FillServerList", "SelectServerEntry"};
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
    EXPECT_TRUE(controller.KeyPressed(Qt::Key_C, Qt::AltModifier, false));
    EXPECT_FALSE(controller.KeyPressed(Qt::Key_A, Qt::NoModifier, false));
    EXPECT_EQ(calls, (QStringList{"ReloadPage", "ShowServiceLinkDebugWindow"}));
}

TEST_F(ControllerTest, ServerBoxChangeStoresAppliesSavesAndLoads)
{
    window.serverBox = {"Lab", "Other"};
    window.serverBoxText = "Other";
    controller.Cbx_ServerlistChange();
    EXPECT_EQ(settings.lastSelectedServer, "Other");
    EXPECT_EQ(calls, (QStringList{"ApplyServerEntry", "LoadStartPage"}));
}

TEST_F(ControllerTest, FormCreateTakesCredentialsFromTheCommandLineBeforeTheSettings)
{
    settings.login_username = "stored";
    settings.login_password = "storedpw";
    settings.proxy_username = "proxyuser";
    settings.proxy_password = "proxypw";
    state.LastPushedVpnState = 7;
    controller.FormCreate({"u:bob", "s"});
    EXPECT_EQ(ProgramName(), paths::programBaseName());
    EXPECT_EQ(state.CurrentUser, "bob");
    EXPECT_EQ(state.CurrentPassword, "storedpw");
    EXPECT_EQ(state.CurrentProxyUser, "proxyuser");
    EXPECT_EQ(state.CurrentProxyPassword, "proxypw");
    EXPECT_TRUE(state.StartMinimized);
    EXPECT_EQ(state.StartMode, 1);
    EXPECT_EQ(state.LastPushedVpnState, 0);
    EXPECT_TRUE(calls.contains("FillServerList"));

    controller.FormCreate({"p:given", "l:Lab"});
    EXPECT_EQ(state.CurrentUser, "stored");
    EXPECT_EQ(state.CurrentPassword, "given");
    EXPECT_EQ(state.StartMode, 2);
    EXPECT_FALSE(state.StartMinimized);
}

TEST(BrowserKeys, OnlyConfiguredKeysAreSet)
{
    test::ScopedRoot root;
    qunsetenv("GOOGLE_API_KEY");
    qunsetenv("GOOGLE_DEFAULT_CLIENT_ID");
    qunsetenv("GOOGLE_DEFAULT_CLIENT_SECRET");
    TMainController::ApplyBrowserKeys();
    EXPECT_FALSE(qEnvironmentVariableIsSet("GOOGLE_API_KEY"));
    ASSERT_TRUE(
        test::writeFile(root("/etc/quarvo/deployment.ini"),
                        "[Browser]\r\nGOOGLE_API_KEY=key-from-deployment\r\nGOOGLE_DEFAULT_CLIENT_ID=\r\n"));
    TMainController::ApplyBrowserKeys();
    EXPECT_EQ(qgetenv("GOOGLE_API_KEY"), "key-from-deployment");
    EXPECT_FALSE(qEnvironmentVariableIsSet("GOOGLE_DEFAULT_CLIENT_ID"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("GOOGLE_DEFAULT_CLIENT_SECRET"));
    qunsetenv("GOOGLE_API_KEY");
}
