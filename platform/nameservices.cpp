/*
 * Turns addresses and ports into names through the C library's getnameinfo and the reentrant
 * getservbyport_r, keeping no state between calls.
 */
#include "platform/nameservices.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quarvo::nameservices {

std::optional<QString> hostName(const netlink::IpAddress &address)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Only the family and address are set; the port stays 0, since only the host is looked up.
    if (address.family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, address.bytes.data(), 4);
        length = sizeof *in;
    } else if (address.family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
        length = sizeof *in6;
    } else {
        return std::nullopt;
    }
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr *>(&storage), length, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return std::nullopt;
    return QString::fromLocal8Bit(host);
}

QString serviceName(quint16 port, bool udp)
{
    servent entry{};
    servent *found = nullptr;
    char buffer[1024];
    // The port goes in network byte order; a zero return with found still null means no entry, so
    // both are checked.
    if (::getservbyport_r(htons(port), udp ? "udp" : "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
        found)
        return QString::fromLatin1(found->s_name);
    return {};
}

} // namespace quarvo::nameservices
