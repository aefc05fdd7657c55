#include "client/app/maincontroller.h"

#include "client/connection/waits.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "shared/diaglog.h"

namespace quarvo::client {

TMainController::TMainController(MainState &state, tGlobal &settings, IMainWindow &window,
                                 IClientParts &parts, TMainTimers &timers, QObject *parent)
    : QObject(parent), m_state(state), m_settings(settings), m_window(window), m_parts(parts),
      m_timers(timers)
{
    connect(&m_timers.TimerStart, &QTimer::timeout, this, &TMainController::TimerStartTimer);
    connect(&m_timers.Timerout, &QTimer::timeout, this, &TMainController::TimeroutTimer);
}

void TMainController::FormCreate(const QStringList &parameters)
{
    m_state.StartMinimized = false;
    m_state.CmdConnect = false;
    m_state.CmdUser.clear();
    m_state.CmdPassword.clear();
    m_state.CmdServerEntry.clear();
    m_state.StartMode = 0;
    m_state.Closing = false;
    m_state.AutoLoginDone = false;
    m_state.FirstShowDone = false;

    ProgramName() = paths::programBaseName();

    LoadSettings();
    OpenLogFile(DataFolder() + ProgramName() + QStringLiteral(".log"));
    for (const QString &note : std::as_const(m_startupNotes))
        WriteLog(note);
    m_startupNotes.clear();

    const CommandLine cmd = ParseCommandLine(parameters);
    m_state.StartMinimized = cmd.StartMinimized;
    m_state.CmdConnect = cmd.CmdConnect;
    m_state.CmdUser = cmd.CmdUser;
    m_state.CmdPassword = cmd.CmdPassword;
    m_state.CmdServerEntry = cmd.CmdServerEntry;
    m_state.StartMode = cmd.StartMode;

    CurrentServiceName() = m_settings.ServiceName;

    m_state.CurrentUser = m_state.CmdUser.isEmpty() ? m_settings.login_username : m_state.CmdUser;
    m_state.CurrentPassword = m_state.CmdPassword.isEmpty() ? m_settings.login_password : m_state.CmdPassword;
    m_state.CurrentProxyUser = m_settings.proxy_username;
    m_state.CurrentProxyPassword = m_settings.proxy_password;

    m_parts.FillServerList();
    m_state.LastPushedVpnState = 0;
    ApplyBrowserKeys();
}

void TMainController::ApplyBrowserKeys()
{
    const ProfileFile file(paths::configFolder() + QStringLiteral("/deployment.ini"));
    for (const char *key : {"GOOGLE_API_KEY", "GOOGLE_DEFAULT_CLIENT_ID", "GOOGLE_DEFAULT_CLIENT_SECRET"}) {
        const QString value = file.readString(QStringLiteral("Browser"), QLatin1String(key)).trimmed();
        if (!value.isEmpty())
            qputenv(key, value.toUtf8());
    }
}

void TMainController::FormShow()
{
    // Disabled until the start-up work of TimerStartTimer has run; a later showing leaves it as it is.
    if (!m_startTimerDone)
        m_window.SetMainWindowEnabled(false);
    if (m_state.StartMinimized) {
        m_window.CloseSplash();
        m_window.MinimizeMainWindow();
    }
    if (!m_state.FirstShowDone) {
        m_window.SetTrayPicture(traypicture::NotConnected);
        m_state.TrayIconShown = traypicture::NotConnected;
        m_timers.TimerStart.start();
        m_state.FirstShowDone = true;
        m_timers.TimerConnectStateMachine.start();
    }
    if (m_parts.FindVpnAdapter().isEmpty()) {
        m_window.ShowError(QStringLiteral(
            "No VPN Network Adapter was found on your computer. Typically there should be a Network Adapter "
            "called \"TAP-Windows Adapter V9\" showing in your Networksettings. Please reinstall this "
            "software!"));
    }
}

void TMainController::TimerStartTimer()
{
    m_timers.TimerStart.stop();
    if (m_startTimerDone || m_state.Closing)
        return;
    m_startTimerDone = true;
    m_parts.StartServiceLink();
    if (m_state.Closing) // the service link found no service and closed the program
        return;
    m_parts.SelectServerEntry();
    if (!m_state.StartMinimized)
        m_window.CloseSplash();
    m_window.SetMainWindowEnabled(true);
    m_parts.CreateVcomPorts();
}

void TMainController::TimeroutTimer()
{
    m_state.TimedOut = true;
    m_timers.Timerout.stop();
}

void TMainController::Beende1Click()
{
    m_parts.DeleteVcomPorts();
    m_window.CloseMainWindow();
}

void TMainController::Exit1Click()
{
    m_window.CloseMainWindow();
}

void TMainController::Quarvo1Click()
{
    const QString port1 = m_settings.VCOM1_port, name1 = m_settings.VCOM1_name;
    const QString port2 = m_settings.VCOM2_port, name2 = m_settings.VCOM2_name;
    const bool inactive1 = m_settings.VCOM1_inactive, inactive2 = m_settings.VCOM2_inactive;
    if (!m_window.ShowSettingsDialog())
        return;
    m_state.ProxyAuthRetries = 0;
    m_parts.FillServerList();
    m_parts.SelectServerEntry();
    const bool vcomChanged = port1 != m_settings.VCOM1_port || name1 != m_settings.VCOM1_name ||
                             inactive1 != m_settings.VCOM1_inactive || port2 != m_settings.VCOM2_port ||
                             name2 != m_settings.VCOM2_name || inactive2 != m_settings.VCOM2_inactive;
    if (vcomChanged) {
        m_parts.SetVcomParameters(m_settings.VCOM1_port, m_settings.VCOM1_name, m_settings.VCOM2_port,
                                  m_settings.VCOM2_name);
        m_parts.CreateVcomPorts();
    }
}

void TMainController::Cbx_ServerlistChange()
{
    m_settings.lastSelectedServer = m_window.ServerBoxText();
    m_parts.ApplyServerEntry();
    SaveSettings();
    m_parts.LoadStartPage();
}

void TMainController::Info1Click()
{
    m_window.ShowInfoWindow();
}
void TMainController::Networkinformation1Click()
{
    m_window.ShowNetworkInfoWindow();
}
void TMainController::SpdBtn_VCOMLanClick()
{
    m_window.ShowVcomWindow();
}
void TMainController::SpdBtn_ConfigureUnitClick()
{
    m_window.ShowDeviceConfigWindow();
}

bool TMainController::KeyPressed(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    switch (ClassifyShortcut(key, modifiers, autoRepeat)) {
    case ShortcutAction::None:
        return false;
    case ShortcutAction::ServiceLinkDebug:
        m_window.ShowServiceLinkDebugWindow();
        return true;
    case ShortcutAction::Swallow:
        return true;
    case ShortcutAction::ReloadPage:
        m_window.ReloadPage();
        return true;
    }
    return false;
}

bool TMainController::FormCloseQuery()
{
    if (m_closeAllowed)
        return true;
    if (m_closeRunning)
        return false;
    m_closeRunning = true;
    m_state.Closing = true;

    m_parts.DisconnectVcomPorts();
    m_parts.DeleteVcomPorts();
    m_window.SetBusyCursor(true);
    m_timers.Timerqvo.stop();
    m_timers.TimerConnectStateMachine.stop();
    m_timers.TimerStatus.stop();
    m_window.HideProgress();

    m_parts.DeleteMachineRoutes();
    m_parts.StopTunnel();
    WaitMilliseconds(1000);

    if (m_settings.ServerVersion == QLatin1String("2") && m_state.PortalLoggedIn) {
        m_state.Link.CancelRequested = true;
        m_parts.LoadLogoutPage();
        m_state.TimedOut = false;
        m_timers.Timerout.start();
        const int limit = m_timers.Timerout.interval() + 1000; // Timerout ends it; the limit is a safety net
        // The loader marks the page as loading before the view has started; either counts as loading.
        WaitUntil([this] { return (!m_state.PageLoading && !m_window.IsLoading()) || m_state.TimedOut; },
                  limit);
        m_timers.Timerout.stop();
    }

    CloseLogFile();
    m_closeAllowed = true;
    m_closeRunning = false;
    m_window.SetBusyCursor(false);
    return true;
}

} // namespace quarvo::client
