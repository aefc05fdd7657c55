/*
 * Keeps the routes to the machine network in step with the portal's info answer.
 * UpdateMachineRoutes asks the portal for the answer. Code 1 adds a network route and a host route
 * through the gateway and connects the virtual serial links; code 2 replaces one route; code -3
 * removes the routes and disconnects the links. Each route first passes Guard and guardAllows,
 * then goes out through the service link's SendRouteCommand, and any error shown to the user sets
 * m_reported. Two timers run the update, and m_updating keeps one update from starting inside
 * another while the portal's answer is awaited.
 */
#include "client/connection/machineroutes.h"

#include "client/connection/ovpnconnector.h"
#include "client/connection/routeanswer.h"
#include "client/core/textcodec.h"
#include "client/core/ticks.h"
#include "shared/diaglog.h"

namespace quarvo::client {

TMachineRoutes::TMachineRoutes(RoutesState &routes, const ConnectionState &connection,
                               const ServiceLinkState &link, const tGlobal &settings, const Parts &parts,
                               QObject *parent)
    : QObject(parent), R(routes), m_connection(connection), m_link(link), m_settings(settings),
      m_parts(parts), m_poll(this), m_infoExchange(this)
{
    m_poll.setObjectName(QStringLiteral("Timerqvo"));
    m_infoExchange.setObjectName(QStringLiteral("TimerGetSetQRVInfo"));
    // An empty Timing applies its defaults, 2000 ms for each timer; tests can call setTiming again
    // later.
    setTiming({});
    AlignToWholeSeconds(m_poll); // the periodic ticks wake the program together
    connect(&m_poll, &QTimer::timeout, this, &TMachineRoutes::TimerqvoTimer);
    connect(&m_infoExchange, &QTimer::timeout, this, &TMachineRoutes::TimerGetSetQRVInfoTimer);
}

void TMachineRoutes::setTiming(const Timing &timing)
{
    m_poll.setInterval(timing.routePollMs);
    m_infoExchange.setInterval(timing.infoExchangeMs);
}

TRouteGuard TMachineRoutes::Guard(const QString &gateway) const
{
    // The snapshot comes from m_networkSource, which is WorkstationNetwork::Current unless
    // setNetworkSource replaced it.
    WorkstationNetwork network = m_networkSource();
    // The tunnel is the interface with the tunnel's own address; while that is not known, the interface
    // through which the gateway is reached.
    QString tunnelAddress = m_connection.VpnIp;
    if (!IsIPv4Address(tunnelAddress))
        tunnelAddress = ConnectedStateField(m_link.LastStateLine, 3);
    QStringList tunnel = TRouteGuard::InterfacesWithAddress(network, {tunnelAddress});
    if (tunnel.isEmpty())
        tunnel = TRouteGuard::InterfacesReaching(network, gateway);
    // The server as OpenVPN reached it, and as the settings name it.
    QStringList servers{ConnectedStateField(m_link.LastStateLine, 4), m_settings.vpnServerDNSIP,
                        m_settings.vpnServerCheckIP};
    // Through a proxy the tunnel's packets go to the proxy.
    if (!m_settings.use_proxy.isEmpty() && m_settings.use_proxy != QLatin1String("none"))
        servers << m_settings.proxy_name;
    return TRouteGuard(std::move(network), tunnel, servers);
}

// A refusal sets m_reported, so the poll timer does not restart after this update.
bool TMachineRoutes::guardAllows(const TRouteGuard &guard, const QString &network, const QString &mask)
{
    const RouteGuardVerdict verdict = guard.Check(network, mask);
    if (verdict.allowed)
        return true;
    // The user knows this overlap with the local network to be harmless; the VPN server stays guarded.
    if (verdict.localNetwork && m_settings.dont_routecheck) {
        WriteLog(QStringLiteral("ROUTES: [Guard], dont_routecheck lets through ") + network +
                 QStringLiteral(" mask ") + mask + QStringLiteral(": ") + verdict.reason);
        return true;
    }
    m_reported = true;
    WriteLog(QStringLiteral("ROUTES: [Guard], refused ") + network + QStringLiteral(" mask ") + mask +
             QStringLiteral(": ") + verdict.reason);
    m_parts.messages.ShowError(TRouteGuard::RefusalMessage(network, mask, verdict));
    return false;
}

void TMachineRoutes::reportRouteFailure(bool adding, const RouteCommandResult &result)
{
    const QString text = QStringLiteral("The networkroute to the machine network could not be %1.\r\n"
                                        "Please send the following errorcode to %2. Error=%3")
                             .arg(adding ? QStringLiteral("added") : QStringLiteral("deleted"),
                                  m_settings.ManufacturerSupport, result.text);
    m_reported = true;
    WriteLog(QStringLiteral("ROUTES: [Route], failed: ") + result.text);
    m_parts.messages.ShowError(text);
}

// Both the network route and the /32 host route are checked before any command is sent, so a
// refusal leaves nothing added.
bool TMachineRoutes::addRoutes(const QString &network, const QString &mask, const QString &host,
                               const QString &gateway)
{
    const TRouteGuard guard = Guard(gateway);
    if (!guardAllows(guard, network, mask) || !guardAllows(guard, host, QStringLiteral("255.255.255.255")))
        return false;
    const QString args1 = network + QStringLiteral(" mask ") + mask + QLatin1Char(' ') + gateway;
    const QString args2 = host + QStringLiteral(" mask 255.255.255.255 ") + gateway;
    RouteCommandResult result = m_parts.link.SendRouteCommand(QStringLiteral("route add ") + args1);
    if (!result.ok) {
        reportRouteFailure(true, result);
        return false;
    }
    result = m_parts.link.SendRouteCommand(QStringLiteral("route add ") + args2);
    if (!result.ok) {
        // Both routes or none: the first one goes again.
        m_parts.link.SendRouteCommand(QStringLiteral("route delete ") + args1);
        reportRouteFailure(true, result);
        return false;
    }
    // The commands are recorded only after both adds succeeded, so MachineRoutesAdded never covers
    // half a pair.
    R.RouteAddCommand1 = args1;
    R.RouteAddCommand2 = args2;
    R.MachineRoutesAdded = true;
    return true;
}

// The delete names only network and mask, not the gateway. If it fails, nothing is added.
bool TMachineRoutes::replaceRoute(const QString &network, const QString &mask, const QString &gateway)
{
    if (!guardAllows(Guard(gateway), network, mask))
        return false;
    RouteCommandResult result = m_parts.link.SendRouteCommand(QStringLiteral("route delete ") + network +
                                                              QStringLiteral(" mask ") + mask);
    if (!result.ok) {
        reportRouteFailure(false, result);
        return false;
    }
    const QString args = network + QStringLiteral(" mask ") + mask + QLatin1Char(' ') + gateway;
    result = m_parts.link.SendRouteCommand(QStringLiteral("route add ") + args);
    if (!result.ok) {
        reportRouteFailure(true, result);
        return false;
    }
    // The replaced route was the machine's network route: deleting the machine's routes now means this one.
    if (R.MachineRoutesAdded &&
        R.RouteAddCommand1.startsWith(network + QStringLiteral(" mask ") + mask + QLatin1Char(' ')))
        R.RouteAddCommand1 = args;
    // The flag stops later code-2 answers from replacing the route again.
    R.RoutesReplaced = true;
    return true;
}

int TMachineRoutes::UpdateMachineRoutes()
{
    // The portal's answer is awaited with events running: an update started meanwhile has nothing to add.
    if (m_updating)
        return 0;
    // Reset on each call so that the poll timer judges only this update.
    m_reported = false;
    if (m_settings.ServerVersion == QLatin1String("2") && !m_connection.V2Connected)
        return 0;
    m_updating = true;
    // The guard clears m_updating on every return, including the early returns inside cases 1 and
    // 2.
    const struct Done
    {
        bool &flag;
        ~Done() { flag = false; }
    } done{m_updating};

    const QString user = m_connection.CurrentUser;
    const PortalAnswer answer = m_parts.portal.GetInfo(user);
    bool report = false;
    switch (answer.code) {
    // These codes are always reported and end any count of unreachable answers.
    case -1:
    case -2:
    case 0:
        report = true;
        R.InfoFailures = 0;
        break;
    case -255:
        // The count is compared before it is raised. With ErrorCountConnqvo 3, answers seen at
        // counts 0 to 3 stay silent and the fifth (count 4) is reported.
        report = R.InfoFailures > m_settings.ErrorCountConnqvo;
        ++R.InfoFailures;
        break;
    // Not reported: the routes and links are removed silently.
    case -3:
        if (R.VcomActive) {
            m_parts.vcom.DisconnectVcomPorts();
            R.VcomActive = false;
        }
        DeleteMachineRoutes();
        R.InfoFailures = 0;
        break;
    case 1: {
        R.InfoFailures = 0;
        // An answer that does not parse adds nothing, and the serial links are still tried.
        if (!R.MachineRoutesAdded) {
            const RouteAnswer route = ParseRouteAnswer(answer.text);
            if (route.valid) {
                R.RouteHost = route.host;
                R.RouteLabel = route.label;
                // Returns the code although report is false; the guard or route failure has
                // already shown its own message and set m_reported.
                if (!addRoutes(route.network, route.mask, route.host, route.gateway))
                    return answer.code;
            }
        }
        // Device info is requested only while the links are down, so a failed attempt is repeated
        // on the next update.
        if (!R.VcomActive) {
            const PortalAnswer device = m_parts.portal.GetDeviceInfo(user);
            const DeviceAnswer parsed = ParseDeviceAnswer(device.text);
            if (device.code == 1 && parsed.valid) {
                m_parts.vcom.ConnectVcomPorts(parsed.address, parsed.vcomFlag);
                R.VcomActive = true;
            }
        }
        break;
    }
    case 2: {
        R.InfoFailures = 0;
        if (!R.RoutesReplaced) {
            const ReplacementAnswer replacement = ParseReplacementAnswer(answer.text);
            if (replacement.valid &&
                !replaceRoute(replacement.network, replacement.mask, replacement.gateway))
                return answer.code;
        }
        break;
    }
    // Other codes are not reported and leave InfoFailures as it is.
    default:
        break;
    }
    if (!report)
        return 0;
    // Code 0 keeps an empty detail, so only the general line is shown.
    QString detail;
    if (answer.code == -255)
        detail =
            QStringLiteral("The vpn connection to the server is not established. Please check your firewall "
                           "settings on your computer and your internet connection.");
    else if (answer.code == -2)
        detail = QStringLiteral("Your username is not found in that account.");
    else if (answer.code == -1)
        detail =
            QStringLiteral("The IP-address of your vpn connection is not equal to the stored VPN-IP-addres "
                           "in your account.");
    m_reported = true;
    m_parts.messages.ShowError(QStringLiteral("An error occured while connecting to the machine.\r\n") +
                               detail);
    // Reset so that a later run of -255 answers counts from zero again.
    R.InfoFailures = 0;
    return answer.code;
}

void TMachineRoutes::DeleteMachineRoutes()
{
    // When nothing was added, RouteAddCommand1 and 2 may be stale and must not be sent.
    if (!R.MachineRoutesAdded)
        return;
    // Cleared first: a second call while these wait has nothing left to delete.
    R.MachineRoutesAdded = false;
    // Both go out even when the first fails, so as little as possible stays behind; one message.
    const RouteCommandResult first =
        m_parts.link.SendRouteCommand(QStringLiteral("route delete ") + R.RouteAddCommand1);
    const RouteCommandResult second =
        m_parts.link.SendRouteCommand(QStringLiteral("route delete ") + R.RouteAddCommand2);
    // When both deletes fail, only the first failure is shown.
    if (!first.ok)
        reportRouteFailure(false, first);
    else if (!second.ok)
        reportRouteFailure(false, second);
}

void TMachineRoutes::TimerqvoTimer()
{
    // Stopped first so that it cannot fire again while the update waits in a nested event loop.
    m_poll.stop();
    if (m_updating) {
        m_poll.start(); // an update is running: look again at the next interval
        return;
    }
    UpdateMachineRoutes();
    // A reported error ends polling until StartRoutePolling is called.
    if (!m_reported)
        m_poll.start();
}

void TMachineRoutes::TimerGetSetQRVInfoTimer()
{
    m_infoExchange.stop();
    if (m_updating) {
        m_infoExchange.start();
        return;
    }
    UpdateMachineRoutes();
    // InfoFailures stays above 0 only after a -255 answer that was not yet reported; any other
    // outcome ends the exchange.
    if (R.InfoFailures > 0)
        m_infoExchange.start();
}

} // namespace quarvo::client
