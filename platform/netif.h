#pragma once

#include <QHash>
#include <QString>

// What the kernel tells about network interfaces beyond their addresses.
namespace quarvo::netif {

// The driver's name as the kernel reports it (ethtool's driver information, else the bound driver in
// sysfs, else the device type); "" when nothing is known.
QString driverName(const QString &interfaceName);

// An IPv4 address given in network byte order, as dotted text ("192.0.2.1").
QString dotted(quint32 networkOrder);
// The broadcast address of an IPv4 address and mask, both dotted; "" when either is not an address.
QString broadcastAddress(const QString &address, const QString &mask);

// The first IPv4 default gateway (dotted) per interface name, from the main routing table.
QHash<QString, QString> defaultGateways();

} // namespace quarvo::netif
