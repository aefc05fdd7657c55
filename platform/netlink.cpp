/*
 * Reads the kernel's link, address, neighbour and route tables over rtnetlink and turns the raw
 * replies into plain records, and gets link speed and driver name through ethtool. readLinks and
 * its siblings call dump, which builds one request per family, sends each through request and
 * requestOnce on a fresh socket, and concatenates the replies; the matching parser then walks
 * those bytes with forEachMessage and forEachAttribute. request repeats a dump that the kernel
 * marks as interrupted. The only state shared between calls is the atomic sequence counter.
 */
#include "platform/netlink.h"
#include "platform/netlinkattributes.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace quarvo::netlink {

// ---- addresses

IpAddress IpAddress::fromBytes(int family, const void *data)
{
    // Copies 16 bytes for AF_INET6 and 4 for any other family, so data must hold that many; size()
    // still reports 0 for a family other than these two.
    IpAddress a;
    a.family = family;
    std::memcpy(a.bytes.data(), data, family == AF_INET6 ? 16 : 4);
    return a;
}

int IpAddress::size() const
{
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

bool IpAddress::isUnspecified() const
{
    // For a family other than IPv4 or IPv6, size() is 0, the loop does not run and the address
    // counts as unspecified.
    for (int i = 0; i < size(); ++i)
        if (bytes[static_cast<std::size_t>(i)] != 0)
            return false;
    return true;
}

bool IpAddress::isIpv6LinkLocal() const
{
    // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second byte are 10, so
    // fe80 through febf qualify.
    return family == AF_INET6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

QString IpAddress::toString() const
{
    if (family != AF_INET && family != AF_INET6)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes.data(), text, sizeof text);
    return QString::fromLatin1(text);
}

QString errorText(int error)
{
    char buffer[256] = {};
    // The GNU form of strerror_r: its return value, which may point to a static string instead of
    // buffer, is what holds the text.
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

// ---- requests

namespace {

// Owns one descriptor and closes it when the scope ends, so each early return in requestOnce and
// linkDetails releases the socket; copying is deleted to keep a single owner.
class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Shared by all callers and threads; each attempt takes a new number so that only replies to it
// are collected.
std::atomic<std::uint32_t> nextSequence{1};

// Large enough for any single message of a dump (the kernel fills at most 32 KiB per read unless the
// reader offers more).
constexpr std::size_t ReceiveBuffer = 64 * 1024;
// A dump whose content changed while it was read: repeat it.
constexpr int DumpInterrupted = -1;

// Sends one rtnetlink message on a new socket and collects every reply message that carries its
// sequence number into answer. Returns 0, DumpInterrupted or an errno value; a reply that the
// kernel sends as NLMSG_ERROR still returns 0, with that message left in answer.
int requestOnce(int protocol, QByteArray &message, QByteArray &answer, bool isDump)
{
    answer.clear();
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
    if (fd.get() < 0)
        return errno;
    // Enlarges the receive queue for long dumps; the result is not checked, so the default size
    // stays if the call fails.
    const int bufferSize = 1 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    // The kernel answers at once; the limit only keeps a broken kernel from hanging the caller.
    timeval timeout{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    const std::uint32_t sequence = nextSequence++;
    auto *header = reinterpret_cast<nlmsghdr *>(message.data());
    // The length is taken from the whole buffer, so the builder must size it exactly; because
    // these fields are rewritten on each call, a retried dump gets a fresh sequence number.
    header->nlmsg_len = static_cast<std::uint32_t>(message.size());
    header->nlmsg_seq = sequence;
    header->nlmsg_pid = 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd.get(), message.constData(), static_cast<size_t>(message.size()), 0,
                        reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    // A short send is reported as EIO.
    if (sent != message.size())
        return sent < 0 ? errno : EIO;

    std::vector<char> buffer(ReceiveBuffer);
    bool interrupted = false;
    for (;;) {
        iovec io{buffer.data(), buffer.size()};
        sockaddr_nl from{};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd.get(), &m, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN here means the five-second SO_RCVTIMEO ran out.
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        // The datagram was larger than the buffer and its tail was lost, so no complete answer is
        // possible.
        if (m.msg_flags & MSG_TRUNC)
            return EMSGSIZE;
        if (from.nl_pid != 0)
            continue; // not from the kernel
        bool finished = false;
        std::size_t left = static_cast<std::size_t>(n);
        const char *p = buffer.data();
        while (left >= sizeof(nlmsghdr)) {
            nlmsghdr h;
            std::memcpy(&h, p, sizeof h);
            // A length below the header size or beyond the received bytes ends the parse, which
            // keeps the pointer steps below inside the buffer.
            if (h.nlmsg_len < sizeof h || h.nlmsg_len > left)
                return EBADMSG;
            if (h.nlmsg_seq == sequence) {
                // Each message is kept padded to its aligned length so that the concatenated
                // answer can be walked with the usual alignment; a last message whose padding
                // falls outside the datagram is copied at its exact length.
                answer.append(p, static_cast<qsizetype>(NLMSG_ALIGN(h.nlmsg_len) <= left
                                                            ? NLMSG_ALIGN(h.nlmsg_len)
                                                            : h.nlmsg_len));
                if (h.nlmsg_flags & NLM_F_DUMP_INTR)
                    interrupted = true;
                // A plain request ends with its first matching reply; a dump ends at NLMSG_DONE or
                // at an error message. Example: two datagrams of RTM_NEWLINK and a third holding
                // NLMSG_DONE take three recvmsg calls.
                if (!isDump || h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR)
                    finished = true;
            }
            const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
            // The last message may end without padding, which makes the aligned step equal to or
            // past what remains.
            if (step >= left)
                break;
            p += step;
            left -= step;
        }
        if (finished)
            return interrupted ? DumpInterrupted : 0;
    }
}

template <typename T> QByteArray dumpRequest(std::uint16_t type, const T &body)
{
    // Header and body are each padded to the netlink alignment in a zeroed buffer, so the padding
    // is zero; length and sequence are filled in later by requestOnce.
    QByteArray message(static_cast<qsizetype>(NLMSG_SPACE(sizeof(T))), '\0');
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + NLMSG_HDRLEN, &body, sizeof(T));
    return message;
}

template <typename T> QByteArray familyDump(std::uint16_t type, int family)
{
    T body{};
    // Every rtnetlink request header starts with its family byte.
    reinterpret_cast<unsigned char *>(&body)[0] = static_cast<unsigned char>(family);
    return dumpRequest(type, body);
}

} // namespace

int request(int protocol, QByteArray message, QByteArray &answer, bool isDump)
{
    // Starts as DumpInterrupted so that the loop runs at least once; requestOnce clears answer on
    // each call, leaving only the last attempt's bytes.
    int result = DumpInterrupted;
    for (int attempt = 0; attempt < 3 && result == DumpInterrupted; ++attempt)
        result = requestOnce(protocol, message, answer, isDump);
    // Still changing after three tries: what was read is as good as any snapshot.
    return result == DumpInterrupted ? 0 : result;
}

int dump(Table table, QByteArray &answer)
{
    answer.clear();
    if (table == Table::Links)
        return request(NETLINK_ROUTE, familyDump<ifinfomsg>(RTM_GETLINK, AF_UNSPEC), answer, true);
    // One dump per family: a dump of all families would also list bridge, multicast-routing and MPLS
    // entries, which nothing here shows.
    std::uint16_t type = 0;
    // The IPv4 part always comes first in answer, followed by the IPv6 part.
    for (const int family : {AF_INET, AF_INET6}) {
        QByteArray part;
        QByteArray message;
        switch (table) {
        case Table::Addresses:
            type = RTM_GETADDR;
            message = familyDump<ifaddrmsg>(type, family);
            break;
        case Table::Neighbours:
            type = RTM_GETNEIGH;
            message = familyDump<ndmsg>(type, family);
            break;
        case Table::Routes:
            type = RTM_GETROUTE;
            message = familyDump<rtmsg>(type, family);
            break;
        case Table::Links:
            break;
        }
        const int error = request(NETLINK_ROUTE, message, part, true);
        // Without IPv6 in the kernel the IPv6 dump is refused; the IPv4 part stands alone.
        if (error == EAFNOSUPPORT && family == AF_INET6)
            break;
        if (error)
            return error;
        answer += part;
    }
    return 0;
}

// ---- parsers

namespace {

// Copies the fixed-size family header out of the payload with memcpy, so the bytes need no
// particular alignment, and points attributes at whatever follows its aligned size. A payload
// shorter than the header fails; one that ends within the aligned header leaves attributes empty.
template <typename T> bool header(QByteArrayView payload, T &out, QByteArrayView &attributes)
{
    if (payload.size() < static_cast<qsizetype>(sizeof(T)))
        return false;
    std::memcpy(&out, payload.data(), sizeof(T));
    const qsizetype start = static_cast<qsizetype>(NLMSG_ALIGN(sizeof(T)));
    attributes = start < payload.size() ? payload.sliced(start) : QByteArrayView();
    return true;
}

// Copies at most sizeof(T) bytes into a zeroed T: a shorter value fills only the leading bytes,
// and an empty value gives 0.
template <typename T> T scalar(QByteArrayView value)
{
    T v{};
    std::memcpy(&v, value.data(), std::min(sizeof(T), static_cast<std::size_t>(value.size())));
    return v;
}

} // namespace

int parseLinks(QByteArrayView answer, std::vector<LinkRecord> &out)
{
    return forEachMessage(answer, [&](unsigned type, unsigned, QByteArrayView payload) {
        if (type != RTM_NEWLINK)
            return 0;
        ifinfomsg info;
        QByteArrayView attributes;
        if (!header(payload, info, attributes))
            return EBADMSG;
        LinkRecord link;
        link.index = info.ifi_index;
        link.type = info.ifi_type;
        link.flags = info.ifi_flags;
        const bool ok = forEachAttribute(attributes, [&](unsigned attribute, QByteArrayView value) {
            switch (attribute) {
            case IFLA_IFNAME:
                // qstrnlen stops at the first NUL and never reads past the end of the attribute.
                link.name = QString::fromUtf8(value.data(), qstrnlen(value.data(), value.size()));
                break;
            case IFLA_ADDRESS:
                link.hardwareAddress = value.toByteArray();
                break;
            case IFLA_STATS64: {
                rtnl_link_stats64 s{};
                // A stats structure shorter than rtnl_link_stats64 leaves the remaining counters
                // at zero.
                std::memcpy(&s, value.data(), std::min(sizeof s, static_cast<std::size_t>(value.size())));
                link.hasCounters = true;
                // Assigned by position, so this order must match the member order of the counters
                // type.
                link.counters = {s.rx_packets, s.tx_packets, s.rx_bytes,   s.tx_bytes,  s.rx_errors,
                                 s.tx_errors,  s.rx_dropped, s.tx_dropped, s.multicast, s.rx_nohandler};
                break;
            }
            default:
                break;
            }
        });
        if (!ok)
            return EBADMSG;
        out.push_back(std::move(link));
        return 0;
    });
}

int parseAddresses(QByteArrayView answer, std::vector<AddressRecord> &out)
{
    return forEachMessage(answer, [&](unsigned type, unsigned, QByteArrayView payload) {
        if (type != RTM_NEWADDR)
            return 0;
        ifaddrmsg info;
        QByteArrayView attributes;
        if (!header(payload, info, attributes))
            return EBADMSG;
        if (info.ifa_family != AF_INET && info.ifa_family != AF_INET6)
            return 0;
        AddressRecord record;
        record.prefixLength = info.ifa_prefixlen;
        record.interfaceIndex = static_cast<int>(info.ifa_index);
        record.scope = info.ifa_scope;
        IpAddress local, address;
        const bool ok = forEachAttribute(attributes, [&](unsigned attribute, QByteArrayView value) {
            if (attribute == IFA_LOCAL)
                addressOf(info.ifa_family, value, local);
            else if (attribute == IFA_ADDRESS)
                addressOf(info.ifa_family, value, address);
        });
        if (!ok)
            return EBADMSG;
        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on point-to-point links.
        record.address = local.family ? local : address;
        // A message that has neither attribute adds no record.
        if (record.address.family)
            out.push_back(record);
        return 0;
    });
}

int parseNeighbours(QByteArrayView answer, std::vector<NeighbourRecord> &out)
{
    return forEachMessage(answer, [&](unsigned type, unsigned, QByteArrayView payload) {
        if (type != RTM_NEWNEIGH)
            return 0;
        ndmsg info;
        QByteArrayView attributes;
        if (!header(payload, info, attributes))
            return EBADMSG;
        if (info.ndm_family != AF_INET && info.ndm_family != AF_INET6)
            return 0;
        NeighbourRecord record;
        record.state = info.ndm_state;
        record.interfaceIndex = info.ndm_ifindex;
        const bool ok = forEachAttribute(attributes, [&](unsigned attribute, QByteArrayView value) {
            if (attribute == NDA_DST)
                addressOf(info.ndm_family, value, record.address);
            else if (attribute == NDA_LLADDR)
                record.linkAddress = value.toByteArray();
        });
        if (!ok)
            return EBADMSG;
        // An entry without NDA_DST is dropped; linkAddress stays empty when no NDA_LLADDR arrived.
        if (record.address.family)
            out.push_back(std::move(record));
        return 0;
    });
}

int parseRoutes(QByteArrayView answer, std::vector<RouteRecord> &out)
{
    return forEachMessage(answer, [&](unsigned type, unsigned, QByteArrayView payload) {
        if (type != RTM_NEWROUTE)
            return 0;
        rtmsg info;
        QByteArrayView attributes;
        if (!header(payload, info, attributes))
            return EBADMSG;
        // Cloned entries are skipped, so only routes held in the tables become records.
        if ((info.rtm_family != AF_INET && info.rtm_family != AF_INET6) || (info.rtm_flags & RTM_F_CLONED))
            return 0;
        RouteRecord route;
        route.destination.family = info.rtm_family;
        route.prefixLength = info.rtm_dst_len;
        route.table = info.rtm_table;
        route.type = info.rtm_type;
        route.tos = info.rtm_tos;
        route.protocol = info.rtm_protocol;
        QByteArrayView multipath;
        // Used both by the top-level attributes and by each next hop; when RTA_GATEWAY and RTA_VIA
        // both appear, the later one wins.
        const auto gatewayOf = [&](unsigned attribute, QByteArrayView value, IpAddress &gateway) {
            if (attribute == RTA_GATEWAY) {
                addressOf(info.rtm_family, value, gateway);
            } else if (attribute == RTA_VIA && value.size() >= 2) {
                // An IPv4 route through an IPv6 next hop: family, then the address.
                const int family = scalar<std::uint16_t>(value);
                addressOf(family, value.sliced(2), gateway);
            }
        };
        const bool ok = forEachAttribute(attributes, [&](unsigned attribute, QByteArrayView value) {
            switch (attribute) {
            case RTA_DST:
                addressOf(info.rtm_family, value, route.destination);
                break;
            case RTA_OIF:
                route.interfaceIndex = scalar<int>(value);
                break;
            case RTA_PRIORITY:
                route.priority = scalar<std::uint32_t>(value);
                break;
            case RTA_TABLE:
                // RTA_TABLE replaces the 8-bit rtm_table, which cannot hold table ids above 255.
                route.table = scalar<std::uint32_t>(value);
                break;
            case RTA_MULTIPATH:
                multipath = value;
                break;
            default:
                gatewayOf(attribute, value, route.gateway);
                break;
            }
        });
        if (!ok)
            return EBADMSG;
        // Checked only after the attributes, since RTA_TABLE may have set the table; routes in the
        // local table are left out.
        if (route.table == RT_TABLE_LOCAL)
            return 0;
        if (multipath.isEmpty()) {
            out.push_back(route);
            return 0;
        }
        // One record per next hop.
        const char *p = multipath.data();
        std::size_t left = static_cast<std::size_t>(multipath.size());
        while (left >= sizeof(rtnexthop)) {
            rtnexthop hop;
            std::memcpy(&hop, p, sizeof hop);
            // The same bounds check as in the message walk; one malformed hop fails the parse of
            // the whole answer.
            if (hop.rtnh_len < sizeof hop || hop.rtnh_len > left)
                return EBADMSG;
            // Each copy keeps the route's destination, table, priority and type, takes the hop's
            // interface, and clears its gateway so that a top-level gateway does not carry over
            // into the hops.
            RouteRecord one = route;
            one.interfaceIndex = hop.rtnh_ifindex;
            one.gateway = {};
            // The hop's attributes follow its aligned rtnexthop header and run to rtnh_len.
            if (!forEachAttribute(QByteArrayView(p + RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0)),
                                  [&](unsigned attribute, QByteArrayView value) {
                                      gatewayOf(attribute, value, one.gateway);
                                  }))
                return EBADMSG;
            out.push_back(one);
            const std::size_t step = RTNH_ALIGN(hop.rtnh_len);
            if (step >= left)
                break;
            p += step;
            left -= step;
        }
        return 0;
    });
}

// Appends to out without clearing it, as the three readers below do; a failed dump returns its
// error before any record is added.
int readLinks(std::vector<LinkRecord> &out)
{
    QByteArray answer;
    if (const int error = dump(Table::Links, answer))
        return error;
    return parseLinks(answer, out);
}

int readAddresses(std::vector<AddressRecord> &out)
{
    QByteArray answer;
    if (const int error = dump(Table::Addresses, answer))
        return error;
    return parseAddresses(answer, out);
}

int readNeighbours(std::vector<NeighbourRecord> &out)
{
    QByteArray answer;
    if (const int error = dump(Table::Neighbours, answer))
        return error;
    return parseNeighbours(answer, out);
}

int readRoutes(std::vector<RouteRecord> &out)
{
    QByteArray answer;
    if (const int error = dump(Table::Routes, answer))
        return error;
    return parseRoutes(answer, out);
}

// ---- ethtool

LinkDetails linkDetails(const QString &name)
{
    LinkDetails details;
    const QByteArray n = name.toLocal8Bit();
    // ifr_name holds at most IFNAMSIZ - 1 characters plus the NUL that the zeroed ifreq provides.
    if (n.isEmpty() || n.size() >= IFNAMSIZ)
        return details;
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return details;
    ifreq request{};
    std::memcpy(request.ifr_name, n.constData(), static_cast<size_t>(n.size()));

    ethtool_cmd settings{};
    settings.cmd = ETHTOOL_GSET;
    request.ifr_data = reinterpret_cast<char *>(&settings);
    if (::ioctl(fd.get(), SIOCETHTOOL, &request) == 0) {
        // ethtool_cmd_speed joins the two speed fields of the ETHTOOL_GSET answer into one value.
        const std::uint32_t speed = ethtool_cmd_speed(&settings);
        // Both 0 and SPEED_UNKNOWN leave speedMbps at its default.
        if (speed != 0 && speed != static_cast<std::uint32_t>(SPEED_UNKNOWN))
            details.speedMbps = speed;
    }
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    // The same ifreq is reused, and only ifr_data is pointed at the driver query.
    request.ifr_data = reinterpret_cast<char *>(&info);
    if (::ioctl(fd.get(), SIOCETHTOOL, &request) == 0 && info.driver[0])
        details.driver = QString::fromLocal8Bit(info.driver, qstrnlen(info.driver, sizeof info.driver));
    return details;
}

} // namespace quarvo::netlink
