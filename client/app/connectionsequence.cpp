/*
 * Runs the client's VPN connect and disconnect in two forms over the shared MainState. In version
 * 1, a periodic state-machine tick reads request flags and calls ConnectV1 to bring the tunnel up
 * or down. Bringing it up means checking ports, starting the tunnel through the service link,
 * sending the client information and waiting for the portal's login pages. In version 2, a button
 * or a single-shot timer calls ConnectV2, which does the same up to the client information and can
 * be cancelled midway through m_v2Cancel. m_connectRunning keeps both forms to one connect at a
 * time. The waits run the event loop, so disconnects and page-load signals are handled while a
 * connect is still running.
 */
#include "client/app/connectionsequence.h"

#include "client/connection/servicemanager.h"
#include "client/core/clientpaths.h"
#include "client/core/textcodec.h"
#include "client/core/ticks.h"
#include "client/core/waits.h"
#include "shared/diaglog.h"
#include "shared/osinfo.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace quarvo::client {

namespace {
const QString CrLf = QStringLiteral("\r\n");

// The tunnel's address once the tunnel is up. The status monitor takes it from OpenVPN's ASSIGN_IP state,
// but OpenVPN reports ASSIGN_IP and CONNECTED in one burst, so its one-second look at the last state line
// often sees only the connected one, which names the address as well.
void TakeTunnelAddress(MainState &state)
{
    QString &ip = state.Connection.VpnIp;
    const QString &line = state.Link.LastStateLine;
    // An address already taken is kept, and nothing is read until the last state line reports a
    // successful connect.
    if (IsIPv4Address(ip) || !line.contains(QLatin1String(",CONNECTED,SUCCESS,")))
        return;
    const qsizetype start = line.indexOf(QLatin1String(">STATE:"));
    // For a line such as ">STATE:t,CONNECTED,SUCCESS,a,…", splitting from ">STATE:" on commas
    // gives field 3 = a. A line with fewer fields gives an empty text, which fails the IPv4 check.
    // Without ">STATE:", the whole line is split.
    const QString field = line.mid(start < 0 ? 0 : start).split(QLatin1Char(',')).value(3).trimmed();
    if (IsIPv4Address(field))
        ip = field;
}

// Pages that show the device list after a successful login. A main-frame URL containing either one
// counts.
const QLatin1String DeviceListPages[] = {
    QLatin1String("http://10.0.1.1/portal/index.php?option=com_kelvaj&view=devices"),
    QLatin1String("http://10.0.1.1/index.php?option=com_kelvaj&view=devices")};
} // namespace

TConnectionSequence::TConnectionSequence(MainState &state, tGlobal &settings, const Window &window,
                                         const Parts &parts, QObject *parent)
    : QObject(parent), m_state(state), m_settings(settings), m_window(window), m_parts(parts),
      m_stateMachine(this), m_connectV2(this), m_disconnectV2(this), m_timeout(this)
{
    // Installs the default service check, so serviceRunning can be called from the start.
    setQuestions({});
    m_stateMachine.setObjectName(QStringLiteral("TimerConnectStateMachine"));
    m_connectV2.setObjectName(QStringLiteral("TimerConnect2VPN_V2"));
    m_disconnectV2.setObjectName(QStringLiteral("TimerDisConnect2VPN_V2"));
    m_timeout.setObjectName(QStringLiteral("Timerout"));
    m_connectV2.setSingleShot(true);
    m_disconnectV2.setSingleShot(true);
    m_timeout.setInterval(3000); // the login waits change it; later waits keep the last one's
    // Gives the three tick timers their default Timing intervals. Timerout is not part of Timing.
    setTiming({});
    AlignToWholeSeconds(m_stateMachine); // the periodic ticks wake the program together
    connect(&m_stateMachine, &QTimer::timeout, this, &TConnectionSequence::TimerConnectStateMachineTimer);
    connect(&m_connectV2, &QTimer::timeout, this, &TConnectionSequence::TimerConnect2VPN_V2Timer);
    connect(&m_disconnectV2, &QTimer::timeout, this, &TConnectionSequence::TimerDisConnect2VPN_V2Timer);
    // Marks the connection as timed out and stops, so each start fires once. The waits read
    // TimedOut rather than the signal.
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        m_state.Connection.TimedOut = true;
        m_timeout.stop();
    });
}

void TConnectionSequence::setTiming(const Timing &timing)
{
    m_timing = timing;
    m_stateMachine.setInterval(timing.stateMachineMs);
    m_connectV2.setInterval(timing.connectV2DelayMs);
    m_disconnectV2.setInterval(timing.disconnectV2DelayMs);
}

// Only stops the timers. A state-machine tick that is already running starts its timer again
// unless Startup.Closing is set.
void TConnectionSequence::StopTimers()
{
    for (QTimer *timer : {&m_stateMachine, &m_connectV2, &m_disconnectV2, &m_timeout})
        timer->stop();
}

// Clears TimedOut before starting, so a flag left by an earlier wait cannot end the new one. The
// interval is whatever the last login wait set, or 3000.
void TConnectionSequence::StartTimeout()
{
    m_state.Connection.TimedOut = false;
    m_timeout.start();
}

// An empty serviceRunning is replaced by a check of settings.ServiceName through the service
// manager, with an empty machine name.
void TConnectionSequence::setQuestions(Questions questions)
{
    m_questions = std::move(questions);
    if (!m_questions.serviceRunning) {
        m_questions.serviceRunning = [this] {
            return servicemanager::ServiceIsRunning(QString(), m_settings.ServiceName);
        };
    }
}

// Writes to the log through WriteLog and also emits logged for any listener.
void TConnectionSequence::log(const QString &text)
{
    WriteLog(text);
    Q_EMIT logged(text);
}

QString TConnectionSequence::applicationName() const
{
    return m_settings.ApplicationName;
}

// A substring match, so a URL with further parameters after a listed address still counts.
bool TConnectionSequence::IsDeviceListPage(const QString &url)
{
    for (const QLatin1String &page : DeviceListPages) {
        if (url.contains(page))
            return true;
    }
    return false;
}

void TConnectionSequence::StartServiceLink()
{
    m_parts.routes.StopRoutePolling();
    m_state.Routes.MachineRoutesAdded = false;
    m_state.Routes.VcomActive = false;
    m_state.Routes.RoutesReplaced = false;
    m_state.Portal.LoadErrorCount = 0;

    m_window.progress.SetInformationText(QStringLiteral("The ") + applicationName() +
                                         QStringLiteral(" Service is starting..."));
    // Lets the progress text be painted before the reachability check blocks.
    QCoreApplication::processEvents();

    if (!m_settings.dont_portcheck) {
        int index = 0;
        // On success, CheckReachability leaves the reachable port's index in index, and only then
        // does settings.port take it.
        if (m_parts.reachability.CheckReachability(index))
            m_settings.port = index;
    }

    m_window.progress.SetInformationText(QString());
    m_parts.status.StartStatusPolling();

    // The service is asked for only after status polling has started, so the status monitor runs
    // even when the link cannot be made.
    if (m_questions.serviceRunning()) {
        m_parts.serviceLink.ConnectService();
    } else {
        m_window.messages.ShowError(QStringLiteral("The ") + applicationName() +
                                    QStringLiteral(" service ist not running.") + CrLf +
                                    QStringLiteral("Please restart that service or reboot your computer!"));
        // Nothing of the rest can work without the service: the program ends here.
        m_window.frame.CloseMainWindow();
        return;
    }

    m_parts.serviceLink.SendStop();
    m_parts.vcom.SetVcomParameters(m_settings.VCOM1_port, m_settings.VCOM1_name, m_settings.VCOM2_port,
                                   m_settings.VCOM2_name);
    if (m_settings.OverrideIEProxy)
        m_parts.reachability.OverrideSystemProxyDetection();
}

// Emits serviceLinkResetting before anything stops. It re-enables the browser sheet that a
// version-1 connect disabled, then disconnects the service and connects it again only if the
// service still runs.
void TConnectionSequence::ResetServiceLink()
{
    Q_EMIT serviceLinkResetting();
    m_parts.status.StopStatusPolling();
    m_parts.routes.StopRoutePolling();
    m_state.Routes.MachineRoutesAdded = false;
    m_state.Routes.VcomActive = false;
    m_state.Portal.LoadErrorCount = 0;

    m_window.progress.HideProgress();
    m_window.browser.SetBrowserSheetEnabled(true);
    m_state.Routes.RoutesReplaced = false;
    m_window.browser.ActivateBrowserSheet();

    m_window.progress.SetInformationText(QStringLiteral("The ") + applicationName() +
                                         QStringLiteral(" Service is reseting..."));
    QCoreApplication::processEvents();

    m_parts.serviceLink.DisconnectService();
    if (m_questions.serviceRunning())
        m_parts.serviceLink.ConnectService();

    // When the program is closing, status polling stays stopped.
    if (!m_state.Startup.Closing)
        m_parts.status.StartStatusPolling();
}

void TConnectionSequence::TimerConnectStateMachineTimer()
{
    // Stopped first, because ConnectV1's waits run the event loop and would otherwise let this
    // slot start again inside itself. It is started again at the end.
    m_stateMachine.stop();
    PortalState &portal = m_state.Portal;
    ConnectionState &c = m_state.Connection;

    if (portal.ReloadRequested) {
        // Each page request is a one-shot flag: it is cleared before acting, so the page loads
        // once per request.
        portal.ReloadRequested = false;
        m_window.browser.ReloadPage();
    }
    if (portal.LogoutPageRequested) {
        portal.LogoutPageRequested = false;
        m_parts.portal.LoadLogoutPage();
    }
    if (portal.ErrorPageRequested) {
        portal.ErrorPageRequested = false;
        m_parts.portal.LoadErrorPage();
    }
    if (portal.ProxyErrorPageRequested) {
        portal.ProxyErrorPageRequested = false;
        m_parts.portal.LoadProxyErrorPage();
    }

    // A version-2 connect in its waits owns the tunnel: the version-1 request waits for the next tick.
    if (c.ConnectRequested && !c.V1Connected && !m_connectRunning) {
        if (!m_state.Startup.StartMinimized)
            m_window.progress.ShowProgress();
        m_window.browser.SetBrowserSheetEnabled(false);
        c.ConnectInProgress = true;
        if (ConnectV1()) {
            c.V1Connected = true;
        } else {
            m_parts.routes.StopRoutePolling();
            m_parts.routes.DeleteMachineRoutes();
            m_parts.serviceLink.StopTunnel();
            WaitMilliseconds(m_timing.disconnectPauseMs);
            m_window.progress.HideProgress();
            c.V1Connected = false;
            m_parts.portal.LoadStartPage();
        }
        // A logout or an interruption while the connect ran keeps the request cleared: the next step
        // then takes the tunnel down again.
        c.ConnectRequested = c.ConnectRequested && c.V1Connected;
        c.ConnectInProgress = false;
    }
    // Teardown after a logout: V1Connected is cleared first, and ConnectV1, with ConnectRequested
    // false, takes its disconnect branch. Example: Btn_logoutClick clears the request, and on the
    // next tick this branch stops the tunnel and loads the start page.
    if (!c.ConnectRequested && c.V1Connected) {
        c.V1Connected = false;
        ConnectV1();
    }

    if (!m_state.Startup.Closing)
        m_stateMachine.start();
}

bool TConnectionSequence::checkPorts(const QString &area)
{
    // When port checking is switched off, the connect goes ahead without checking and
    // settings.port is left unchanged.
    if (m_settings.dont_portcheck)
        return true;
    int index = 0;
    if (!m_parts.reachability.CheckReachability(index))
        return false;
    m_settings.port = index;
    // The index is clamped only for the log line. settings.port keeps the index as returned.
    const int shown = (index >= 0 && index < int(VpnPorts.size())) ? index : 0;
    log(area + QStringLiteral(": [CheckPorts], Port success = ") + VpnPorts[size_t(shown)]);
    return true;
}

void TConnectionSequence::showTrayConnecting()
{
    m_window.tray.SetTrayPicture(traypicture::Connecting);
    // Recorded as shown, so the status monitor puts the picture the state calls for back afterwards.
    m_state.Status.TrayIconShown = traypicture::Connecting;
}

// Always returns false, so a connect can return its result directly. NotStarted means the service
// link could not start the tunnel at all. Otherwise the link's last OvpnEvent chooses the message.
// Credential and certificate failures send the user back to the browser sheet. Connection errors,
// timeouts and proxy failures reset the service link.
bool TConnectionSequence::tunnelFailed(TunnelResult result)
{
    ConnectionState &c = m_state.Connection;
    if (result == TunnelResult::NotStarted) {
        m_window.messages.ShowError(QStringLiteral("Failed to connect to the local service ") +
                                    applicationName() + QStringLiteral(".") + CrLf +
                                    QStringLiteral("Please restart that service or reboot your computer!"));
        return false;
    }
    switch (m_state.Link.OvpnEvent) {
    case OvpnEventCode::AuthFailed:
        m_window.messages.ShowError(
            QStringLiteral("The Authentification failed.\r\nPlease make sure you have "
                           "the right username and password."));
        c.PhaseText.clear();
        m_window.browser.ActivateBrowserSheet();
        break;
    case OvpnEventCode::TlsError:
        m_window.messages.ShowError(QStringLiteral("The TLS negotation failed.\r\nPlease make sure you have "
                                                   "the right certificate and a valid certificate time."));
        c.PhaseText.clear();
        m_window.browser.ActivateBrowserSheet();
        break;
    case OvpnEventCode::ConnectedWithError:
        // What the user can check here: the tunnel device, IPv4 on it, and the service.
        m_window.messages.ShowError(
            QStringLiteral("An connection error occured. Please check the following settings:\r\n"
                           "- make sure the VPN device (TUN/TAP, /dev/net/tun) of ") +
            ProgramName() + QStringLiteral(" is available") + CrLf +
            QStringLiteral("- make sure the IPv4 protocol is activated for the VPN device of ") +
            ProgramName() + CrLf + QStringLiteral("- make sure the service ") + m_settings.ServiceName +
            QStringLiteral(" is running"));
        ResetServiceLink();
        break;
    case OvpnEventCode::TimedOut:
        m_window.messages.ShowError(QStringLiteral("The connection to the ") + applicationName() +
                                    QStringLiteral(" could not be established in the expected time.") + CrLf +
                                    QStringLiteral("Please try again later!"));
        ResetServiceLink();
        break;
    case OvpnEventCode::StartupError:
        m_window.messages.ShowError(
            QStringLiteral("The HTTP Proxy Authentification failed.\r\nPlease make sure "
                           "you have the right username and password."));
        ResetServiceLink();
        break;
    // Any other event shows no message, but the connect still fails.
    default:
        break; // cancelled, or nothing to say
    }
    return false;
}

// Extra line for a failed SetInfo code, for example -2 gives the user-not-found text. Unknown
// codes give an empty detail, so the message ends after its first part.
QString TConnectionSequence::setInfoDetail(int code) const
{
    switch (code) {
    case -255:
        return QStringLiteral(
            "The vpn connection to the server is not established. Please check your firewall "
            "settings on your computer and your internet connection.");
    case -2:
        return QStringLiteral("Your username is not found in that account.");
    case -1:
        return QStringLiteral(
            "The IP-address of your vpn connection is not equal to the stored VPN-IP-addres "
            "in your account.");
    default:
        return QString();
    }
}

// Restarts Timerout with limitMs and loops until done() holds, Timerout fires, or a guard of
// limitMs + 1000 passes. Each pass waits up to loginPollMs, woken early by Timerout or by
// pageLoadingChanged. The interval stays at limitMs afterwards. Returns true only when done()
// holds and the wait did not time out.
bool TConnectionSequence::waitLoginUntil(const std::function<bool()> &done, int limitMs, bool retryErrorPage)
{
    ConnectionState &c = m_state.Connection;
    m_timeout.stop();
    m_timeout.setInterval(limitMs);
    c.TimedOut = false;
    m_timeout.start();
    // Timerout's handler ends the wait; the guard only ends it should that handler never run.
    QElapsedTimer guard;
    guard.start();
    while (!done() && !c.TimedOut && guard.elapsed() < limitMs + 1000) {
        // The engine's error page is known by the failed load, not by an address: the page keeps the
        // address that failed.
        if (retryErrorPage && m_state.Portal.EngineErrorPage) {
            // A retry first stops a load that is still running. A later pass, once nothing loads,
            // requests the auto-login page again.
            if (pageLoading()) {
                m_window.browser.StopLoading();
            } else {
                log(QStringLiteral("CONNECT: [LoginRetry], Url = ") +
                    m_window.browser.MainFrameUrl().toString());
                // The flag is cleared so the same failed load is retried once. Only a new failure
                // sets it again.
                m_state.Portal.EngineErrorPage = false; // until the new load fails as well
                m_parts.portal.LoadAutoLoginPage();
            }
        }
        WaitUntil([&] { return done() || c.TimedOut; }, m_timing.loginPollMs,
                  {{&m_timeout, &QTimer::timeout}, {this, &TConnectionSequence::pageLoadingChanged}});
    }
    return !c.TimedOut && done();
}

bool TConnectionSequence::pageLoading() const
{
    // The page loader marks a load before the view has started it; either counts.
    return m_state.Portal.PageLoading || m_window.browser.IsLoading();
}

// Returns nullopt when the port check fails or the caller's cancel flag is set, and the callers
// then fail without a tunnel message. Otherwise it returns the service link's tunnel result.
std::optional<TunnelResult> TConnectionSequence::checkPortsAndStartTunnel(const QString &area,
                                                                          const bool *cancelled)
{
    ConnectionState &c = m_state.Connection;
    log(area + QStringLiteral(": [Start], Account = ") + c.CurrentUser);
    c.PhaseText = QStringLiteral("Checking ports...");
    // The old state line is cleared so that TakeTunnelAddress reads only this tunnel's report.
    m_state.Link.LastStateLine.clear();
    c.StateDetail.clear();
    UpdateProgressText();

    if (!checkPorts(area) || (cancelled && *cancelled)) {
        c.PhaseText.clear();
        m_window.browser.ActivateBrowserSheet();
        return std::nullopt;
    }

    c.PhaseText = QStringLiteral("Connecting... ");
    showTrayConnecting();
    log(area + QStringLiteral(": [StartVPN], Before Connect"));
    // Emitted just before the tunnel starts, so listeners record the network state as it was
    // before the tunnel.
    emit tunnelStarting();
    return m_parts.serviceLink.StartTunnel(c.CurrentUser, c.CurrentPassword, c.CurrentProxyUser,
                                           c.CurrentProxyPassword);
}

// Has two roles. With ConnectRequested cleared, it takes the tunnel down and returns true.
// Otherwise it connects and returns whether the whole login succeeded.
bool TConnectionSequence::ConnectV1()
{
    ConnectionState &c = m_state.Connection;
    if (!c.ConnectRequested) {
        m_parts.routes.StopRoutePolling();
        m_parts.routes.DeleteMachineRoutes();
        m_parts.serviceLink.StopTunnel();
        WaitMilliseconds(m_timing.disconnectPauseMs);
        m_parts.portal.LoadStartPage();
        return true;
    }
    if (c.CurrentUser.isEmpty() || c.CurrentPassword.isEmpty()) {
        m_window.messages.ShowError(QStringLiteral(
            "You checked the option to start automatically after programstart, but you have not "
            "specified a user and/or password.\r\nPlease type in a valid username and password."));
        return false;
    }
    // A version-2 connect in progress blocks this one, and the state machine retries on a later
    // tick.
    if (m_connectRunning)
        return false;
    m_connectRunning = true;
    // A lambda, so every early return passes through the reset of m_connectRunning below.
    const bool ok = [&] {
        const std::optional<TunnelResult> started =
            checkPortsAndStartTunnel(QStringLiteral("CONNECT"), nullptr);
        if (!started)
            return false;
        if (*started != TunnelResult::Up)
            return tunnelFailed(*started);

        TakeTunnelAddress(m_state);
        log(QStringLiteral("CONNECT: [ConnectedVPN], Connection established, IP: ") + c.VpnIp);
        // SetInfo code 1 means success. Any other code ends the connect with setInfoDetail's
        // explanation.
        const int s = m_parts.portalInfo.SetInfo(c.CurrentUser, OsDescription(), VersionCaption).code;
        log(QStringLiteral("CONNECT: [SetInfoPortal], Result = ") + QString::number(s));
        if (s != 1) {
            m_window.messages.ShowError(ProgramName() +
                                        QStringLiteral(" could not send the client information to "
                                                       "the ") +
                                        applicationName() + QStringLiteral(" server.") + CrLf +
                                        setInfoDetail(s));
            return false;
        }
        if (!m_settings.DisablePolling)
            m_parts.routes.StartRoutePolling();

        c.PhaseText = QStringLiteral("Connection established. Login in progress...");
        PortalState &portal = m_state.Portal;
        m_parts.portal.LoadAutoLoginPage();
        // The first wait only lets the auto-login load finish. Its timeout is logged but not
        // checked, because the next wait clears TimedOut.
        waitLoginUntil([&] { return !portal.PageLoading; }, m_timing.autoLoginWaitMs, false);
        log(QStringLiteral("CONNECT: [Login1], Result = ") +
            (c.TimedOut ? QStringLiteral("1") : QStringLiteral("0")) + QStringLiteral(", Url = ") +
            m_window.browser.MainFrameUrl().toString());

        const auto deviceList = [&] { return IsDeviceListPage(m_window.browser.MainFrameUrl().toString()); };
        // Only this wait decides the outcome. It waits for the device-list URL and retries when
        // the engine shows an error page.
        waitLoginUntil(deviceList, m_timing.deviceListWaitMs, true);
        log(QStringLiteral("CONNECT: [Login2], Result = ") +
            (c.TimedOut ? QStringLiteral("1") : QStringLiteral("0")) + QStringLiteral(", Url = ") +
            m_window.browser.MainFrameUrl().toString());
        m_timeout.stop();
        // Reachability takes Timerout's last interval, which is deviceListWaitMs by now.
        m_parts.reachability.setTimeroutInterval(m_timeout.interval());

        if (c.TimedOut) {
            m_window.messages.ShowError(QStringLiteral(
                "The server pages could not be loaded in the expected time.\r\nPlease try again "
                "later!"));
            return false;
        }
        return true;
    }();
    m_connectRunning = false;
    return ok;
}

bool TConnectionSequence::ConnectV2(bool connect)
{
    ConnectionState &c = m_state.Connection;
    if (!connect) {
        // Routes are removed and the page is blanked before the tunnel goes, so the portal stops
        // talking over it.
        m_parts.routes.StopRoutePolling();
        m_window.browser.LoadUrl(QUrl(QStringLiteral("about:blank")));
        m_parts.routes.DeleteMachineRoutes();
        // A running connect cannot be stopped directly. Both cancel flags make it stop the tunnel
        // at its next check instead.
        if (c.V2Connecting) {
            // The running connect gives up at its next step, whichever it is in.
            m_v2Cancel = true;
            m_parts.serviceLink.setCancelRequested(true);
        } else {
            m_parts.serviceLink.StopTunnel();
        }
        WaitMilliseconds(m_timing.disconnectPauseMs);
        log(QStringLiteral("DISCONNECT V2: [LoadStartpage], Account = ") + c.CurrentUser);
        m_parts.portal.LoadStartPage();
        // Both flags are cleared here, which is why the connect that was cancelled leaves them
        // alone when it returns.
        c.V2Connected = false;
        c.V2Connecting = false;
        return true;
    }

    // One connect at a time: the portal asks only while neither flag is set, a button may not.
    if (m_connectRunning || c.V2Connecting)
        return false;
    c.V2Connected = false;
    // V2Connecting is set before the credential check and cleared again if the check fails.
    c.V2Connecting = true;
    if (c.CurrentUser.isEmpty() || c.CurrentPassword.isEmpty()) {
        m_window.messages.ShowError(QStringLiteral(
            "You checked the option to start automatically after programstart, but you have not "
            "specified a user and/or password.\r\nPlease type in a valid username and password."));
        c.V2Connecting = false;
        return false;
    }
    m_connectRunning = true;
    m_v2Cancel = false;
    const bool ok = [&] {
        const std::optional<TunnelResult> started =
            checkPortsAndStartTunnel(QStringLiteral("CONNECT V2"), &m_v2Cancel);
        if (!started)
            return false;
        const TunnelResult r = *started;
        if (m_v2Cancel) {
            // The disconnect came while the start was being taken: the tunnel must not stay up.
            if (r == TunnelResult::Up)
                m_parts.serviceLink.StopTunnel();
            return false;
        }
        if (r != TunnelResult::Up)
            return tunnelFailed(r);

        TakeTunnelAddress(m_state);
        log(QStringLiteral("CONNECT V2: [ConnectedVPN], Connection established, IP: ") + c.VpnIp);
        const int s = m_parts.portalInfo.SetInfo(c.CurrentUser, OsDescription(), VersionCaption).code;
        log(QStringLiteral("CONNECT V2: [SetInfoPortal], Result = ") + QString::number(s));
        // A second cancel check, after SetInfo: a disconnect that arrived meanwhile stops the
        // tunnel that is now up.
        if (m_v2Cancel) {
            m_parts.serviceLink.StopTunnel();
            return false;
        }
        if (s != 1) {
            m_window.messages.ShowError(ProgramName() +
                                        QStringLiteral(" could not send the client information to "
                                                       "the ") +
                                        applicationName() + QStringLiteral(" server.") + CrLf +
                                        setInfoDetail(s));
            return false;
        }
        c.PhaseText = QStringLiteral("Connection established.");
        return true;
    }();
    m_connectRunning = false;
    // A disconnect inside the connect has already cleared both flags.
    if (!m_v2Cancel) {
        c.V2Connected = ok;
        c.V2Connecting = false;
    }
    // Cleared so the next connect starts uncancelled.
    m_v2Cancel = false;
    return ok;
}

void TConnectionSequence::TimerConnect2VPN_V2Timer()
{
    // Single-shot: fires once connectV2DelayMs after it is started.
    m_connectV2.stop();
    ConnectV2(true);
}

void TConnectionSequence::TimerDisConnect2VPN_V2Timer()
{
    // Single-shot: fires once disconnectV2DelayMs after it is started.
    m_disconnectV2.stop();
    ConnectV2(false);
}

void TConnectionSequence::Btn_connectVPN_V2Click()
{
    ConnectV2(true);
}

void TConnectionSequence::Btn_logoutClick()
{
    // Clearing the version-1 request as well lets the next state-machine tick take down a
    // version-1 tunnel too.
    m_state.Connection.ConnectRequested = false;
    ConnectV2(false);
}

void TConnectionSequence::UpdateProgressText()
{
    // Later rules win: the current text, then page loading, then the connect phase, then a missing
    // server selection. Example: a connect in progress with no server chosen shows the
    // select-a-server text.
    QString text = m_window.progress.InformationText();
    if (m_state.Portal.PageLoading)
        text = QStringLiteral("Please wait while loading serversite");
    if (m_state.Connection.ConnectInProgress)
        text = m_state.Connection.PhaseText + CrLf + m_state.Connection.StateDetail;
    if (m_settings.lastSelectedServer.isEmpty())
        text = QStringLiteral("Please select a server from the list!");
    m_window.progress.SetInformationText(text);
    // The progress window's text is updated only while that window shows.
    if (m_window.progress.ProgressShowing())
        m_window.progress.SetProgressText(text);
}

} // namespace quarvo::client
