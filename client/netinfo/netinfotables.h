#pragma once

// Where the network information window gets the system's tables from. The kernel's own tables in the
// program (TKernelTables); recorded kernel answers in tests.

#include "platform/netlink.h"
#include "platform/netstats.h"
#include "platform/procsockets.h"
#include "platform/sockdiag.h"

#include <vector>

namespace quarvo::client::netinfo {

// Every call returns 0 or an errno value; the window shows the system's text for it.
class INetTables
{
public:
    virtual ~INetTables() = default;

    virtual int Links(std::vector<netlink::LinkRecord> &out) = 0;
    virtual netlink::LinkDetails Details(const netlink::LinkRecord &link) = 0;
    virtual int Addresses(std::vector<netlink::AddressRecord> &out) = 0;
    virtual int Neighbours(std::vector<netlink::NeighbourRecord> &out) = 0;
    virtual int Routes(std::vector<netlink::RouteRecord> &out) = 0;
    // The sockets of one family and protocol whose kernel state is in `states` (sockdiag::stateBit).
    virtual int Sockets(int family, int protocol, std::uint32_t states,
                        std::vector<sockdiag::InetSocket> &out) = 0;
    virtual int Owners(procsockets::SocketOwners &out) = 0;
    // IPv4 counters ("snmp") or IPv6 counters ("snmp6"; ENOENT when the kernel has no IPv6).
    virtual int Counters(bool ipv6, netstats::Counters &out) = 0;
    virtual int CloseSocket(const sockdiag::InetSocket &socket) = 0;
};

// The tables of the network namespace of the calling thread.
class TKernelTables : public INetTables
{
public:
    int Links(std::vector<netlink::LinkRecord> &out) override;
    netlink::LinkDetails Details(const netlink::LinkRecord &link) override;
    int Addresses(std::vector<netlink::AddressRecord> &out) override;
    int Neighbours(std::vector<netlink::NeighbourRecord> &out) override;
    int Routes(std::vector<netlink::RouteRecord> &out) override;
    int Sockets(int family, int protocol, std::uint32_t states,
                std::vector<sockdiag::InetSocket> &out) override;
    int Owners(procsockets::SocketOwners &out) override;
    int Counters(bool ipv6, netstats::Counters &out) override;
    int CloseSocket(const sockdiag::InetSocket &socket) override;
};

} // namespace quarvo::client::netinfo
