/*
 * Opens Linux sockets for one local adapter: a non-blocking UDP socket tied to a named interface
 * and bound to the any-address, and a short-lived ICMP socket that sends one hand-built echo
 * request and is closed at once. Failures come back as -1 or false, with text in *error that
 * systemError builds from errno.
 */
#include "platform/lansocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace quarvo::lansocket {

namespace {

// Reads errno, so it must run straight after the failing call, before anything else can overwrite
// it.
QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

bool setOption(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Ones'-complement sum of big-endian 16-bit words; an odd last byte is padded with a zero low
// byte, and carries are folded back in until the sum fits 16 bits. Example: the bytes 08 00 00 00
// sum to 0x0800 and give 0xF7FF.
quint16 internetChecksum(const unsigned char *data, size_t size)
{
    quint32 sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<quint32>(data[i] << 8 | data[i + 1]);
    if (size % 2)
        sum += static_cast<quint32>(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<quint16>(~sum);
}

} // namespace

int openInterfaceUdpSocket(const QString &interfaceName, quint16 port, QString *error)
{
    const QByteArray device = interfaceName.toLocal8Bit();
    // IFNAMSIZ counts the terminating NUL; SO_BINDTODEVICE below is passed the name together with
    // that NUL, hence size() + 1.
    if (device.isEmpty() || device.size() >= IFNAMSIZ) {
        *error = QStringLiteral("not an interface name: \"%1\"").arg(interfaceName);
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = systemError("socket");
        return -1;
    }
    // Since Linux 5.7 an unprivileged process may tie a socket to a device once, before binding.
    const bool ready =
        (setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) || (*error = systemError("SO_REUSEADDR"), false)) &&
        (setOption(fd, SOL_SOCKET, SO_BROADCAST, 1) || (*error = systemError("SO_BROADCAST"), false)) &&
        (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.constData(),
                      static_cast<socklen_t>(device.size() + 1)) == 0 ||
         (*error = systemError("SO_BINDTODEVICE"), false));
    // The chain above stops at the first failing option, and only that option's reason lands in
    // *error.
    if (!ready) {
        ::close(fd);
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        *error = systemError("bind");
        ::close(fd);
        return -1;
    }
    return fd;
}

void closeSocket(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

bool sendIcmpEcho(const QString &address, int payloadBytes, int ttl, QString *error)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &target.sin_addr) != 1) {
        *error = QStringLiteral("not an IPv4 address: \"%1\"").arg(address);
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        *error = systemError("ICMP socket");
        return false;
    }
    setOption(fd, IPPROTO_IP, IP_TTL, ttl);
    // A negative payloadBytes means no payload: the request is just the 8-byte header.
    std::vector<unsigned char> packet(sizeof(icmphdr) + static_cast<size_t>(std::max(0, payloadBytes)));
    // Payload byte i holds i modulo 256, counted from the start of the packet, so the first
    // payload byte is 8.
    for (size_t i = sizeof(icmphdr); i < packet.size(); ++i)
        packet[i] = static_cast<unsigned char>(i);
    icmphdr header{};
    header.type = ICMP_ECHO;
    header.un.echo.id = htons(static_cast<quint16>(::getpid()));
    header.un.echo.sequence = htons(1);
    std::memcpy(packet.data(), &header, sizeof header);
    // Summed while the zero-initialised header leaves the checksum field at 0; the result goes
    // into bytes 2 and 3, high byte first, matching the word order that was summed.
    const quint16 sum = internetChecksum(packet.data(), packet.size());
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum & 0xFF);
    const ssize_t sent = ::sendto(fd, packet.data(), packet.size(), 0,
                                  reinterpret_cast<const sockaddr *>(&target), sizeof target);
    if (sent < 0)
        *error = systemError("sendto");
    ::close(fd);
    // A partial send returns false without setting *error.
    return sent == static_cast<ssize_t>(packet.size());
}

} // namespace quarvo::lansocket
