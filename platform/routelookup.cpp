/*
 * Builds single rtnetlink requests for the route to one destination and for the neighbour entry of
 * one address, sends them through request, and parses a route answer into RouteLookup.
 * lookupMessage lays out the header, the fixed rtmsg or ndmsg body and one address attribute.
 * requestRoute and requestNeighbour fill that body and then pass the answer through
 * forEachMessage, whose result they return. parseRouteLookup walks the messages and their
 * attributes with forEachMessage and forEachAttribute. neighbourStateText turns neighbour state
 * bits into one word.
 */
#include "platform/routelookup.h"
#include "platform/netlinkattributes.h"

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace quarvo::netlink {

namespace {

// A request message: header, the fixed body and one attribute holding an address.
template <typename T>
QByteArray lookupMessage(std::uint16_t type, const T &body, std::uint16_t attribute, const IpAddress &address)
{
    const int size = address.size();
    const std::size_t bodySpace = NLMSG_ALIGN(sizeof(T));
    // Example: an IPv4 address with the 12-byte rtmsg gives a 16-byte header, 12 body bytes and an
    // 8-byte attribute, 36 bytes in all. The buffer starts zeroed, so the padding bytes are zero.
    QByteArray message(static_cast<qsizetype>(NLMSG_HDRLEN + bodySpace + RTA_SPACE(size)), '\0');
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST;
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + NLMSG_HDRLEN, &body, sizeof(T));
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    a.rta_type = attribute;
    char *at = message.data() + NLMSG_HDRLEN + bodySpace;
    std::memcpy(at, &a, sizeof a);
    // The address follows the attribute header, whose aligned length RTA_LENGTH(0) gives.
    std::memcpy(at + RTA_LENGTH(0), address.bytes.data(), static_cast<std::size_t>(size));
    return message;
}

} // namespace

int requestRoute(const IpAddress &destination, QByteArray &answer)
{
    answer.clear();
    if (destination.size() == 0)
        return EINVAL;
    rtmsg body{};
    body.rtm_family = static_cast<unsigned char>(destination.family);
    // A prefix length equal to the whole address (32 for IPv4, 128 for IPv6) asks for the route
    // the kernel would use for that one address.
    body.rtm_dst_len = static_cast<unsigned char>(destination.size() * 8);
    const int error =
        request(NETLINK_ROUTE, lookupMessage(RTM_GETROUTE, body, RTA_DST, destination), answer, false);
    if (error)
        return error;
    // An error answer (no route) is a message of its own.
    return forEachMessage(answer, [](unsigned, unsigned, QByteArrayView) { return 0; });
}

int parseRouteLookup(QByteArrayView answer, RouteLookup &out)
{
    bool found = false;
    const int error = forEachMessage(answer, [&](unsigned type, unsigned, QByteArrayView payload) {
        // Only the first route message counts; later ones and messages of other types are passed
        // over.
        if (type != RTM_NEWROUTE || found)
            return 0;
        rtmsg info;
        // A payload shorter than rtmsg cannot be read, and it fails the whole parse with EBADMSG.
        if (payload.size() < static_cast<qsizetype>(sizeof info))
            return EBADMSG;
        std::memcpy(&info, payload.data(), sizeof info);
        const qsizetype start = static_cast<qsizetype>(NLMSG_ALIGN(sizeof info));
        const QByteArrayView attributes = start < payload.size() ? payload.sliced(start) : QByteArrayView();
        RouteLookup route;
        // rtm_table holds one byte, so a table number above 255 arrives only in RTA_TABLE, which
        // overwrites this value below.
        route.table = info.rtm_table;
        route.type = info.rtm_type;
        const int family = info.rtm_family;
        const bool ok = forEachAttribute(attributes, [&](unsigned attribute, QByteArrayView value) {
            switch (attribute) {
            case RTA_DST:
                addressOf(family, value, route.destination);
                break;
            case RTA_OIF:
                // An attribute shorter than its field is skipped, and the field keeps its default.
                if (value.size() >= static_cast<qsizetype>(sizeof(int)))
                    std::memcpy(&route.interfaceIndex, value.data(), sizeof(int));
                break;
            case RTA_GATEWAY:
                addressOf(family, value, route.gateway);
                break;
            case RTA_VIA:
                // An IPv4 route through an IPv6 next hop: family, then the address.
                if (value.size() >= 2) {
                    std::uint16_t viaFamily = 0;
                    std::memcpy(&viaFamily, value.data(), sizeof viaFamily);
                    // The two family bytes are sliced off, and the gateway takes its family from
                    // the attribute, not from the route.
                    addressOf(viaFamily, value.sliced(2), route.gateway);
                }
                break;
            case RTA_PREFSRC:
                addressOf(family, value, route.preferredSource);
                break;
            case RTA_TABLE:
                if (value.size() >= static_cast<qsizetype>(sizeof(std::uint32_t)))
                    std::memcpy(&route.table, value.data(), sizeof(std::uint32_t));
                break;
            default:
                break;
            }
        });
        // out is written only after every attribute was read, so on failure it keeps what the
        // caller had.
        if (!ok)
            return EBADMSG;
        out = route;
        found = true;
        return 0;
    });
    if (error)
        return error;
    // An answer with no route message in it gives ENOENT.
    return found ? 0 : ENOENT;
}

int requestNeighbour(const IpAddress &address, int interfaceIndex, QByteArray &answer)
{
    answer.clear();
    // A neighbour entry belongs to one link, so an empty address or an index of zero or below is
    // refused with EINVAL before anything is sent.
    if (address.size() == 0 || interfaceIndex <= 0)
        return EINVAL;
    ndmsg body{};
    body.ndm_family = static_cast<std::uint8_t>(address.family);
    body.ndm_ifindex = interfaceIndex;
    const int error =
        request(NETLINK_ROUTE, lookupMessage(RTM_GETNEIGH, body, NDA_DST, address), answer, false);
    if (error)
        return error;
    return forEachMessage(answer, [](unsigned, unsigned, QByteArrayView) { return 0; });
}

QString neighbourStateText(unsigned state)
{
    // The most telling bit first: an entry can carry several.
    static const struct
    {
        unsigned bit;
        const char *text;
    } Names[] = {{NUD_REACHABLE, "reachable"},   {NUD_PERMANENT, "permanent"},
                 {NUD_NOARP, "noarp"},           {NUD_FAILED, "failed"},
                 {NUD_INCOMPLETE, "incomplete"}, {NUD_STALE, "stale"},
                 {NUD_DELAY, "delay"},           {NUD_PROBE, "probe"}};
    // The table is searched in order, so a state with both NUD_STALE and NUD_FAILED set gives
    // "failed". A state of 0, or one with only bits not in the table, gives "none".
    for (const auto &n : Names)
        if (state & n.bit)
            return QString::fromLatin1(n.text);
    return QStringLiteral("none");
}

} // namespace quarvo::netlink
