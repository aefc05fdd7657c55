/*
 * Refreshes the main window's status once a second from the shared MainState: TimerStatusTimer
 * reads the service link's last state line and state code, updates the connection, status and
 * route state, and pushes texts to the status view, tray window, server box and portal. The tick
 * is stopped at the start of each run and restarted at its end unless the program is closing, so
 * runs never overlap. The service-running and current-time questions can be replaced through
 * setQuestions; missing ones fall back to the service watch and the system clock.
 */
#include "client/app/statusmonitor.h"

#include "client/connection/servicewatch.h"
#include "client/core/ticks.h"

namespace quarvo::client {

namespace {
const QString CrLf = QStringLiteral("\r\n");
constexpr int LoadIndicatorMin = 0;
constexpr int LoadIndicatorMax = 10;

// The elapsed time as hours, minutes and seconds ("hh.mm.ss"); hours go on past a day.
QString elapsedText(qint64 seconds)
{
    // Negative spans show as 00.00.00; example: 90061 seconds gives "25.01.01".
    seconds = std::max<qint64>(0, seconds);
    return QStringLiteral("%1.%2.%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}
} // namespace

TStatusMonitor::TStatusMonitor(MainState &state, const tGlobal &settings, const Window &window,
                               const Parts &parts, QObject *parent)
    : QObject(parent), m_state(state), m_settings(settings), m_window(window), m_parts(parts), m_tick(this)
{
    setQuestions({});
    m_tick.setObjectName(QStringLiteral("TimerStatus"));
    m_tick.setInterval(1000);
    AlignToWholeSeconds(m_tick); // the periodic ticks wake the program together, once a second
    connect(&m_tick, &QTimer::timeout, this, &TStatusMonitor::TimerStatusTimer);
}

void TStatusMonitor::setQuestions(Questions questions)
{
    m_questions = std::move(questions);
    // The default reads the service name from the settings at each call, so a changed name is used
    // on the next tick.
    if (!m_questions.serviceRunning) {
        m_questions.serviceRunning = [this] { return TServiceWatch::of(m_settings.ServiceName).running(); };
    }
    if (!m_questions.now)
        m_questions.now = [] { return QDateTime::currentDateTime(); };
}

QString TStatusMonitor::ReadVpnIp(const QString &stateLine)
{
    static const QString marker = QStringLiteral("ASSIGN_IP");
    const qsizetype at = stateLine.indexOf(marker);
    if (at < 0)
        return QString();
    // After the state name comes the empty description field (",,"), then the address.
    const QString rest = stateLine.mid(at + marker.size() + 2);
    const qsizetype comma = rest.indexOf(QLatin1Char(','));
    return (comma < 0 ? rest : rest.left(comma)).left(15);
}

QString TStatusMonitor::StateText(const QString &stateLine, const QString &displayName)
{
    const struct
    {
        const char *substring;
        QString text;
    } table[] = {
        {"RESOLVE", QStringLiteral("Resolve DNS for ") + displayName},
        {"WAIT", QStringLiteral("wait for Server")},
        {"AUTH", QStringLiteral("Authentication")},
        {"GET_CONFIG", QStringLiteral("Configuration")},
        {"ASSIGN_IP", QStringLiteral("Assign IP")},
        {"ADD_ROUTES", QStringLiteral("Add Routes")},
        {"TCP_CONNECT", QStringLiteral("establish Network")},
        {"EXITING", QStringLiteral("EXIT, Failure")},
        {"CONNECTED,ERROR", QStringLiteral("Failed!")},
        {"CONNECTING", QStringLiteral("in progress...")},
        {"RECONNECTING", QStringLiteral("in progress...")},
    };
    QString text;
    // "RECONNECTING" also contains "CONNECTING"; both rows give the same text. A line matching no
    // row gives empty text.
    for (const auto &row : table) {
        if (stateLine.contains(QLatin1String(row.substring)))
            text = row.text; // the last match wins
    }
    return text;
}

void TStatusMonitor::TimerStatusTimer()
{
    m_tick.stop();
    ConnectionState &c = m_state.Connection;
    StatusState &st = m_state.Status;
    RoutesState &routes = m_state.Routes;
    ServiceLinkState &link = m_state.Link;
    IStatusView &status = m_window.status;
    const tGlobal &g = m_settings;

    c.StateDetail.clear();

    // While a page loads or a connect runs the indicator steps through 1 to 9 (9 becomes 10, which
    // wraps to 1); otherwise it shows 0.
    if (m_state.Portal.PageLoading || c.ConnectInProgress) {
        int position = status.LoadIndicator() + 1;
        if (position >= LoadIndicatorMax)
            position = LoadIndicatorMin + 1;
        status.SetLoadIndicator(position);
    } else {
        status.SetLoadIndicator(0);
    }

    status.SetStatusPanelText(1, g.ApplicationName + (m_questions.serviceRunning()
                                                          ? QStringLiteral(" Service running")
                                                          : QStringLiteral(" Service STOPPED")));

    // An out-of-range port setting falls back to the first entry of VpnPorts, so the index never
    // leaves the table.
    const int portIndex = (g.port >= 0 && g.port < int(VpnPorts.size())) ? g.port : 0;
    const QString port = VpnPorts[size_t(portIndex)];
    const QString portText = QStringLiteral("\r\nPort:") + port;

    // Panel 5 is left untouched when there is no first port, while panel 6 is cleared when there
    // is no second port.
    if (g.VCOM1_present) {
        status.SetStatusPanelText(
            5, (g.VCOM2_present ? QStringLiteral("COM1 >> V") : QStringLiteral("COM >> V")) + g.VCOM1_name);
    }
    if (g.VCOM2_present) {
        status.SetStatusPanelText(6, QStringLiteral("COM2 >> V") + g.VCOM2_name);
    } else {
        status.SetStatusPanelText(6, QString());
    }
    status.SetSecondPortShown(g.VCOM2_present);

    c.StateDetail = StateText(link.LastStateLine, g.DisplayName);
    // VpnIp changes only on a line with ASSIGN_IP, so the address survives later state lines until
    // a failure case below clears it.
    if (link.LastStateLine.contains(QLatin1String("ASSIGN_IP")))
        c.VpnIp = ReadVpnIp(link.LastStateLine);

    const QString connectingText = QStringLiteral("Connecting, ") + c.StateDetail;
    QString routeText;
    QString stateText;
    if (!link.LastStateLine.contains(QLatin1String("CONNECTED,SUCCESS"))) {
        stateText = connectingText + portText;
    } else if (routes.MachineRoutesAdded) {
        routeText = routes.RouteHost + QStringLiteral(" / ") + routes.RouteLabel;
        stateText = QStringLiteral("Connection established") + portText + CrLf + routeText;
        st.TrayIconWanted = traypicture::ConnectedWithRoutes;
        st.VpnState = vpnstate::ConnectedWithRoutes;
    } else {
        stateText = QStringLiteral("Connection established") + portText;
    }

    // The tray picture and the VPN state are pushed before the switch below, so values the switch
    // sets go out on the next tick, after the branch above may have set them again.
    if (st.TrayIconShown != st.TrayIconWanted) {
        m_window.tray.SetTrayPicture(st.TrayIconWanted);
        st.TrayIconShown = st.TrayIconWanted;
    }
    // The portal hears of the VPN state only when it differs from the last pushed one, not on
    // every tick.
    if (st.VpnState != st.LastPushedVpnState) {
        st.LastPushedVpnState = st.VpnState;
        m_parts.portal.PushVpnState();
    }

    using S = OvpnStateCode;
    const S state = link.OvpnState;
    // Route polling stops and the route flags drop on idle, hold, failed authentication, start-up
    // error, connect error and time-out.
    const auto routesGone = [&] {
        m_parts.routes.StopRoutePolling();
        routes.MachineRoutesAdded = false;
        routes.VcomActive = false;
    };
    switch (state) {
    case S::Idle:
    case S::Hold:
        c.V2Connected = false;
        st.TunnelUp = false;
        st.TrayIconWanted = traypicture::NotConnected;
        st.VpnState = vpnstate::NotConnected;
        status.SetStatusPanelText(0, QStringLiteral("not connected"));
        // While idle or held the start time moves to now on each tick, so the elapsed time counts
        // from the last tick before a connect began.
        st.ConnectStartTime = m_questions.now();
        m_window.tray.HideTrayWindow();
        routesGone();
        routes.RoutesReplaced = false;
        break;
    case S::AuthAsked:
        st.TunnelUp = false;
        st.VpnState = vpnstate::CredentialsAsked;
        st.TrayIconWanted = traypicture::CredentialsAsked;
        status.SetStatusPanelText(0, connectingText);
        break;
    case S::AuthFailed:
    case S::StartupError:
        st.TunnelUp = false;
        st.TrayIconWanted = traypicture::NotConnected;
        st.VpnState = vpnstate::AuthFailed;
        status.SetStatusPanelText(0, QStringLiteral("Authentification FAILED!"));
        c.VpnIp.clear();
        routesGone();
        routes.RoutesReplaced = false;
        break;
    case S::Connecting:
        st.TunnelUp = false;
        st.VpnState = vpnstate::Connecting;
        status.SetStatusPanelText(0, connectingText);
        if (!g.dont_show_connectpanel && !m_window.tray.TrayWindowShowing())
            m_window.tray.ShowTrayWindow();
        break;
    case S::Connected:
        st.TunnelUp = true;
        st.TrayIconWanted = traypicture::Connected;
        st.VpnState = vpnstate::Connected;
        status.SetStatusPanelText(0, QStringLiteral("Connection established"));
        break;
    case S::ConnectedWithError:
    case S::TimedOut:
        st.TunnelUp = false;
        st.TrayIconWanted = traypicture::NotConnected;
        st.VpnState = vpnstate::ConnectFailed;
        status.SetStatusPanelText(0, QStringLiteral("Connecting FAILED!"));
        c.VpnIp.clear();
        routesGone();
        break;
    // These two change no state; a TLS error still enables the server controls below.
    case S::ProxyAuthAsked:
    case S::TlsError:
        break;
    }

    const bool serverControls = state == S::Idle || state == S::Hold || state == S::AuthFailed ||
                                state == S::StartupError || state == S::TimedOut || state == S::TlsError;
    m_window.serverBox.SetServerControlsEnabled(serverControls);

    if (!st.ConnectStartTime.isValid())
        st.ConnectStartTime = m_questions.now();
    // Example: a start 3725 seconds ago shows "Time: 01.02.05"; no time is shown unless a connect
    // is requested, running or up.
    const QString timeText =
        (c.ConnectRequested || c.V2Connected || c.V2Connecting)
            ? QStringLiteral("Time: ") + elapsedText(st.ConnectStartTime.secsTo(m_questions.now()))
            : QString();
    const QString userText = QStringLiteral("User: ") + c.CurrentUser;
    m_window.tray.SetTrayTexts(timeText, userText, stateText);

    // User and port are always shown; the route is added only together with the time.
    if (!timeText.isEmpty() && !routeText.isEmpty())
        status.SetStatusLine(timeText + QStringLiteral(", ") + userText + QStringLiteral(", Port:") + port +
                             QStringLiteral(", ") + routeText);
    else if (!timeText.isEmpty())
        status.SetStatusLine(timeText + QStringLiteral(", ") + userText + QStringLiteral(", Port:") + port);
    else
        status.SetStatusLine(userText + QStringLiteral(", Port:") + port);

    // While a tunnel start runs, its outcome is read from OvpnEvent when the start returns: leave it alone.
    if (link.OvpnEvent != OvpnEventCode::None && !link.InSequence) {
        if (link.OvpnEvent == OvpnEventCode::Terminated) {
            // Server version "1" reports the interruption and drops the connect request, version
            // "2" asks for the logout page, any other version does nothing; the event is cleared
            // in every case so it is handled once.
            if (g.ServerVersion == QLatin1String("1")) {
                m_window.messages.ShowError(QStringLiteral("The connection to the ") + g.DisplayName +
                                            QStringLiteral(" server has been interrupted.") + CrLf +
                                            QStringLiteral("Please try to reconnect in 1 minute!"));
                c.ConnectRequested = false;
            } else if (g.ServerVersion == QLatin1String("2")) {
                m_state.Portal.LogoutPageRequested = true;
            }
        }
        link.OvpnEvent = OvpnEventCode::None;
    }

    m_parts.connection.UpdateProgressText();

    if (!m_state.Startup.Closing)
        m_tick.start();
}

} // namespace quarvo::client
