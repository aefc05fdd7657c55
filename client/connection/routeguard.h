#pragma once

// The guard against machine routes that would cut the workstation off: before a route through the tunnel
// is added, its network is compared with the workstation's own network state outside the tunnel. A route
// is refused when it would capture the VPN server's address (the tunnel would carry its own packets), the
// default gateway or an address of the workstation's own interfaces, or when it overlaps a network that
// an interface outside the tunnel is directly connected to.

#include "platform/routetable.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quarvo::client {

// The workstation's network state as the guard compares it.
struct WorkstationNetwork
{
    QList<netif::Ipv4Address> addresses;
    QList<netif::Ipv4Route> routes;

    // The kernel's current state.
    static WorkstationNetwork Current();
};

struct RouteGuardVerdict
{
    bool allowed = true;
    QString reason; // what the route collides with, for the message and the log; empty when allowed
    // The collision is with this computer's own network (its networks, gateway or addresses), not with
    // the VPN server: the one a user may accept with the setting dont_routecheck.
    bool localNetwork = false;
};

class TRouteGuard
{
public:
    // tunnelInterfaces: the interfaces of the tunnel, left out of the comparison. vpnServers: the VPN
    // server's addresses (dotted; other texts are ignored).
    TRouteGuard(WorkstationNetwork network, QStringList tunnelInterfaces, QStringList vpnServers);

    // network and mask dotted; a route whose texts are no addresses is left to the service to refuse.
    RouteGuardVerdict Check(const QString &network, const QString &mask) const;

    // The interfaces that hold one of these addresses (dotted).
    static QStringList InterfacesWithAddress(const WorkstationNetwork &network, const QStringList &addresses);
    // The interfaces whose own network holds the address (dotted).
    static QStringList InterfacesReaching(const WorkstationNetwork &network, const QString &address);

    // The message for a refused route: names the route, what it collides with and what to do; for a
    // collision with the local network also the setting that lets the route through.
    static QString RefusalMessage(const QString &network, const QString &mask,
                                  const RouteGuardVerdict &verdict);

private:
    bool outsideTunnel(const QString &interfaceName) const;

    WorkstationNetwork m_network;
    QStringList m_tunnel;
    QStringList m_servers;
};

} // namespace quarvo::client
