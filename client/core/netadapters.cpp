#include "client/core/netadapters.h"

#include "platform/netif.h"

#include <QFile>
#include <QHash>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvo::client {

namespace {

const QString NoAddress = QStringLiteral("0.0.0.0");

} // namespace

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
        entry.IpAddress = netif::dotted(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        entry.SubnetMask =
            netif::dotted(reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
    }
    ::freeifaddrs(all);

    const QHash<QString, QString> gateways = netif::defaultGateways();
    for (tNetworkInterface &entry : list) {
        entry.Gateway = gateways.value(entry.Name, NoAddress);
        entry.Broadcast = netif::broadcastAddress(entry.IpAddress, entry.SubnetMask);
        const QString driver = netif::driverName(entry.Name);
        entry.Description =
            driver.isEmpty() ? entry.Name : entry.Name + QStringLiteral(" (") + driver + QLatin1Char(')');
    }
    return true;
}

QString FindVpnAdapter()
{
    return FindVpnAdapter(TunDevicePath);
}

QString TVpnAdapterCheck::FindVpnAdapter()
{
    return quarvo::client::FindVpnAdapter();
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
