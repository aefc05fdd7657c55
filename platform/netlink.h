#pragma once

// The kernel's network tables through rtnetlink: links, addresses, neighbours and routes of the network
// namespace of the calling thread. Each table is read in two steps, so that a kernel answer can be recorded
// and parsed again later (tests): dump() returns the kernel's messages as received, parse*() turns them
// into records. Errors are errno values (0 is success); the system's text for one is errorText().

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <vector>

namespace quarvo::netlink {

// An IPv4 or IPv6 address in network byte order (4 or 16 bytes used); family 0 is "no address".
struct IpAddress
{
    int family = 0; // AF_INET, AF_INET6 or 0
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress fromBytes(int family, const void *data);
    int size() const;           // 4, 16 or 0
    bool isUnspecified() const; // no address, 0.0.0.0 or ::
    bool isIpv6LinkLocal() const;
    QString toString() const; // inet_ntop's text; "" for no address
    friend bool operator==(const IpAddress &, const IpAddress &) = default;
};

// A link's counters as the kernel keeps them (IFLA_STATS64).
struct LinkCounters
{
    std::uint64_t rxPackets = 0, txPackets = 0;
    std::uint64_t rxBytes = 0, txBytes = 0;
    std::uint64_t rxErrors = 0, txErrors = 0;
    std::uint64_t rxDropped = 0, txDropped = 0;
    std::uint64_t rxMulticast = 0;
    std::uint64_t rxNoHandler = 0; // received for a protocol nobody handles
};

struct LinkRecord
{
    int index = 0;
    QString name;
    QByteArray hardwareAddress; // as the kernel gives it (empty when the link has none)
    unsigned type = 0;          // ARPHRD_*
    unsigned flags = 0;         // IFF_*
    bool hasCounters = false;
    LinkCounters counters;
};

// What the link's driver says of itself (ethtool); not part of the rtnetlink answer.
struct LinkDetails
{
    std::int64_t speedMbps = -1; // -1: the driver gives no speed
    QString driver;              // "" when unknown
};

struct AddressRecord
{
    IpAddress address;
    int prefixLength = 0;
    int interfaceIndex = 0;
    int scope = 0; // RT_SCOPE_*
};

struct NeighbourRecord
{
    IpAddress address;
    QByteArray linkAddress; // empty when the entry has none (yet)
    unsigned state = 0;     // NUD_* bits
    int interfaceIndex = 0;
};

struct RouteRecord
{
    IpAddress destination; // of the route's family; unspecified for a default route
    int prefixLength = 0;
    IpAddress gateway; // family 0: on-link (no gateway)
    int interfaceIndex = 0;
    std::uint32_t priority = 0; // the route's metric
    std::uint32_t table = 0;
    std::uint8_t type = 0; // RTN_*
    std::uint8_t tos = 0;
    std::uint8_t protocol = 0;
};

enum class Table
{
    Links,
    Addresses,
    Neighbours,
    Routes
};

// Dumps one table of both families (links: all links) into `answer`. A dump that the kernel marks as
// interrupted by a change is repeated (up to three times).
int dump(Table table, QByteArray &answer);

// A netlink request on a fresh socket of `protocol`: sends `request` (a complete message whose sequence
// number is set here) and collects every answer message until the end of a dump, or the first message
// of a plain request. Used by sock_diag as well.
int request(int protocol, QByteArray request, QByteArray &answer, bool isDump);

// Parsers. They skip message types they do not know and return the error carried by an error message
// of the answer, EBADMSG for malformed bytes, else 0. Records are appended.
int parseLinks(QByteArrayView answer, std::vector<LinkRecord> &out);
int parseAddresses(QByteArrayView answer, std::vector<AddressRecord> &out);
int parseNeighbours(QByteArrayView answer, std::vector<NeighbourRecord> &out);
// Routes of every table but the kernel's local table (the host's own and broadcast addresses); cloned
// cache entries are left out; a route with several next hops gives one record per next hop.
int parseRoutes(QByteArrayView answer, std::vector<RouteRecord> &out);

// Dump and parse in one.
int readLinks(std::vector<LinkRecord> &out);
int readAddresses(std::vector<AddressRecord> &out);
int readNeighbours(std::vector<NeighbourRecord> &out);
int readRoutes(std::vector<RouteRecord> &out);

// The driver's speed and name of a link by its name (ethtool, in the calling thread's namespace).
LinkDetails linkDetails(const QString &name);

// The system's text for an errno value.
QString errorText(int error);

// Walks the netlink messages of an answer (one or several dumps one after the other): calls
// `f(type, flags, payload)` for each data message; a non-zero result of `f` stops the walk and is returned.
// Otherwise returns the error of an error message, EBADMSG for malformed bytes, else 0.
template <typename F> int forEachMessage(QByteArrayView answer, F &&f)
{
    const char *data = answer.data();
    std::size_t left = static_cast<std::size_t>(answer.size());
    while (left >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > left)
            return EBADMSG;
        const QByteArrayView payload(data + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        if (header.nlmsg_type == NLMSG_DONE) {
            // The end of one dump (answers of several dumps may follow each other); a dump that failed
            // part-way carries its error here.
            int result = 0;
            if (payload.size() >= static_cast<qsizetype>(sizeof(int)))
                std::memcpy(&result, payload.data(), sizeof result);
            if (result < 0)
                return -result;
        } else if (header.nlmsg_type == NLMSG_ERROR) {
            if (payload.size() < static_cast<qsizetype>(sizeof(int)))
                return EBADMSG;
            int error = 0;
            std::memcpy(&error, payload.data(), sizeof error);
            if (error != 0)
                return -error;
        } else if (header.nlmsg_type >= NLMSG_MIN_TYPE) {
            if (const int error = f(header.nlmsg_type, header.nlmsg_flags, payload))
                return error;
        }
        const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= left)
            return 0;
        data += step;
        left -= step;
    }
    // Bytes after the last message that are not a whole message: the answer was cut.
    return left == 0 ? 0 : EBADMSG;
}

} // namespace quarvo::netlink
