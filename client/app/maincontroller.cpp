/*
 * Drives the main window from creation to close without touching any widget. FormCreate fills the
 * shared MainState and the credentials from the settings and the command line. The first FormShow
 * starts the one-shot start timer, and TimerStartTimer then opens the service link, selects the
 * server entry and enables the window again. Toolbar and menu handlers pass work to the window
 * roles or the parts. FormCloseQuery tears everything down once, guarded by m_closeRunning and
 * m_closeAllowed because its nested waits let further close requests arrive.
 */
#include "client/app/maincontroller.h"

#include "client/core/waits.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "shared/diaglog.h"

namespace quarvo::client {

TMainController::TMainController(MainState &state, tGlobal &settings, tServerList &servers,
                                 const Window &window, const Parts &parts, QObject *parent)
    : QObject(parent), m_state(state), m_settings(settings), m_servers(servers), m_window(window),
      m_parts(parts), m_startTimer(this)
{
    m_startTimer.setObjectName(QStringLiteral("TimerStart"));
    // Goes through setTiming so the timer's interval always equals m_timing.startDelayMs, which is
    // 500 ms by default.
    setTiming({});
    connect(&m_startTimer, &QTimer::timeout, this, &TMainController::TimerStartTimer);
}

void TMainController::setTiming(const Timing &timing)
{
    m_timing = timing;
    m_startTimer.setInterval(timing.startDelayMs);
}

void TMainController::FormCreate(const QStringList &parameters)
{
    // Every start-up field is reset first, so the values set below come only from this call's
    // settings and command line.
    m_state.Startup.StartMinimized = false;
    m_state.Startup.CmdConnect = false;
    m_state.Startup.CmdUser.clear();
    m_state.Startup.CmdPassword.clear();
    m_state.Startup.CmdServerEntry.clear();
    m_state.Startup.StartMode = 0;
    m_state.Startup.Closing = false;
    m_state.Startup.AutoLoginDone = false;
    m_state.Startup.FirstShowDone = false;

    // ProgramName is set before the log opens because the log file name is DataFolder() followed
    // directly by ProgramName() and ".log".
    ProgramName() = paths::programBaseName();

    LoadSettings(m_settings, m_servers);
    OpenLogFile(DataFolder() + ProgramName() + QStringLiteral(".log"));
    // Notes from AddStartupNote are written in the order they were added, then cleared so a second
    // FormCreate does not write them again.
    for (const QString &note : std::as_const(m_startupNotes))
        WriteLog(note);
    m_startupNotes.clear();

    const CommandLine cmd = ParseCommandLine(parameters);
    m_state.Startup.StartMinimized = cmd.StartMinimized;
    m_state.Startup.CmdConnect = cmd.CmdConnect;
    m_state.Startup.CmdUser = cmd.CmdUser;
    m_state.Startup.CmdPassword = cmd.CmdPassword;
    m_state.Startup.CmdServerEntry = cmd.CmdServerEntry;
    m_state.Startup.StartMode = cmd.StartMode;

    CurrentServiceName() = m_settings.ServiceName;

    // A non-empty command-line user or password takes priority; an empty one falls back to the
    // saved login, so the command line cannot force an empty password.
    m_state.Connection.CurrentUser =
        m_state.Startup.CmdUser.isEmpty() ? m_settings.login_username : m_state.Startup.CmdUser;
    m_state.Connection.CurrentPassword =
        m_state.Startup.CmdPassword.isEmpty() ? m_settings.login_password : m_state.Startup.CmdPassword;
    // Proxy credentials always come from the settings, because the command line carries none.
    m_state.Connection.CurrentProxyUser = m_settings.proxy_username;
    m_state.Connection.CurrentProxyPassword = m_settings.proxy_password;

    // FillServerList runs only after LoadSettings, since the server box is filled from the
    // settings and server list read above.
    m_parts.portal.FillServerList();
    m_state.Status.LastPushedVpnState = 0;
    ApplyBrowserKeys();
}

void TMainController::ApplyBrowserKeys()
{
    const ProfileFile file(paths::configFolder() + QStringLiteral("/deployment.ini"));
    for (const char *key : {"GOOGLE_API_KEY", "GOOGLE_DEFAULT_CLIENT_ID", "GOOGLE_DEFAULT_CLIENT_SECRET"}) {
        const QString value = file.readString(QStringLiteral("Browser"), QLatin1String(key)).trimmed();
        // A value that is empty after trimming leaves that environment variable as it was, whether
        // or not it was set before.
        if (!value.isEmpty())
            qputenv(key, value.toUtf8());
    }
}

void TMainController::FormShow()
{
    // Disabled until the start-up work of TimerStartTimer has run; a later showing leaves it as it is.
    if (!m_startTimerDone)
        m_window.frame.SetMainWindowEnabled(false);
    // Not guarded by FirstShowDone, so with StartMinimized every showing closes the splash and
    // minimizes the window.
    if (m_state.Startup.StartMinimized) {
        m_window.frame.CloseSplash();
        m_window.frame.MinimizeMainWindow();
    }
    // Only the first showing sets the tray to NotConnected, starts the start timer and starts the
    // connection state machine; FirstShowDone is set before the state machine starts.
    if (!m_state.Startup.FirstShowDone) {
        m_window.tray.SetTrayPicture(traypicture::NotConnected);
        m_state.Status.TrayIconShown = traypicture::NotConnected;
        m_startTimer.start();
        m_state.Startup.FirstShowDone = true;
        m_parts.connection.StartStateMachine();
    }
    // Checked on every showing, so the missing-adapter error appears again each time the window is
    // shown.
    if (m_parts.vpnAdapter.FindVpnAdapter().isEmpty()) {
        m_window.messages.ShowError(QStringLiteral(
            "No VPN Network Adapter was found on your computer. Typically there should be a Network Adapter "
            "called \"TUN/TAP virtual network driver (/dev/net/tun)\" showing in your Networksettings. "
            "Please reinstall this "
            "software!"));
    }
}

void TMainController::TimerStartTimer()
{
    // Stopped first so the timer fires only once, whether or not it is single-shot.
    m_startTimer.stop();
    // Ignores a repeated timeout and a timeout that arrives after FormCloseQuery has set Closing.
    if (m_startTimerDone || m_state.Startup.Closing)
        return;
    // Marked done before StartServiceLink runs, so any re-entry while the link starts returns at
    // once.
    m_startTimerDone = true;
    m_parts.connection.StartServiceLink();
    if (m_state.Startup.Closing) // the service link found no service and closed the program
        return;
    m_parts.portal.SelectServerEntry();
    // When starting minimized the splash was already closed in FormShow.
    if (!m_state.Startup.StartMinimized)
        m_window.frame.CloseSplash();
    // Enables the window that FormShow disabled; the VCOM ports are created only after the server
    // entry is selected.
    m_window.frame.SetMainWindowEnabled(true);
    m_parts.vcom.CreateVcomPorts();
}

void TMainController::Beende1Click()
{
    // Unlike Exit1Click, this deletes the VCOM ports before closing; FormCloseQuery deletes them
    // again either way.
    m_parts.vcom.DeleteVcomPorts();
    m_window.frame.CloseMainWindow();
}

void TMainController::Exit1Click()
{
    m_window.frame.CloseMainWindow();
}

void TMainController::Quarvo1Click()
{
    // Takes a snapshot of the six VCOM values before the dialog, so a change can be detected after
    // the dialog closes.
    const QString port1 = m_settings.VCOM1_port, name1 = m_settings.VCOM1_name;
    const QString port2 = m_settings.VCOM2_port, name2 = m_settings.VCOM2_name;
    const bool inactive1 = m_settings.VCOM1_inactive, inactive2 = m_settings.VCOM2_inactive;
    // A dialog that returns false leaves everything unchanged.
    if (!m_window.opener.ShowSettingsDialog())
        return;
    // The proxy authentication retry counter restarts at zero, because the dialog may have changed
    // the proxy credentials.
    m_state.Portal.ProxyAuthRetries = 0;
    m_parts.portal.FillServerList();
    m_parts.portal.SelectServerEntry();
    // Any one of the six values differing counts as a change; for example, flipping only
    // VCOM2_inactive rebuilds the ports.
    const bool vcomChanged = port1 != m_settings.VCOM1_port || name1 != m_settings.VCOM1_name ||
                             inactive1 != m_settings.VCOM1_inactive || port2 != m_settings.VCOM2_port ||
                             name2 != m_settings.VCOM2_name || inactive2 != m_settings.VCOM2_inactive;
    if (vcomChanged) {
        m_parts.vcom.SetVcomParameters(m_settings.VCOM1_port, m_settings.VCOM1_name, m_settings.VCOM2_port,
                                       m_settings.VCOM2_name);
        m_parts.vcom.CreateVcomPorts();
    }
}

void TMainController::Cbx_ServerlistChange()
{
    // The chosen name is stored, applied and saved before the start page loads, so the saved
    // settings already hold the new server.
    m_settings.lastSelectedServer = m_window.serverBox.ServerBoxText();
    m_parts.portal.ApplyServerEntry();
    SaveSettings(m_settings, m_servers);
    m_parts.portal.LoadStartPage();
}

void TMainController::Info1Click()
{
    m_window.opener.ShowInfoWindow();
}
void TMainController::Networkinformation1Click()
{
    m_window.opener.ShowNetworkInfoWindow();
}
void TMainController::SpdBtn_VCOMLanClick()
{
    m_window.opener.ShowVcomWindow();
}
void TMainController::SpdBtn_ConfigureUnitClick()
{
    m_window.opener.ShowDeviceConfigWindow();
}

bool TMainController::KeyPressed(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    switch (ClassifyShortcut(key, modifiers, autoRepeat)) {
    case ShortcutAction::None:
        return false;
    case ShortcutAction::ServiceLinkDebug:
        m_window.opener.ShowServiceLinkDebugWindow();
        return true;
    // The key is consumed without any action.
    case ShortcutAction::Swallow:
        return true;
    case ShortcutAction::ReloadPage:
        m_window.browser.ReloadPage();
        return true;
    }
    // Reached only for a value outside the listed actions.
    return false;
}

bool TMainController::FormCloseQuery()
{
    // After one full run, any later close request passes straight through.
    if (m_closeAllowed)
        return true;
    // A close request made during this sequence's nested waits is refused and changes nothing.
    if (m_closeRunning)
        return false;
    m_closeRunning = true;
    // Closing is set first; TimerStartTimer and the status bar's drawing check it and stop.
    m_state.Startup.Closing = true;

    // The ports are disconnected before they are deleted.
    m_parts.vcom.DisconnectVcomPorts();
    m_parts.vcom.DeleteVcomPorts();
    m_window.frame.SetBusyCursor(true);
    // Polling, the state machine and the progress window are stopped before the routes and the
    // tunnel are taken down.
    m_parts.routes.StopRoutePolling();
    m_parts.connection.StopStateMachine();
    m_parts.status.StopStatusPolling();
    m_window.progress.HideProgress();

    m_parts.routes.DeleteMachineRoutes();
    m_parts.serviceLink.StopTunnel();
    // Pauses for tunnelStopPauseMs (1000 ms by default) while events keep flowing.
    WaitMilliseconds(m_timing.tunnelStopPauseMs);

    // Logout runs only for server version "2" with a logged-in portal.
    if (m_settings.ServerVersion == QLatin1String("2") && m_state.Portal.PortalLoggedIn) {
        m_state.Link.CancelRequested = true;
        m_parts.portal.LoadLogoutPage();
        m_parts.connection.StartTimeout(); // clears TimedOut
        // Timerout ends it; the limit is a safety net.
        const int limit = m_parts.connection.TimeoutMs() + m_timing.logoutMarginMs;
        // The loader marks the page as loading before the view has started; either counts as loading.
        WaitUntil(
            [this] {
                return (!m_state.Portal.PageLoading && !m_window.browser.IsLoading()) ||
                       m_state.Connection.TimedOut;
            },
            limit);
        // The timeout is stopped whichever condition ended the wait.
        m_parts.connection.StopTimeout();
    }

    // The log closes last, so every step above can still write to it.
    CloseLogFile();
    m_closeAllowed = true;
    m_closeRunning = false;
    m_window.frame.SetBusyCursor(false);
    return true;
}

} // namespace quarvo::client
