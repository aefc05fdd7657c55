/*
 * Implements INetTables by forwarding each call to the platform layer's netlink, sockdiag,
 * procsockets and netstats functions, passing their error codes back unchanged.
 */
#include "client/netinfo/netinfotables.h"

namespace quarvo::client::netinfo {

int TKernelTables::Links(std::vector<netlink::LinkRecord> &out)
{
    return netlink::readLinks(out);
}

netlink::LinkDetails TKernelTables::Details(const netlink::LinkRecord &link)
{
    return netlink::linkDetails(link.name);
}

int TKernelTables::Addresses(std::vector<netlink::AddressRecord> &out)
{
    return netlink::readAddresses(out);
}

int TKernelTables::Neighbours(std::vector<netlink::NeighbourRecord> &out)
{
    return netlink::readNeighbours(out);
}

int TKernelTables::Routes(std::vector<netlink::RouteRecord> &out)
{
    return netlink::readRoutes(out);
}

int TKernelTables::Sockets(int family, int protocol, std::uint32_t states,
                           std::vector<sockdiag::InetSocket> &out)
{
    return sockdiag::read(family, protocol, states, out);
}

int TKernelTables::Owners(procsockets::SocketOwners &out)
{
    // The owners object fills itself by scanning, and its return code is passed on.
    return out.scan();
}

int TKernelTables::Counters(bool ipv6, netstats::Counters &out)
{
    QByteArray text;
    // A read error is returned as it is, so ENOENT from a kernel without IPv6 reaches the caller;
    // only text that fails to parse becomes EBADMSG.
    if (const int error = netstats::readFile(ipv6 ? "snmp6" : "snmp", text))
        return error;
    const bool ok = ipv6 ? netstats::parseSnmp6(text, out) : netstats::parseSnmp(text, out);
    return ok ? 0 : EBADMSG;
}

int TKernelTables::CloseSocket(const sockdiag::InetSocket &socket)
{
    return sockdiag::destroy(socket);
}

} // namespace quarvo::client::netinfo
