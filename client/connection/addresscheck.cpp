/*
 * Works out why an IP address can or cannot be reached from this computer. It gathers raw kernel
 * answers (the route look-up, dumps of links, addresses and routes, the TCP sockets and the next
 * hop's neighbour entry), may try TCP connects to some ports, and turns all of it into facts and
 * one verdict. TAddressCheckContext brings in what the application knows: the tunnel's addresses
 * and interfaces, the VPN servers and the router's ports. Start runs a Run object that looks
 * things up, starts its connects, and judges once the last one has ended. Inspect judges at once,
 * without any connect. JudgeAddress reads only its arguments, so the same answers can be judged
 * again.
 */
#include "client/connection/addresscheck.h"

#include "client/connection/ovpnconnector.h"
#include "client/connection/routeguard.h"
#include "platform/routelookup.h"
#include "platform/sockdiag.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

namespace quarvo::client {

using netlink::IpAddress;

// ---- context

TAddressCheckContext TAddressCheckContext::FromState(const MainState &state, const tGlobal &settings,
                                                     const QString &deviceAddress)
{
    // Each list keeps only non-empty, distinct texts, in the order given here.
    TAddressCheckContext context;
    // The tunnel's own address may come from the connection state or from field 3 of the link's
    // last state line; when both are set and equal, it is listed once.
    for (const QString &address : {state.Connection.VpnIp, ConnectedStateField(state.Link.LastStateLine, 3)})
        if (!address.isEmpty() && !context.tunnelAddresses.contains(address))
            context.tunnelAddresses << address;
    // The VPN servers go to the route guard, which judges a tunnel route to them separately.
    for (const QString &server : {ConnectedStateField(state.Link.LastStateLine, 4), settings.vpnServerDNSIP,
                                  settings.vpnServerCheckIP})
        if (!server.isEmpty() && !context.vpnServers.contains(server))
            context.vpnServers << server;
    // A proxy in use ("none" and empty both mean no proxy) is a server the traffic must reach as
    // well, so its name is added.
    if (!settings.use_proxy.isEmpty() && settings.use_proxy != QLatin1String("none"))
        context.vpnServers << settings.proxy_name;
    // A device address given by the caller wins over the host of the route state.
    context.routerAddress = deviceAddress.isEmpty() ? state.Routes.RouteHost : deviceAddress;
    // The router's serial ports are only taken when they are whole numbers in 1..65535: " 4001 "
    // gives 4001, while "0", "70000" or "abc" are dropped.
    for (const QString &port : {settings.VCOM1_port, settings.VCOM2_port}) {
        bool ok = false;
        const uint value = port.trimmed().toUInt(&ok);
        if (ok && value > 0 && value <= 65535)
            context.routerPorts << static_cast<quint16>(value);
    }
    // A port that is set twice stays in twice here; PortsToTry removes the duplicate.
    return context;
}

// ---- the kernel

TKernelAnswer TKernelLookups::Route(const IpAddress &destination)
{
    // Each look-up returns the kernel's raw answer and an error code without parsing it; NextHopOf
    // and JudgeAddress parse the bytes later, and only when the error is zero.
    TKernelAnswer a;
    a.error = netlink::requestRoute(destination, a.bytes);
    return a;
}

// Dumps one whole kernel table (links, addresses or routes) into one answer.
TKernelAnswer TKernelLookups::Dump(netlink::Table table)
{
    TKernelAnswer a;
    a.error = netlink::dump(table, a.bytes);
    return a;
}

// All TCP states are asked for, so JudgeAddress can list connections in any state; it leaves out
// the listening ones itself.
TKernelAnswer TKernelLookups::Sockets(int family)
{
    TKernelAnswer a;
    a.error = sockdiag::dump(family, IPPROTO_TCP, sockdiag::AllStates, a.bytes);
    return a;
}

// The neighbour entry of one address on one interface; the interface index comes from the route
// look-up.
TKernelAnswer TKernelLookups::Neighbour(const IpAddress &address, int interfaceIndex)
{
    TKernelAnswer a;
    a.error = netlink::requestNeighbour(address, interfaceIndex, a.bytes);
    return a;
}

// ---- helpers of the judgement

IpAddress ParseCheckAddress(const QString &text)
{
    // inet_pton's strict forms: four decimal parts for IPv4 (no "10.1" shorthand), no scope for IPv6.
    const QByteArray latin = text.trimmed().toLatin1();
    // Sixteen zeroed bytes hold either family; IPv4 uses only the first four.
    std::uint8_t bytes[16] = {};
    if (::inet_pton(AF_INET, latin.constData(), bytes) == 1)
        return IpAddress::fromBytes(AF_INET, bytes);
    // Text that neither family accepts gives an address of family 0, which every caller tests as
    // "not an address".
    if (::inet_pton(AF_INET6, latin.constData(), bytes) != 1)
        return {};
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is the IPv4 address.
    static const std::uint8_t Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, Mapped, sizeof Mapped) == 0)
        return IpAddress::fromBytes(AF_INET, bytes + 12);
    return IpAddress::fromBytes(AF_INET6, bytes);
}

namespace {

// Gives names to the three well-known routing tables; any other table shows its number, for
// example "100".
QString tableName(std::uint32_t table)
{
    switch (table) {
    case RT_TABLE_MAIN:
        return QStringLiteral("main");
    case RT_TABLE_LOCAL:
        return QStringLiteral("local");
    case RT_TABLE_DEFAULT:
        return QStringLiteral("default");
    default:
        return QString::number(table);
    }
}

bool contains(const IpAddress &network, int prefixLength, const IpAddress &address)
{
    // Addresses of different families never hold each other.
    if (network.family != address.family)
        return false;
    // The loop stops at the address's size, so a prefix longer than the address compares only the
    // bits the address has.
    for (int bit = 0; bit < prefixLength && bit < address.size() * 8; ++bit) {
        const std::size_t byte = static_cast<std::size_t>(bit / 8);
        // Picks out one bit within its byte, counting from the top: bit 9 is byte 1, mask 0x40.
        const int mask = 0x80 >> (bit % 8);
        if ((network.bytes[byte] & mask) != (address.bytes[byte] & mask))
            return false;
    }
    return true;
}

// Shows a link-layer address as two-digit hex bytes joined by colons, for example
// "00:1a:2b:3c:4d:5e"; no bytes give an empty text, and JudgeAddress picks its wording by that.
QString linkAddressText(const QByteArray &bytes)
{
    QStringList parts;
    for (const char c : bytes)
        parts << QStringLiteral("%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
    return parts.join(QLatin1Char(':'));
}

// "up" needs both the administrative flag and the carrier. Only the exact text "up" counts as not
// down in JudgeAddress.
QString interfaceStateText(unsigned flags)
{
    if (!(flags & IFF_UP))
        return QStringLiteral("down");
    if (!(flags & IFF_LOWER_UP))
        return QStringLiteral("up, no carrier");
    return QStringLiteral("up");
}

// The table is indexed by the Linux kernel's TCP state numbers; both 3 and 12 read "syn-received".
QString tcpStateText(int state)
{
    static const char *const Names[] = {
        "",       "established", "syn-sent", "syn-received", "fin-wait-1", "fin-wait-2",  "time-wait",
        "closed", "close-wait",  "last-ack", "listening",    "closing",    "syn-received"};
    // A state of 0, a negative state or a state past the table shows as its number.
    return state > 0 && state < static_cast<int>(std::size(Names)) ? QString::fromLatin1(Names[state])
                                                                   : QString::number(state);
}

QString endpoint(const IpAddress &address, quint16 port)
{
    return address.family == AF_INET6 ? QStringLiteral("[%1]:%2").arg(address.toString()).arg(port)
                                      : QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

// Whole seconds show without a decimal: 3000 ms gives "3 s", and 2500 ms gives "2.5 s".
QString seconds(qint64 ms)
{
    return ms % 1000 == 0 ? QString::number(ms / 1000) + QStringLiteral(" s")
                          : QString::number(static_cast<double>(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

// A host-order IPv4 number of an address.
quint32 v4(const IpAddress &a)
{
    // Reads the first four bytes, so it is only meaningful for an IPv4 address; the callers check
    // the family first.
    quint32 be = 0;
    std::memcpy(&be, a.bytes.data(), 4);
    return qFromBigEndian(be);
}

quint32 v4Mask(int prefixLength)
{
    // 24 gives 0xFFFFFF00. A prefix of 0 is handled on its own, because shifting a 32-bit value by
    // 32 is undefined in C++.
    return prefixLength <= 0 ? 0 : prefixLength >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixLength);
}

// The parsed kernel tables of one check; links are keyed by interface index, so routes and
// addresses can be named by their index.
struct Tables
{
    std::map<int, netlink::LinkRecord> links;
    std::vector<netlink::AddressRecord> addresses;
    std::vector<netlink::RouteRecord> routes;

    // An index that is missing from the link dump shows as "#7" and the like; it never matches a
    // tunnel interface's name.
    QString name(int index) const
    {
        const auto it = links.find(index);
        return it == links.end() ? QStringLiteral("#%1").arg(index) : it->second.name;
    }
};

QString routeText(const netlink::RouteRecord &r, const Tables &tables, const QStringList &tunnel)
{
    QString text = r.destination.toString() + QLatin1Char('/') + QString::number(r.prefixLength);
    const QString name = tables.name(r.interfaceIndex);
    // Routes that are not unicast send nothing out of an interface, so only their type is shown.
    if (r.type != RTN_UNICAST) {
        text += QStringLiteral(" (type %1)")
                    .arg(r.type == RTN_UNREACHABLE ? QStringLiteral("unreachable")
                         : r.type == RTN_BLACKHOLE ? QStringLiteral("blackhole")
                         : r.type == RTN_PROHIBIT  ? QStringLiteral("prohibit")
                                                   : QString::number(r.type));
    } else if (r.gateway.family) {
        text += QStringLiteral(" via %1 on %2").arg(r.gateway.toString(), name);
    } else {
        text += QStringLiteral(" directly connected on %1").arg(name);
    }
    QStringList notes;
    // A metric of 0 is left out.
    if (r.priority)
        notes << QStringLiteral("metric %1").arg(r.priority);
    notes << QStringLiteral("table %1").arg(tableName(r.table));
    if (tunnel.contains(name))
        notes << QStringLiteral("through the tunnel");
    return text + QStringLiteral(" (") + notes.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// The route guard's view of the workstation, from the answers.
WorkstationNetwork workstationOf(const Tables &tables)
{
    // The route guard works with IPv4 numbers and masks only, so IPv6 addresses and routes are
    // left out.
    WorkstationNetwork network;
    for (const auto &[index, link] : tables.links) {
        // Addresses on interfaces that are down do not count as networks of the workstation.
        if (!(link.flags & IFF_UP))
            continue;
        for (const netlink::AddressRecord &a : tables.addresses)
            if (a.interfaceIndex == index && a.address.family == AF_INET)
                network.addresses.append({link.name, v4(a.address), v4Mask(a.prefixLength)});
    }
    // Only unicast routes of the main table are taken; local, broadcast and other tables' routes
    // are not passed to the guard.
    for (const netlink::RouteRecord &r : tables.routes)
        if (r.destination.family == AF_INET && r.table == RT_TABLE_MAIN && r.type == RTN_UNICAST)
            network.routes.append({tables.name(r.interfaceIndex), v4(r.destination), v4Mask(r.prefixLength),
                                   r.gateway.family == AF_INET ? v4(r.gateway) : 0});
    return network;
}

// The address resolution of a link: none on loopback and on point-to-point links without it.
bool resolvesAddresses(const netlink::LinkRecord &link)
{
    // Loopback, links flagged NOARP and links of hardware type none (for example, point-to-point
    // tunnels) have no neighbour entries to ask about or report.
    return !(link.flags & (IFF_NOARP | IFF_LOOPBACK)) && link.type != ARPHRD_NONE;
}

// An established TCP connection of this computer to the address and port.
bool connectedTo(const TAddressCheckAnswers &answers, const IpAddress &address, quint16 port)
{
    // The IPv4 and IPv6 dumps are merged; a dump that failed adds nothing.
    std::vector<sockdiag::InetSocket> sockets;
    if (!answers.sockets4.error)
        sockdiag::parse(answers.sockets4.bytes, IPPROTO_TCP, sockets);
    if (!answers.sockets6.error)
        sockdiag::parse(answers.sockets6.bytes, IPPROTO_TCP, sockets);
    // Only an established connection counts. A closing or half-open one does not hold the router's
    // port.
    for (const sockdiag::InetSocket &s : sockets)
        if (s.remote == address && s.remotePort == port && s.state == sockdiag::TcpEstablished)
            return true;
    return false;
}

} // namespace

// The neighbour to ask about: the route's gateway, or the destination itself on a directly
// connected route. Family 0 means there is none.
TNextHop NextHopOf(const TAddressCheckAnswers &answers, const IpAddress &destination)
{
    netlink::RouteLookup route;
    // A failed or unparsable look-up, or a route that is not unicast (local, unreachable,
    // blackhole and so on), has no next hop.
    if (answers.route.error || netlink::parseRouteLookup(answers.route.bytes, route) ||
        route.type != RTN_UNICAST)
        return {};
    std::vector<netlink::LinkRecord> links;
    netlink::parseLinks(answers.links.bytes, links);
    // Links without address resolution have no neighbour entry, so there is no next hop to ask
    // about.
    for (const netlink::LinkRecord &link : links)
        if (link.index == route.interfaceIndex && !resolvesAddresses(link))
            return {};
    return {route.gateway.family ? route.gateway : destination, route.interfaceIndex};
}

// Which TCP ports a check tries. A port in 1..65535 is tried alone. A negative port means "the
// router's ports", but only when the address is the router's. Port 0 tries nothing.
QList<quint16> PortsToTry(const TAddressCheckRequest &request, const TAddressCheckContext &context,
                          const TAddressCheckAnswers &answers)
{
    if (request.port > 0 && request.port <= 65535)
        return {static_cast<quint16>(request.port)};
    const IpAddress address = ParseCheckAddress(request.address);
    // For example, with port -1, the router's address and router ports 4001 and 4002, where 4001
    // already has an established connection, only 4002 is tried.
    if (request.port >= 0 || !address.family || ParseCheckAddress(context.routerAddress) != address)
        return {};
    QList<quint16> ports;
    for (const quint16 port : context.routerPorts)
        if (!ports.contains(port) && !connectedTo(answers, address, port))
            ports << port;
    return ports;
}

// ---- the judgement

TAddressCheckResult JudgeAddress(const TAddressCheckRequest &request, const TAddressCheckContext &context,
                                 const TAddressCheckAnswers &answers, const QList<TConnectAttempt> &connects)
{
    // Builds the result in steps: the route, the routes holding the address, the interface and the
    // neighbour, the sockets, then the connects. The verdict comes last, from the first obstacle
    // found.
    TAddressCheckResult r;
    r.address = request.address.trimmed();
    r.port = request.port;
    r.connects = connects;
    // Returns before any answer is read, so Inspect can pass empty answers for text that is not an
    // address.
    const IpAddress address = ParseCheckAddress(r.address);
    if (!address.family) {
        r.verdict = TAddressCheckResult::InvalidAddress;
        r.summary = QStringLiteral("\"%1\" is not an IPv4 or IPv6 address.").arg(r.address);
        return r;
    }
    // From here on the parsed form replaces the typed text in every message.
    r.address = address.toString();
    // Without the link, address and route tables nothing can be judged. The route look-up's error
    // and the socket dumps' errors are handled later.
    for (const TKernelAnswer *a : {&answers.links, &answers.addresses, &answers.routes}) {
        if (a->error) {
            r.verdict = TAddressCheckResult::LookupFailed;
            r.summary = QStringLiteral("The network tables of this computer could not be read: %1.")
                            .arg(netlink::errorText(a->error));
            return r;
        }
    }

    Tables tables;
    std::vector<netlink::LinkRecord> links;
    netlink::parseLinks(answers.links.bytes, links);
    // The links are moved into the map, where a later link with the same index would replace an
    // earlier one.
    for (netlink::LinkRecord &link : links)
        tables.links[link.index] = std::move(link);
    netlink::parseAddresses(answers.addresses.bytes, tables.addresses);
    netlink::parseRoutes(answers.routes.bytes, tables.routes);

    // The tunnel: the interfaces known by name and those holding the tunnel's address.
    QStringList tunnel = context.tunnelInterfaces;
    // An interface counts as the tunnel's when it holds one of the tunnel's addresses, besides
    // those already known by name; unparsable addresses match nothing.
    for (const QString &text : context.tunnelAddresses) {
        const IpAddress a = ParseCheckAddress(text);
        for (const netlink::AddressRecord &record : tables.addresses)
            if (a.family && record.address == a && !tunnel.contains(tables.name(record.interfaceIndex)))
                tunnel << tables.name(record.interfaceIndex);
    }
    // No tunnel interface known means the tunnel is taken as closed in every message and in the
    // verdict.
    r.tunnelKnown = !tunnel.isEmpty();

    // 1. The route the kernel would use.
    netlink::RouteLookup route;
    // The error is taken from the look-up itself, or else from parsing its answer.
    const int routeError =
        answers.route.error ? answers.route.error : netlink::parseRouteLookup(answers.route.bytes, route);
    const bool routed = routeError == 0;
    // Errors by which the kernel says it has no usable route give NoRoute. Any other error gives
    // LookupFailed. In both cases the later steps still collect facts, and the function returns
    // before the verdict block.
    if (routeError == ENETUNREACH || routeError == EHOSTUNREACH || routeError == EACCES ||
        routeError == EINVAL) {
        r.verdict = TAddressCheckResult::NoRoute;
        r.summary = QStringLiteral("%1 cannot be reached: this computer has no route to it.").arg(r.address);
        r.facts << QStringLiteral("The kernel's route look-up for %1 answers \"%2\".")
                       .arg(r.address, netlink::errorText(routeError));
    } else if (!routed) {
        r.verdict = TAddressCheckResult::LookupFailed;
        r.summary = QStringLiteral("The route to %1 could not be looked up: %2.")
                        .arg(r.address, netlink::errorText(routeError));
    } else {
        // The interface, gateway, preferred source and table of the route the kernel chose. An
        // absent gateway or source gives an empty text, and the messages test for it.
        r.interfaceName = tables.name(route.interfaceIndex);
        r.gateway = route.gateway.toString();
        r.sourceAddress = route.preferredSource.toString();
        r.table = tableName(route.table);
        r.throughTunnel = tunnel.contains(r.interfaceName);
        const QString source = r.sourceAddress.isEmpty()
                                   ? QString()
                                   : QStringLiteral(", from the source address %1").arg(r.sourceAddress);
        // A local route is named as such and gets no remark about the tunnel.
        if (route.type == RTN_LOCAL) {
            r.facts << QStringLiteral("%1 is an address of this computer: the kernel delivers it locally.")
                           .arg(r.address);
        } else if (route.gateway.family) {
            r.facts << QStringLiteral(
                           "The kernel sends packets for %1 out of the interface %2 to the gateway "
                           "%3%4 (table %5).")
                           .arg(r.address, r.interfaceName, r.gateway, source, r.table);
        } else {
            r.facts << QStringLiteral("The kernel sends packets for %1 out of the interface %2 directly, "
                                      "without a gateway%3 (table %4).")
                           .arg(r.address, r.interfaceName, source, r.table);
        }
        // With no tunnel known, the route is reported as outside a tunnel for every route type,
        // the local type included.
        if (!r.tunnelKnown)
            r.facts << QStringLiteral("No tunnel is open, so the route cannot go through it.");
        else if (route.type != RTN_LOCAL)
            r.facts << (r.throughTunnel
                            ? QStringLiteral("This route goes through the tunnel (interface %1).")
                                  .arg(r.interfaceName)
                            : QStringLiteral(
                                  "This route does not go through the tunnel (the tunnel's interface is %1).")
                                  .arg(tunnel.join(QStringLiteral(", "))));
    }

    // 2. Other routes and local networks that hold the address; which of them the kernel uses.
    const netlink::RouteRecord *used = nullptr;
    // All table routes that hold the address, of any type and table; used is the one among them
    // the kernel's answer stands for.
    std::vector<const netlink::RouteRecord *> holding;
    for (const netlink::RouteRecord &record : tables.routes) {
        if (!contains(record.destination, record.prefixLength, address))
            continue;
        holding.push_back(&record);
        if (routed && route.type != RTN_LOCAL && record.type == RTN_UNICAST &&
            record.interfaceIndex == route.interfaceIndex && record.gateway == route.gateway &&
            record.table == route.table && (!used || record.prefixLength > used->prefixLength))
            used = &record;
    }
    if (used)
        r.facts << QStringLiteral("The route it matches is %1.").arg(routeText(*used, tables, tunnel));
    const netlink::RouteRecord *tunnelRoute = nullptr;
    for (const netlink::RouteRecord *record : holding) {
        // The default route is left out, because it would be listed for every address.
        if (record == used || record->prefixLength == 0)
            continue; // a default route holds every address
        r.overlappingRoutes << routeText(*record, tables, tunnel);
        // The first unicast route through a tunnel interface that holds the address. Step 5 uses
        // it to tell that the tunnel is shadowed.
        if (!tunnelRoute && record->type == RTN_UNICAST &&
            tunnel.contains(tables.name(record->interfaceIndex)))
            tunnelRoute = record;
    }
    if (!r.overlappingRoutes.isEmpty())
        r.facts << QStringLiteral("Other routes that hold %1: %2.")
                       .arg(r.address, r.overlappingRoutes.join(QStringLiteral("; ")));
    if (address.family == AF_INET) {
        const TRouteGuard guard(workstationOf(tables), tunnel, context.vpnServers);
        const RouteGuardVerdict verdict = guard.Check(r.address, QStringLiteral("255.255.255.255"));
        if (!verdict.allowed)
            r.facts << QStringLiteral("The route guard would refuse a route to %1 through the tunnel: %2.")
                           .arg(r.address, verdict.reason);
    }

    // 3. The interface and the next hop's neighbour entry.
    bool interfaceDown = false;
    bool neighbourFailed = false;
    QString nextHop;
    // Only a unicast route leaves through an interface towards a neighbour, so only it is examined
    // here.
    if (routed && route.type == RTN_UNICAST) {
        const auto link = tables.links.find(route.interfaceIndex);
        if (link != tables.links.end()) {
            r.interfaceState = interfaceStateText(link->second.flags);
            // "up, no carrier" counts as down, as does "down".
            interfaceDown = r.interfaceState != QLatin1String("up");
            r.facts << QStringLiteral("The interface %1 is %2.").arg(r.interfaceName, r.interfaceState);
            if (!resolvesAddresses(link->second))
                r.facts << QStringLiteral("It is a link without address resolution: it has no neighbour "
                                          "entries.");
        }
        const TNextHop hop = NextHopOf(answers, address);
        if (hop.address.family) {
            nextHop = hop.address.toString();
            // The neighbour entry read after the connects is preferred, because a connect makes
            // the kernel resolve the next hop. Either bytes or an error count as such an answer.
            const bool after = !answers.neighbourAfter.bytes.isEmpty() || answers.neighbourAfter.error;
            const TKernelAnswer &answer = after ? answers.neighbourAfter : answers.neighbour;
            std::vector<netlink::NeighbourRecord> entries;
            if (!answer.error)
                netlink::parseNeighbours(answer.bytes, entries);
            // The prefix is joined to "he ...", giving either "After the connect, the ..." or "The
            // ...".
            const QString when =
                after && !connects.isEmpty() ? QStringLiteral("After the connect, t") : QStringLiteral("T");
            if (entries.empty()) {
                r.neighbourState = QStringLiteral("none");
                r.facts << QStringLiteral(
                               "%1he kernel has no neighbour entry for the next hop %2 (one is made "
                               "when a packet goes there).")
                               .arg(when, nextHop);
            } else {
                // Only the first entry is reported; the look-up asks for one address on one
                // interface.
                const netlink::NeighbourRecord &entry = entries.front();
                r.neighbourState = netlink::neighbourStateText(entry.state);
                r.neighbourLinkAddress = linkAddressText(entry.linkAddress);
                // A failed entry is a failure at any time. An incomplete entry only counts as a
                // failure once connects have run and the entry still was not resolved; before any
                // connect, resolution may simply not have started.
                neighbourFailed = (entry.state & NUD_FAILED) ||
                                  ((entry.state & NUD_INCOMPLETE) && after && !connects.isEmpty());
                r.facts << (r.neighbourLinkAddress.isEmpty()
                                ? QStringLiteral("%1he neighbour entry of the next hop %2 is %3, without a "
                                                 "physical address.")
                                      .arg(when, nextHop, r.neighbourState)
                                : QStringLiteral("%1he neighbour entry of the next hop %2 is %3, with the "
                                                 "physical address %4.")
                                      .arg(when, nextHop, r.neighbourState, r.neighbourLinkAddress));
            }
        }
    }

    // 4. TCP sockets that already go to the address.
    std::vector<sockdiag::InetSocket> sockets;
    if (!answers.sockets4.error)
        sockdiag::parse(answers.sockets4.bytes, IPPROTO_TCP, sockets);
    if (!answers.sockets6.error)
        sockdiag::parse(answers.sockets6.bytes, IPPROTO_TCP, sockets);
    for (const sockdiag::InetSocket &s : sockets)
        if (s.remote == address && s.state != sockdiag::TcpListen)
            r.sockets << QStringLiteral("%1 to port %2, %3")
                             .arg(endpoint(s.local, s.localPort))
                             .arg(s.remotePort)
                             .arg(tcpStateText(s.state));
    // Sorted so the same sockets always read in the same order.
    r.sockets.sort();
    // When the IPv4 dump failed, this is reported instead of the list or "no socket".
    if (answers.sockets4.error)
        r.facts << QStringLiteral("The TCP sockets could not be read: %1.")
                       .arg(netlink::errorText(answers.sockets4.error));
    else if (r.sockets.isEmpty())
        r.facts << QStringLiteral("No TCP socket of this computer goes to %1.").arg(r.address);
    else {
        // With 13 sockets, the first 10 are named, followed by "and 3 more".
        constexpr int Shown = 10;
        QStringList shown = r.sockets.mid(0, Shown);
        if (r.sockets.size() > Shown)
            shown << QStringLiteral("and %1 more").arg(r.sockets.size() - Shown);
        r.facts << QStringLiteral("TCP sockets to %1: %2.").arg(r.address, shown.join(QStringLiteral("; ")));
    }

    // 5. The connects.
    for (const TConnectAttempt &c : connects) {
        switch (c.outcome) {
        case TConnectAttempt::Connected:
            r.facts << QStringLiteral("A TCP connection to port %1 was made in %2 ms.")
                           .arg(c.port)
                           .arg(c.elapsedMs);
            break;
        case TConnectAttempt::Refused:
            r.facts << QStringLiteral(
                           "The connect to port %1 was refused after %2 ms: the address answers, but "
                           "nothing listens on that port.")
                           .arg(c.port)
                           .arg(c.elapsedMs);
            break;
        case TConnectAttempt::TimedOut:
            r.facts << QStringLiteral("The connect to port %1 got no answer within %2.")
                           .arg(c.port)
                           .arg(seconds(c.elapsedMs));
            break;
        case TConnectAttempt::Unreachable:
        case TConnectAttempt::Failed:
            r.facts << QStringLiteral("The connect to port %1 failed after %2 ms: %3.")
                           .arg(c.port)
                           .arg(c.elapsedMs)
                           .arg(c.errorText);
            break;
        }
    }
    // Explains the router's ports that PortsToTry left out because a connection to them is already
    // established.
    if (request.port < 0 && routed && ParseCheckAddress(context.routerAddress) == address) {
        for (const quint16 port : context.routerPorts)
            if (connectedTo(answers, address, port))
                r.facts << QStringLiteral(
                               "The router's serial port %1 was not tried: this computer is connected "
                               "to it already (the virtual port's link), and a second connection "
                               "could take it over.")
                               .arg(port);
    }
    // Applies when no connect ran at all, including when every router port was already connected
    // or the address is not the router's.
    if (connects.isEmpty() && routed && request.port < 0)
        r.facts << QStringLiteral("No port was tried: give a TCP port to try a connection.");

    // Without a route the verdict set in step 1 stands, and the verdict below needs a route.
    if (!routed)
        return r;

    // The verdict: what stands first in the way.
    const QString where =
        r.throughTunnel ? QStringLiteral(" through the tunnel (interface %1)").arg(r.interfaceName)
        : r.tunnelKnown ? QStringLiteral(" outside the tunnel (interface %1)").arg(r.interfaceName)
                        : QStringLiteral(" on the interface %1").arg(r.interfaceName);
    // failed is the first connect that did not connect; open lists the ports that did.
    const TConnectAttempt *failed = nullptr;
    QStringList open;
    for (const TConnectAttempt &c : r.connects) {
        if (c.outcome == TConnectAttempt::Connected)
            open << QString::number(c.port);
        else if (!failed)
            failed = &c;
    }
    // The first case that matches decides, in this order: own address, shadowed tunnel, interface
    // down, failed neighbour, failed connect, open port, or only routed.
    if (route.type == RTN_LOCAL) {
        r.verdict = TAddressCheckResult::OwnAddress;
        r.summary = QStringLiteral("%1 is an address of this computer itself.").arg(r.address);
    } else if (tunnelRoute && !r.throughTunnel) {
        r.verdict = TAddressCheckResult::Shadowed;
        // A matched route without a gateway is a directly connected network, which is named in the
        // message.
        const bool local = used && !used->gateway.family;
        r.summary =
            local ? QStringLiteral("%1 is not reached through the tunnel: the local network %2/%3 of the "
                                   "interface %4 holds the same address, and the kernel sends the "
                                   "packets there.")
                        .arg(r.address, used->destination.toString())
                        .arg(used->prefixLength)
                        .arg(r.interfaceName)
                  : QStringLiteral("%1 is not reached through the tunnel: the route through the tunnel "
                                   "holds it, but the kernel prefers a route%2.")
                        .arg(r.address, where);
    } else if (interfaceDown) {
        r.verdict = TAddressCheckResult::InterfaceDown;
        r.summary = QStringLiteral("%1 cannot be reached: the interface %2 of its route is %3.")
                        .arg(r.address, r.interfaceName, r.interfaceState);
    } else if (neighbourFailed) {
        r.verdict = TAddressCheckResult::NeighbourFailed;
        // When the next hop is the address itself, the host is on the link; otherwise it is the
        // gateway that does not answer.
        r.summary = nextHop == r.address
                        ? QStringLiteral("%1 does not answer on the interface %2: its address could not be "
                                         "resolved (neighbour entry %3).")
                              .arg(r.address, r.interfaceName, r.neighbourState)
                        : QStringLiteral("%1 cannot be reached: the gateway %2 on the interface %3 does not "
                                         "answer (neighbour entry %4).")
                              .arg(r.address, nextHop, r.interfaceName, r.neighbourState);
    } else if (failed) {
        // Only the first failed connect is named; the ports that connected are added at the end of
        // the summary.
        switch (failed->outcome) {
        case TConnectAttempt::Refused:
            r.verdict = TAddressCheckResult::PortRefused;
            r.summary = QStringLiteral("%1 is reached%2, but nothing listens on port %3: the connection was "
                                       "refused.")
                            .arg(r.address, where)
                            .arg(failed->port);
            break;
        case TConnectAttempt::TimedOut:
            r.verdict = TAddressCheckResult::PortTimedOut;
            r.summary = QStringLiteral("%1 does not answer on port %2%3 within %4: the host may be off, or a "
                                       "firewall drops the packets.")
                            .arg(r.address)
                            .arg(failed->port)
                            .arg(where, seconds(failed->elapsedMs));
            break;
        case TConnectAttempt::Unreachable:
            r.verdict = TAddressCheckResult::PortUnreachable;
            r.summary =
                QStringLiteral("%1 cannot be reached%2: %3.").arg(r.address, where, failed->errorText);
            break;
        default:
            r.verdict = TAddressCheckResult::PortFailed;
            r.summary = QStringLiteral("The connect to %1 port %2 failed: %3.")
                            .arg(r.address)
                            .arg(failed->port)
                            .arg(failed->errorText);
            break;
        }
        // For example, 4001 refused and 4002 connected give the PortRefused summary followed by "
        // Port 4002 answers."
        if (!open.isEmpty())
            r.summary += QStringLiteral(" Port %1 answers.").arg(open.join(QStringLiteral(", ")));
    } else if (!open.isEmpty()) {
        r.verdict = TAddressCheckResult::PortOpen;
        r.summary =
            QStringLiteral("%1 answers on port %2%3.").arg(r.address, open.join(QStringLiteral(", ")), where);
    } else {
        r.verdict = TAddressCheckResult::Routed;
        r.summary = QStringLiteral("The kernel sends packets for %1%2; no connection was tried.")
                        .arg(r.address, where);
    }
    return r;
}

// ---- running a check

class TAddressCheck::Run : public QObject
{
public:
    // One check in progress. It is a child of the check object, so it is deleted with it if it has
    // not finished.
    Run(TAddressCheck &owner, TAddressCheckRequest request, TAddressCheckContext context,
        std::function<void(const TAddressCheckResult &)> done)
        : QObject(&owner), m_owner(owner), m_request(std::move(request)), m_context(std::move(context)),
          m_done(std::move(done))
    {
    }

    // Runs from the event loop, never within Start. The kernel is asked first; then the connects
    // start, and the judgement waits for the last of them.
    void start()
    {
        const IpAddress address = ParseCheckAddress(m_request.address);
        if (address.family) {
            // The next hop is kept so finish can read its neighbour entry again after the
            // connects.
            m_answers = m_owner.lookUp(address);
            m_hop = NextHopOf(m_answers, address);
            // No route: a connect would only repeat the kernel's answer.
            if (!m_answers.route.error)
                for (const quint16 port : PortsToTry(m_request, m_context, m_answers))
                    connectTo(address, port);
        }
        // With no connect started (invalid address, no route, or no port to try), the check is
        // judged at once.
        if (m_pending == 0)
            finish();
    }

private:
    // Starts one connect and records its outcome. Exactly one of three signals ends it: connected,
    // an error, or the timer.
    void connectTo(const IpAddress &address, quint16 port)
    {
        // The attempt's place in m_connects is captured by index. It is pre-filled as Failed after
        // 0 ms until end writes it.
        const int index = static_cast<int>(m_connects.size());
        m_connects.append(TConnectAttempt{port, TConnectAttempt::Failed, 0, {}});
        // m_pending counts the attempts still open; the one that brings it to 0 calls finish.
        ++m_pending;
        // The timer is a child of the socket, so it goes when the socket is deleted.
        auto *socket = new QTcpSocket(this);
        auto *timer = new QTimer(socket);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer); // the time limit is reported
        // The clock is shared because the end lambda is copied into three connections and all of
        // them must read the same clock.
        auto clock = std::make_shared<QElapsedTimer>();
        // Writes the outcome and tears the socket down. Its order matters: disconnecting the
        // socket from this Run first keeps any later signal of the socket, such as one raised by
        // abort, from calling end again and counting m_pending down twice.
        const auto end = [this, socket, timer, index, clock](TConnectAttempt::Outcome outcome,
                                                             const QString &error) {
            TConnectAttempt &c = m_connects[index];
            c.outcome = outcome;
            c.elapsedMs = clock->elapsed();
            c.errorText = error;
            timer->stop();
            socket->disconnect(this);
            // A reset ends the probe at once: the peer (a serial port server may take one client only)
            // keeps no half-closed connection of it.
            if (socket->socketDescriptor() >= 0) {
                // Linger on with a time of 0 makes closing send a reset instead of a normal close.
                const linger reset{1, 0};
                ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                             sizeof reset);
            }
            // abort closes at once; deleteLater waits until the signal handler that called end has
            // returned.
            socket->abort();
            socket->deleteLater();
            if (--m_pending == 0)
                finish();
        };
        connect(socket, &QTcpSocket::connected, this, [end] { end(TConnectAttempt::Connected, {}); });
        connect(socket, &QTcpSocket::errorOccurred, this, [end, socket](QAbstractSocket::SocketError error) {
            // Refused means the host answered; a network error is treated as unreachable; any
            // error not listed here becomes Failed with the socket's error text.
            const TConnectAttempt::Outcome outcome =
                error == QAbstractSocket::ConnectionRefusedError ? TConnectAttempt::Refused
                : error == QAbstractSocket::NetworkError         ? TConnectAttempt::Unreachable
                : error == QAbstractSocket::SocketTimeoutError   ? TConnectAttempt::TimedOut
                                                                 : TConnectAttempt::Failed;
            end(outcome, socket->errorString());
        });
        // The timer's end has an empty error text, and its elapsed time is close to the owner's
        // connect timeout.
        connect(timer, &QTimer::timeout, this, [end] { end(TConnectAttempt::TimedOut, {}); });
        QHostAddress host;
        // The address is handed to Qt as text; an IPv6 address reaches the socket as IPv6.
        host.setAddress(address.toString());
        // The clock starts just before the timer and the connect, so elapsedMs measures the
        // connect alone.
        clock->start();
        timer->start(m_owner.m_connectTimeout);
        socket->connectToHost(host, port);
    }

    // Runs once, after the lookups and after every connect has ended.
    void finish()
    {
        // The connects have made the kernel resolve the next hop, so its neighbour entry is read
        // again for the judgement.
        if (!m_connects.isEmpty() && m_hop.address.family)
            m_answers.neighbourAfter = m_owner.m_kernel->Neighbour(m_hop.address, m_hop.interfaceIndex);
        const TAddressCheckResult result = JudgeAddress(m_request, m_context, m_answers, m_connects);
        // The owner keeps the answers of the last finished run.
        m_owner.m_lastAnswers = m_answers;
        // The callback is moved into a local, and deleteLater only schedules the deletion, so the
        // callback can run, and even start another check, without relying on this Run's members.
        const auto done = std::move(m_done);
        deleteLater();
        if (done)
            done(result);
    }

    TAddressCheck &m_owner;
    TAddressCheckRequest m_request;
    TAddressCheckContext m_context;
    std::function<void(const TAddressCheckResult &)> m_done;
    TAddressCheckAnswers m_answers;
    TNextHop m_hop;
    QList<TConnectAttempt> m_connects;
    int m_pending = 0;
};

// The context is a function, so each Start and each Inspect reads the application's state as it is
// at that moment.
TAddressCheck::TAddressCheck(std::function<TAddressCheckContext()> context, QObject *parent)
    : QObject(parent), m_context(std::move(context))
{
}

TAddressCheck::~TAddressCheck() = default;

// The route look-up and the link dump come before the neighbour request, because NextHopOf needs
// both to pick the next hop and its interface.
TAddressCheckAnswers TAddressCheck::lookUp(const IpAddress &address)
{
    TAddressCheckAnswers a;
    a.route = m_kernel->Route(address);
    a.links = m_kernel->Dump(netlink::Table::Links);
    a.addresses = m_kernel->Dump(netlink::Table::Addresses);
    a.routes = m_kernel->Dump(netlink::Table::Routes);
    a.sockets4 = m_kernel->Sockets(AF_INET);
    a.sockets6 = m_kernel->Sockets(AF_INET6);
    const TNextHop hop = NextHopOf(a, address);
    // With no next hop, the neighbour answer stays empty, and JudgeAddress reports no entry.
    if (hop.address.family)
        a.neighbour = m_kernel->Neighbour(hop.address, hop.interfaceIndex);
    return a;
}

// Answers through done, always from the event loop and never before Start returns.
void TAddressCheck::Start(const TAddressCheckRequest &request,
                          std::function<void(const TAddressCheckResult &)> done)
{
    // The context is read now, when Start is called, not when the run begins.
    auto *run = new Run(*this, request, m_context ? m_context() : TAddressCheckContext{}, std::move(done));
    // Never from within Start: the caller may not be ready for the answer yet.
    QTimer::singleShot(0, run, [run] { run->start(); });
}

// Judges at once, without any connect and without keeping the answers; for text that is not an
// address the kernel is not asked at all.
TAddressCheckResult TAddressCheck::Inspect(const TAddressCheckRequest &request)
{
    const IpAddress address = ParseCheckAddress(request.address);
    TAddressCheckAnswers answers;
    if (address.family)
        answers = lookUp(address);
    return JudgeAddress(request, m_context ? m_context() : TAddressCheckContext{}, answers, {});
}

} // namespace quarvo::client
