/*
 * Reads interface facts that the address tables lack: a driver name through the ethtool ioctl with
 * sysfs fallbacks, and the IPv4 default gateways parsed from the text of /proc/net/route. Two
 * helpers convert between network-order integers and dotted text, and defaultGateways relies on
 * dotted to print the route table's hex fields.
 */
#include "platform/netif.h"

#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarvo::netif {

QString dotted(quint32 networkOrder)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return QString::fromLatin1(text);
}

QString broadcastAddress(const QString &address, const QString &mask)
{
    in_addr a{}, m{};
    if (inet_pton(AF_INET, address.toLatin1().constData(), &a) != 1 ||
        inet_pton(AF_INET, mask.toLatin1().constData(), &m) != 1)
        return {};
    return dotted((a.s_addr & m.s_addr) | ~m.s_addr);
}

QString driverName(const QString &interfaceName)
{
    const QByteArray name = interfaceName.toLocal8Bit();
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // ifr_name holds IFNAMSIZ bytes including the NUL, which the zeroed ifreq supplies.
    if (sock >= 0 && name.size() < IFNAMSIZ) {
        ethtool_drvinfo info{};
        info.cmd = ETHTOOL_GDRVINFO;
        ifreq request{};
        std::memcpy(request.ifr_name, name.constData(), static_cast<size_t>(name.size()));
        request.ifr_data = reinterpret_cast<char *>(&info);
        const bool ok = ::ioctl(sock, SIOCETHTOOL, &request) == 0;
        ::close(sock);
        if (ok && info.driver[0])
            return QString::fromLocal8Bit(info.driver,
                                          static_cast<qsizetype>(strnlen(info.driver, sizeof info.driver)));
    } else if (sock >= 0) {
        ::close(sock);
    }
    // Reached when ethtool fails or reports no driver; the target of the device/driver link ends
    // in the driver's directory name.
    const QString sys = QStringLiteral("/sys/class/net/") + interfaceName;
    const QFileInfo driverLink(sys + QStringLiteral("/device/driver"));
    if (driverLink.isSymLink())
        return QFileInfo(driverLink.symLinkTarget()).fileName();
    QFile uevent(sys + QStringLiteral("/uevent"));
    if (uevent.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = uevent.readAll().split('\n');
        for (const QByteArray &line : lines)
            if (line.startsWith("DEVTYPE="))
                return QString::fromLocal8Bit(line.mid(8));
    }
    return {};
}

QHash<QString, QString> defaultGateways()
{
    QHash<QString, QString> gateways;
    QFile routes(QStringLiteral("/proc/net/route"));
    if (!routes.open(QIODevice::ReadOnly))
        return gateways;
    const QList<QByteArray> lines = routes.readAll().split('\n');
    // Starts at 1 to skip the column header line; the fields are Iface, Destination, Gateway,
    // Flags and so on, with Mask eighth.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        if (f.size() < 8)
            continue;
        bool okDest = false, okGw = false, okFlags = false, okMask = false;
        const uint dest = f[1].toUInt(&okDest, 16);
        const uint gateway = f[2].toUInt(&okGw, 16);
        const uint flags = f[3].toUInt(&okFlags, 16);
        const uint mask = f[7].toUInt(&okMask, 16);
        if (!okDest || !okGw || !okFlags || !okMask)
            continue;
        // The table prints each address as the host's reading of the network-order bytes.
        if (dest == 0 && mask == 0 && (flags & RTF_GATEWAY) && (flags & RTF_UP)) {
            const QString iface = QString::fromLocal8Bit(f[0]);
            // Only the first default route listed for an interface is kept.
            if (!gateways.contains(iface))
                gateways.insert(iface, dotted(gateway));
        }
    }
    return gateways;
}

} // namespace quarvo::netif
