/*
 * Builds sock_diag requests as a netlink header followed by an inet_diag_req_v2 and sends them
 * with netlink::request. dump asks for every socket whose state bit is set, parse turns each
 * SOCK_DIAG_BY_FAMILY message into an InetSocket, and read chains the two. destroy and find each
 * send one exact socket identity built by idOf: the first as SOCK_DESTROY with an acknowledgement,
 * the second as a single look-up.
 */
#include "platform/sockdiag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

namespace quarvo::sockdiag {

namespace {

struct Request
{
    nlmsghdr header;
    inet_diag_req_v2 body;
};

QByteArray message(std::uint16_t type, std::uint16_t flags, const inet_diag_req_v2 &body)
{
    // Value-initialisation leaves every field not set here at zero, including the header fields
    // this function does not fill.
    Request r{};
    r.header.nlmsg_type = type;
    r.header.nlmsg_flags = flags;
    r.body = body;
    return QByteArray(reinterpret_cast<const char *>(&r), sizeof r);
}

inet_diag_sockid idOf(const IpAddress &local, std::uint16_t localPort, const IpAddress &remote,
                      std::uint16_t remotePort, std::uint32_t interfaceIndex, std::uint64_t cookie)
{
    inet_diag_sockid id{};
    // Ports go in network byte order: port 443 (0x01BB) is stored as the bytes 0x01, 0xBB.
    id.idiag_sport = htons(localPort);
    id.idiag_dport = htons(remotePort);
    // Only size() bytes are copied; the rest of the 16-byte arrays stays zero from
    // value-initialisation.
    std::memcpy(id.idiag_src, local.bytes.data(), static_cast<size_t>(local.size()));
    std::memcpy(id.idiag_dst, remote.bytes.data(), static_cast<size_t>(remote.size()));
    id.idiag_if = interfaceIndex;
    // The 64-bit cookie is split low word first: 0x0000000500000007 gives cookie[0] = 7 and
    // cookie[1] = 5.
    id.idiag_cookie[0] = static_cast<std::uint32_t>(cookie);
    id.idiag_cookie[1] = static_cast<std::uint32_t>(cookie >> 32);
    return id;
}

} // namespace

int dump(int family, int protocol, std::uint32_t states, QByteArray &answer)
{
    inet_diag_req_v2 body{};
    body.sdiag_family = static_cast<std::uint8_t>(family);
    body.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    body.idiag_states = states;
    return netlink::request(NETLINK_SOCK_DIAG, message(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, body),
                            answer, true);
}

int parse(QByteArrayView answer, int protocol, std::vector<InetSocket> &out)
{
    return netlink::forEachMessage(answer, [&](unsigned type, unsigned, QByteArrayView payload) {
        // Messages of other types are skipped rather than treated as errors.
        if (type != SOCK_DIAG_BY_FAMILY)
            return 0;
        inet_diag_msg m;
        // A payload shorter than inet_diag_msg gives EBADMSG instead of a read past its end.
        if (payload.size() < static_cast<qsizetype>(sizeof m))
            return EBADMSG;
        std::memcpy(&m, payload.data(), sizeof m);
        if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6)
            return 0;
        InetSocket s;
        s.family = m.idiag_family;
        s.protocol = protocol;
        s.state = m.idiag_state;
        s.local = IpAddress::fromBytes(m.idiag_family, m.id.idiag_src);
        s.localPort = ntohs(m.id.idiag_sport);
        s.remote = IpAddress::fromBytes(m.idiag_family, m.id.idiag_dst);
        s.remotePort = ntohs(m.id.idiag_dport);
        s.interfaceIndex = m.id.idiag_if;
        // Reassembles the cookie exactly as idOf splits it, so a parsed socket can be handed
        // straight to destroy.
        s.cookie = m.id.idiag_cookie[0] | (static_cast<std::uint64_t>(m.id.idiag_cookie[1]) << 32);
        s.inode = m.idiag_inode;
        s.uid = m.idiag_uid;
        out.push_back(s);
        return 0;
    });
}

int read(int family, int protocol, std::uint32_t states, std::vector<InetSocket> &out)
{
    QByteArray answer;
    if (const int error = dump(family, protocol, states, answer))
        return error;
    return parse(answer, protocol, out);
}

int destroy(const InetSocket &socket)
{
    inet_diag_req_v2 body{};
    body.sdiag_family = static_cast<std::uint8_t>(socket.family);
    body.sdiag_protocol = static_cast<std::uint8_t>(socket.protocol);
    // Every state is allowed, so only the identity below selects the socket.
    body.idiag_states = AllStates;
    body.id = idOf(socket.local, socket.localPort, socket.remote, socket.remotePort, socket.interfaceIndex,
                   socket.cookie);
    QByteArray answer;
    if (const int error = netlink::request(
            NETLINK_SOCK_DIAG, message(SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK, body), answer, false))
        return error;
    // Every message is accepted by the callback, so only what netlink::forEachMessage itself
    // reports is returned.
    return netlink::forEachMessage(answer, [](unsigned, unsigned, QByteArrayView) { return 0; });
}

std::optional<InetSocket> find(int family, int protocol, const IpAddress &local, std::uint16_t localPort,
                               const IpAddress &remote, std::uint16_t remotePort)
{
    inet_diag_req_v2 body{};
    body.sdiag_family = static_cast<std::uint8_t>(family);
    body.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    body.idiag_states = AllStates;
    body.id = idOf(local, localPort, remote, remotePort, 0, 0);
    // With INET_DIAG_NOCOOKIE the kernel matches on the endpoints alone, not on a cookie.
    body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    QByteArray answer;
    // Without NLM_F_DUMP the kernel answers with one socket at most; any errno from the request or
    // from parse is dropped and becomes an empty result.
    if (netlink::request(NETLINK_SOCK_DIAG, message(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, body), answer, false))
        return std::nullopt;
    std::vector<InetSocket> found;
    if (parse(answer, protocol, found) || found.empty())
        return std::nullopt;
    return found.front();
}

} // namespace quarvo::sockdiag
