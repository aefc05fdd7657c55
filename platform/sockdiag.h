#pragma once

// The kernel's table of TCP and UDP sockets through sock_diag (the netlink socket-diagnostics family):
// every socket of a family and protocol with its endpoints, state, owner uid and inode; exact look-up of
// one socket; and closing a socket from outside (SOCK_DESTROY, which needs the network-admin capability).
// As with rtnetlink, a dump's raw answer can be recorded and parsed later. Errors are errno values.

#include "platform/netlink.h"

#include <optional>

namespace quarvo::sockdiag {

using netlink::IpAddress;

struct InetSocket
{
    int family = 0;   // AF_INET or AF_INET6
    int protocol = 0; // IPPROTO_TCP or IPPROTO_UDP
    int state = 0;    // the kernel's TCP_* state number (UDP: TCP_CLOSE unbound or TCP_ESTABLISHED connected)
    IpAddress local;
    std::uint16_t localPort = 0;
    IpAddress remote;
    std::uint16_t remotePort = 0;
    std::uint32_t interfaceIndex = 0; // the device the socket is bound to, 0 for none
    std::uint64_t cookie = 0;         // the kernel's unique identity of the socket
    std::uint32_t inode = 0;          // 0 for sockets no file refers to (time-wait, half-open requests)
    std::uint32_t uid = 0;
};

// The kernel's TCP states (include/net/tcp_states.h), which sock_diag reports.
enum KernelTcpState
{
    TcpEstablished = 1,
    TcpSynSent,
    TcpSynRecv,
    TcpFinWait1,
    TcpFinWait2,
    TcpTimeWait,
    TcpClose,
    TcpCloseWait,
    TcpLastAck,
    TcpListen,
    TcpClosing,
    TcpNewSynRecv,
    // Not a state of a connection: asking for it also lists sockets that are bound but neither listen
    // nor connect (the kernel reports them as TcpClose).
    TcpBoundInactive,
};

constexpr std::uint32_t AllStates = ~0U;
constexpr std::uint32_t stateBit(int kernelState)
{
    return 1U << kernelState;
}

int dump(int family, int protocol, std::uint32_t states, QByteArray &answer);
// `protocol` is the one the answer was asked for (the kernel's messages do not carry it).
int parse(QByteArrayView answer, int protocol, std::vector<InetSocket> &out);
int read(int family, int protocol, std::uint32_t states, std::vector<InetSocket> &out);

// Closes the socket with exactly these endpoints and cookie as if the connection had been aborted.
// EPERM without the network-admin capability, ENOENT when the socket is gone, EOPNOTSUPP when the kernel
// was built without it.
int destroy(const InetSocket &socket);

// The one socket with exactly these endpoints (the kernel's own look-up); empty when there is none.
std::optional<InetSocket> find(int family, int protocol, const IpAddress &local, std::uint16_t localPort,
                               const IpAddress &remote, std::uint16_t remotePort);

} // namespace quarvo::sockdiag
