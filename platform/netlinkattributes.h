#pragma once
// Walking the attributes of a netlink message: the one walk the route, neighbour and link parsers share.

#include "platform/netlink.h"

#include <QByteArrayView>

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace quarvo::netlink {

// Calls f(type, payload) for each attribute in `attributes`; false when an attribute's length does not fit.
template <typename F> bool forEachAttribute(QByteArrayView attributes, F &&f)
{
    const char *p = attributes.data();
    std::size_t left = static_cast<std::size_t>(attributes.size());
    while (left >= sizeof(rtattr)) {
        rtattr a;
        std::memcpy(&a, p, sizeof a);
        if (a.rta_len < sizeof a || a.rta_len > left)
            return false;
        f(static_cast<unsigned>(a.rta_type & NLA_TYPE_MASK),
          QByteArrayView(p + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
        const std::size_t step = RTA_ALIGN(a.rta_len);
        if (step >= left)
            break;
        p += step;
        left -= step;
    }
    return true;
}

// An address attribute of `family` (4 or 16 bytes); false for another family or a short value.
inline bool addressOf(int family, QByteArrayView value, IpAddress &out)
{
    const qsizetype size = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (size == 0 || value.size() < size)
        return false;
    out = IpAddress::fromBytes(family, value.data());
    return true;
}

} // namespace quarvo::netlink
