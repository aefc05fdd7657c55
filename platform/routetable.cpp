/*
 * Reads the IPv4 addresses of interfaces that are up through getifaddrs, and the main routing
 * table from /proc/net/route, turning every address and mask into a host-order number.
 */
#include "platform/routetable.h"

#include <QFile>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

namespace quarvo::netif {

QList<Ipv4Address> ipv4Addresses()
{
    QList<Ipv4Address> list;
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0)
        return list;
    for (const ifaddrs *a = all; a; a = a->ifa_next) {
        // Entries without an address, of another family or on an interface that is down are
        // skipped. An interface with several IPv4 addresses yields one entry for each, and the
        // mask stays 0 when none is given.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP))
            continue;
        Ipv4Address entry;
        entry.interfaceName = QString::fromLocal8Bit(a->ifa_name);
        entry.address = ntohl(reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
        if (a->ifa_netmask)
            entry.mask = ntohl(reinterpret_cast<const sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr);
        list.append(entry);
    }
    ::freeifaddrs(all);
    return list;
}

QList<Ipv4Route> ipv4Routes()
{
    QList<Ipv4Route> list;
    QFile table(QStringLiteral("/proc/net/route"));
    if (!table.open(QIODevice::ReadOnly))
        return list;
    const QList<QByteArray> lines = table.readAll().split('\n');
    // Starting at 1 skips the heading line; the empty piece after the last newline has too few
    // fields and is skipped as well.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // simplified collapses the tabs and spaces between columns, so fields 0 to 7 are Iface,
        // Destination, Gateway, Flags, RefCnt, Use, Metric and Mask.
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        if (f.size() < 8)
            continue;
        bool okDest = false, okGw = false, okFlags = false, okMask = false;
        // The table prints each address as the host's reading of the network-order bytes.
        const quint32 dest = f[1].toUInt(&okDest, 16);
        const quint32 gateway = f[2].toUInt(&okGw, 16);
        const uint flags = f[3].toUInt(&okFlags, 16);
        const quint32 mask = f[7].toUInt(&okMask, 16);
        if (!okDest || !okGw || !okFlags || !okMask || !(flags & RTF_UP))
            continue;
        Ipv4Route route;
        route.interfaceName = QString::fromLocal8Bit(f[0]);
        // Example: on a little-endian host the column 0101A8C0 reads as 0x0101A8C0, and ntohl
        // turns it into 0xC0A80101.
        route.destination = ntohl(dest);
        route.mask = ntohl(mask);
        // Without RTF_GATEWAY the network is directly connected, and the gateway is reported as 0.
        route.gateway = (flags & RTF_GATEWAY) ? ntohl(gateway) : 0;
        list.append(route);
    }
    return list;
}

} // namespace quarvo::netif
