#include "client/foundation/netadapters.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvo::client {

namespace {

const QString NoAddress = QStringLiteral("0.0.0.0");

QString dotted(in_addr_t networkOrder)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return QString::fromLatin1(text);
}

// The driver's name as the kernel reports it (ethtool's driver information, else the bound driver in
// sysfs, else the device type); "" when nothing is known.
QString driverName(const QString &interfaceName)
{
    const QByteArray name = interfaceName.toLocal8Bit();
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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

// First default gateway per interface from the main routing table, in the table's order.
QHash<QString, QString> defaultGateways()
{
    QHash<QString, QString> gateways;
    QFile routes(QStringLiteral("/proc/net/route"));
    if (!routes.open(QIODevice::ReadOnly))
        return gateways;
    const QList<QByteArray> lines = routes.readAll().split('\n');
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
            if (!gateways.contains(iface))
                gateways.insert(iface, dotted(gateway));
        }
    }
    return gateways;
}

} // namespace

QString BroadcastAddress(const QString &address, const QString &mask)
{
    in_addr a{}, m{};
    if (inet_pton(AF_INET, address.toLatin1().constData(), &a) != 1 ||
        inet_pton(AF_INET, mask.toLatin1().constData(), &m) != 1)
        return {};
    return dotted((a.s_addr & m.s_addr) | ~m.s_addr);
}

bool GetNetworkInterfaces(tNetworkInterfaceList &list)
{
    list.clear();
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0)
        return false;

    // Links come first, in the kernel's order; their addresses follow.
    QHash<QString, qsizetype> index;
    for (ifaddrs *i = all; i; i = i->ifa_next) {
        // A link without a hardware address (tun) comes without any address at all.
        const bool link = !i->ifa_addr || i->ifa_addr->sa_family == AF_PACKET;
        if (!link || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        const QString name = QString::fromLocal8Bit(i->ifa_name);
        if (index.contains(name))
            continue;
        tNetworkInterface entry;
        entry.Name = name;
        entry.IpAddress = NoAddress;
        entry.SubnetMask = NoAddress;
        index.insert(name, list.size());
        list.append(entry);
    }
    for (ifaddrs *i = all; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask)
            continue;
        // An address with a label ("eth0:1") belongs to the interface before the colon.
        QString name = QString::fromLocal8Bit(i->ifa_name);
        if (!index.contains(name))
            name = name.section(QLatin1Char(':'), 0, 0);
        const auto it = index.constFind(name);
        if (it == index.constEnd())
            continue;
        tNetworkInterface &entry = list[*it];
        if (entry.IpAddress != NoAddress)
            continue;
        entry.IpAddress = dotted(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        entry.SubnetMask = dotted(reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
    }
    ::freeifaddrs(all);

    const QHash<QString, QString> gateways = defaultGateways();
    for (tNetworkInterface &entry : list) {
        entry.Gateway = gateways.value(entry.Name, NoAddress);
        entry.Broadcast = BroadcastAddress(entry.IpAddress, entry.SubnetMask);
        const QString driver = driverName(entry.Name);
        entry.Description =
            driver.isEmpty() ? entry.Name : entry.Name + QStringLiteral(" (") + driver + QLatin1Char(')');
    }
    return true;
}

QString FindVpnAdapter()
{
    return FindVpnAdapter(TunDevicePath);
}

QString FindVpnAdapter(const QString &tunDevice)
{
    // Opening the device without configuring it creates no interface; it only shows the driver answers.
    // The tunnel itself is opened by the privileged service: a device that only refuses this user still
    // counts, a missing device or driver (ENOENT, ENODEV, ENXIO) does not.
    const QByteArray path = QFile::encodeName(tunDevice);
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    } else {
        struct stat info
        {
        };
        if ((errno != EACCES && errno != EPERM) || ::stat(path.constData(), &info) != 0 ||
            !S_ISCHR(info.st_mode))
            return {};
    }
    return QStringLiteral("TUN/TAP virtual network driver (") + tunDevice + QLatin1Char(')');
}

} // namespace quarvo::client
