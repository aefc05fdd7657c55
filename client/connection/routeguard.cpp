/*
 * Checks a proposed tunnel route against the workstation's addresses and routes before it is
 * added. Dotted texts become host-order 32-bit values. Check runs four tests in turn: capture of
 * the VPN server, overlap with directly connected networks, capture of a default gateway, and
 * capture of an own address. The first collision found becomes the verdict. Interfaces named as
 * tunnel interfaces are skipped by all four tests. RefusalMessage turns a verdict into user text,
 * and the static helpers map addresses to interface names.
 */
#include "client/connection/routeguard.h"

#include "client/core/settings.h"
#include "client/core/textcodec.h"
#include "platform/netif.h"

#include <QHostAddress>
#include <QtEndian>

namespace quarvo::client {

namespace {

bool parse(const QString &text, quint32 &value)
{
    if (!IsIPv4Address(text))
        return false;
    bool ok = false;
    value = QHostAddress(text).toIPv4Address(&ok);
    return ok;
}

QString dotted(quint32 value)
{
    // The host-order value is turned back to big-endian before it is handed to netif::dotted.
    return netif::dotted(qToBigEndian(value));
}

int prefixLength(quint32 mask)
{
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits)))
        ++bits;
    return bits;
}

QString networkText(quint32 address, quint32 mask)
{
    return dotted(address & mask) + QLatin1Char('/') + QString::number(prefixLength(mask));
}

bool contains(quint32 network, quint32 mask, quint32 address)
{
    // With mask 0 every address is contained.
    return (address & mask) == (network & mask);
}

bool overlaps(quint32 n1, quint32 m1, quint32 n2, quint32 m2)
{
    const quint32 common = m1 & m2;
    return (n1 & common) == (n2 & common);
}

} // namespace

WorkstationNetwork WorkstationNetwork::Current()
{
    return {netif::ipv4Addresses(), netif::ipv4Routes()};
}

TRouteGuard::TRouteGuard(WorkstationNetwork network, QStringList tunnelInterfaces, QStringList vpnServers)
    : m_network(std::move(network)), m_tunnel(std::move(tunnelInterfaces)), m_servers(std::move(vpnServers))
{
}

bool TRouteGuard::outsideTunnel(const QString &interfaceName) const
{
    return !m_tunnel.contains(interfaceName);
}

QStringList TRouteGuard::InterfacesWithAddress(const WorkstationNetwork &network,
                                               const QStringList &addresses)
{
    QStringList names;
    // Unparsable texts are skipped. Each interface is listed once, in the order it is first found.
    for (const QString &text : addresses) {
        quint32 a = 0;
        if (!parse(text, a))
            continue;
        for (const netif::Ipv4Address &entry : network.addresses)
            if (entry.address == a && !names.contains(entry.interfaceName))
                names << entry.interfaceName;
    }
    return names;
}

QStringList TRouteGuard::InterfacesReaching(const WorkstationNetwork &network, const QString &address)
{
    QStringList names;
    quint32 a = 0;
    if (!parse(address, a))
        return names;
    // Entries with mask 0 are skipped, because with mask 0 every address would match.
    for (const netif::Ipv4Address &entry : network.addresses)
        if (entry.mask != 0 && contains(entry.address, entry.mask, a) && !names.contains(entry.interfaceName))
            names << entry.interfaceName;
    return names;
}

RouteGuardVerdict TRouteGuard::Check(const QString &networkText_, const QString &maskText) const
{
    quint32 net = 0, mask = 0;
    // Texts that are no addresses give the default verdict, which is allowed with an empty reason.
    if (!parse(networkText_, net) || !parse(maskText, mask))
        return {};
    net &= mask;
    const int prefix = prefixLength(mask);

    // 1. The VPN server: captured when the new route is the most specific one that holds its address.
    for (const QString &server : m_servers) {
        quint32 s = 0;
        if (!parse(server, s) || !contains(net, mask, s))
            continue;
        bool moreSpecific = false;
        // A server address inside the new network is spared only when a route outside the tunnel
        // with a longer prefix already holds it. For example, a /32 route to the server keeps it
        // out of a /16 tunnel route. The first server left uncovered refuses the route.
        for (const netif::Ipv4Route &r : m_network.routes)
            if (outsideTunnel(r.interfaceName) && prefixLength(r.mask) > prefix &&
                contains(r.destination, r.mask, s))
                moreSpecific = true;
        if (!moreSpecific)
            return {false, QStringLiteral("it contains the address %1 of the VPN server").arg(dotted(s))};
    }
    // 2. A network an interface outside the tunnel is directly connected to.
    for (const netif::Ipv4Address &a : m_network.addresses) {
        // Tunnel interfaces are skipped here. So are mask 0, which would overlap everything, and
        // /32 addresses, which step 4 tests.
        if (!outsideTunnel(a.interfaceName) || a.mask == 0 || a.mask == 0xFFFFFFFFu)
            continue;
        if (overlaps(net, mask, a.address, a.mask))
            return {false,
                    QStringLiteral("it overlaps the local network %1 of the interface %2")
                        .arg(networkText(a.address, a.mask), a.interfaceName),
                    true};
    }
    for (const netif::Ipv4Route &r : m_network.routes) {
        // Gateway-less routes outside the tunnel are on-link networks. Their default route (mask
        // 0) is skipped.
        if (!outsideTunnel(r.interfaceName) || r.gateway != 0 || r.mask == 0)
            continue;
        if (overlaps(net, mask, r.destination, r.mask))
            return {false,
                    QStringLiteral("it overlaps the local network %1 of the interface %2")
                        .arg(networkText(r.destination, r.mask), r.interfaceName),
                    true};
    }
    // 3. The default gateway.
    for (const netif::Ipv4Route &r : m_network.routes) {
        // Only default routes with a gateway are tested, and only their gateway address.
        if (!outsideTunnel(r.interfaceName) || r.mask != 0 || r.gateway == 0)
            continue;
        if (contains(net, mask, r.gateway))
            return {false,
                    QStringLiteral("it contains the default gateway %1 of the interface %2")
                        .arg(dotted(r.gateway), r.interfaceName),
                    true};
    }
    // 4. The workstation's own addresses (also those without a network of their own).
    for (const netif::Ipv4Address &a : m_network.addresses) {
        // This also catches the /32 and mask-0 addresses that step 2 skipped.
        if (outsideTunnel(a.interfaceName) && contains(net, mask, a.address))
            return {false,
                    QStringLiteral("it contains the address %1 of the interface %2")
                        .arg(dotted(a.address), a.interfaceName),
                    true};
    }
    return {};
}

QString TRouteGuard::RefusalMessage(const QString &network, const QString &mask,
                                    const RouteGuardVerdict &verdict)
{
    QString text =
        QStringLiteral("The route to the machine network %1 (mask %2) was not added, because it would cut "
                       "this computer off its own network or the VPN server: %3.\r\n"
                       "Please ask the portal's administrator to give the machine another network, or "
                       "connect this computer to a local network that does not use these addresses.")
            .arg(network, mask, verdict.reason);
    // Only local-network collisions get the dont_routecheck hint. Capturing the VPN server leaves
    // localNetwork false, so no override is offered.
    if (verdict.localNetwork)
        text += QStringLiteral("\r\nIf you know that the overlap does no harm, switch on \"%1\" on the "
                               "Options tab of the settings (setting dont_routecheck).")
                    .arg(RouteCheckCaption);
    return text;
}

} // namespace quarvo::client
