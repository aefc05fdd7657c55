#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// The workstation's IPv4 addresses and main routing table as the kernel reports them. Addresses and masks
// are host-order numbers (192.168.1.1 is 0xC0A80101).
namespace quarvo::netif {

struct Ipv4Address
{
    QString interfaceName;
    quint32 address = 0;
    quint32 mask = 0;
};

struct Ipv4Route
{
    QString interfaceName;
    quint32 destination = 0;
    quint32 mask = 0;
    quint32 gateway = 0; // 0 for a directly connected network
};

// Every IPv4 address of every interface that is up, loopback included; empty when they cannot be read.
QList<Ipv4Address> ipv4Addresses();

// The routes of the main table that are up; empty when the table cannot be read.
QList<Ipv4Route> ipv4Routes();

} // namespace quarvo::netif
