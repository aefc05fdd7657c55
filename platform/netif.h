#pragma once

#include <QHash>
#include <QString>

// What the kernel tells about network interfaces beyond their addresses.
namespace quarvo::netif {

// The driver's name as the kernel reports it (ethtool's driver information, else the bound driver in
// sysfs, else the device type); "" when nothing is known.
QString driverName(const QString &interfaceName);

// The first IPv4 default gateway (dotted) per interface name, from the main routing table.
QHash<QString, QString> defaultGateways();

} // namespace quarvo::netif
