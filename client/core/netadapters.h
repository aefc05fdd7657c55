#pragma once

// The workstation's network adapters as the client needs them: the local IPv4 addresses with their
// adapters (device configuration window) and the presence of the VPN adapter (start-up).

#include <QList>
#include <QString>

namespace quarvo::client {

struct tNetworkInterface
{
    QString Description; // readable name: the interface name and, where the kernel knows it, its driver
    QString IpAddress;   // first IPv4 address, dotted; "0.0.0.0" when the interface has none
    QString SubnetMask;  // mask of that address; "0.0.0.0" when there is none
    QString Gateway;     // first IPv4 default gateway through this interface; "0.0.0.0" when there is none
    QString Broadcast;   // (address AND mask) OR (NOT mask)
    QString Name;        // the kernel's interface name ("eth0")
};

// In the kernel's order of the interfaces; the loopback interface is left out.
using tNetworkInterfaceList = QList<tNetworkInterface>;

// Empties the list, then fills it; false (and an empty list) when the interface list cannot be read.
bool GetNetworkInterfaces(tNetworkInterfaceList &list);

// The default device of the TUN/TAP driver, through which OpenVPN's tunnel runs.
inline const QString TunDevicePath = QStringLiteral("/dev/net/tun");

// The VPN adapter's description ("TUN/TAP virtual network driver (/dev/net/tun)") when the TUN/TAP
// driver can be used (its device opens, or refuses only this user: the service opens it), else "".
QString FindVpnAdapter();
QString FindVpnAdapter(const QString &tunDevice);

// The start-up's check for the VPN adapter, as the main window's handlers ask it.
class IVpnAdapterCheck
{
public:
    virtual ~IVpnAdapterCheck() = default;
    // The adapter's description, or "" when there is none.
    virtual QString FindVpnAdapter() = 0;
};

class TVpnAdapterCheck : public IVpnAdapterCheck
{
public:
    QString FindVpnAdapter() override;
};

} // namespace quarvo::client
