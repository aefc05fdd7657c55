#include "platform/peercred.h"

#include <QFile>
#include <QStringList>

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quarvo::peercred {

std::optional<uid_t> tcpSocketOwnerSockDiag(const Endpoint &socketLocal, const Endpoint &socketRemote)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(socketLocal.port);
    message.request.id.idiag_dport = htons(socketRemote.port);
    message.request.id.idiag_src[0] = htonl(socketLocal.address);
    message.request.id.idiag_dst[0] = htonl(socketRemote.address);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        // The answer to an exact look-up is one message: the socket, or an error.
        std::vector<char> buffer(8192);
        timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ssize_t n;
        do {
            n = ::recv(fd, buffer.data(), buffer.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            auto *header = reinterpret_cast<nlmsghdr *>(buffer.data());
            int left = static_cast<int>(n);
            for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                    break;
                const auto *diag = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
                if (ntohs(diag->id.idiag_sport) == socketLocal.port &&
                    ntohs(diag->id.idiag_dport) == socketRemote.port &&
                    ntohl(diag->id.idiag_src[0]) == socketLocal.address &&
                    ntohl(diag->id.idiag_dst[0]) == socketRemote.address) {
                    owner = diag->idiag_uid;
                    break;
                }
            }
        }
    }
    ::close(fd);
    return owner;
}

// /proc/net/tcp: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...", the
// addresses as the 32-bit value in the kernel's (network) byte order printed in hexadecimal.
static QString procEndpoint(const Endpoint &e)
{
    return QStringLiteral("%1:%2")
        .arg(htonl(e.address), 8, 16, QLatin1Char('0'))
        .arg(e.port, 4, 16, QLatin1Char('0'))
        .toUpper();
}

std::optional<uid_t> tcpSocketOwnerProcNet(const Endpoint &socketLocal, const Endpoint &socketRemote)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    const QString local = procEndpoint(socketLocal);
    const QString remote = procEndpoint(socketRemote);
    table.readLine(); // heading
    while (!table.atEnd()) {
        const QStringList fields =
            QString::fromLatin1(table.readLine()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 8)
            continue;
        if (fields[1].toUpper() == local && fields[2].toUpper() == remote) {
            bool ok = false;
            const uint uid = fields[7].toUInt(&ok);
            if (ok)
                return static_cast<uid_t>(uid);
        }
    }
    return std::nullopt;
}

std::optional<uid_t> tcpSocketOwner(const Endpoint &socketLocal, const Endpoint &socketRemote)
{
    if (auto uid = tcpSocketOwnerSockDiag(socketLocal, socketRemote))
        return uid;
    return tcpSocketOwnerProcNet(socketLocal, socketRemote);
}

bool userAllowed(uid_t uid, const QString &groupName)
{
    if (uid == 0)
        return true;
    if (groupName.isEmpty())
        return false;

    std::vector<char> buffer(16384);
    passwd pw{};
    passwd *user = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user) != 0 || !user)
        return false;
    const gid_t primary = user->pw_gid;
    const QByteArray name = user->pw_name;

    std::vector<char> groupBuffer(65536);
    group gr{};
    group *found = nullptr;
    const QByteArray wanted = groupName.toLocal8Bit();
    if (::getgrnam_r(wanted.constData(), &gr, groupBuffer.data(), groupBuffer.size(), &found) != 0 || !found)
        return false;
    if (found->gr_gid == primary)
        return true;
    for (char **member = found->gr_mem; member && *member; ++member)
        if (name == *member)
            return true;
    return false;
}

QString userName(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd *user = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user) == 0 && user)
        return QString::fromLocal8Bit(user->pw_name);
    return QString::number(uid);
}

} // namespace quarvo::peercred
