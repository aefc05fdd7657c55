#pragma once

// Single look-ups in the kernel's network tables through rtnetlink, as opposed to the dumps of
// platform/netlink.h: the route the kernel would use for one destination, the neighbour entry of one
// address on one link. As with the dumps, the kernel's answer is returned as received so that it can be
// recorded and parsed again later; errors are errno values.

#include "platform/netlink.h"

namespace quarvo::netlink {

// The kernel's answer to a route look-up for one destination.
struct RouteLookup
{
    IpAddress destination;
    int interfaceIndex = 0;
    IpAddress gateway;         // family 0: the destination is on the link itself
    IpAddress preferredSource; // the source address the kernel would pick; family 0 when none
    std::uint32_t table = 0;   // RT_TABLE_* number
    std::uint8_t type = 0;     // RTN_UNICAST, RTN_LOCAL, ...
};

// RTM_GETROUTE for `destination` (an error answer, such as ENETUNREACH for no route, is returned as the
// error, with the answer still filled).
int requestRoute(const IpAddress &destination, QByteArray &answer);
// The route of such an answer; ENOENT when it holds none.
int parseRouteLookup(QByteArrayView answer, RouteLookup &out);

// RTM_GETNEIGH for `address` on the link `interfaceIndex`: ENOENT when the kernel has no entry.
int requestNeighbour(const IpAddress &address, int interfaceIndex, QByteArray &answer);
// Parse the answer with parseNeighbours.

// The state bits of a neighbour entry as a word ("reachable", "stale", "failed", ...; "none" for 0).
QString neighbourStateText(unsigned state);

} // namespace quarvo::netlink
