/*
 * Finds which user owns a local IPv4 TCP connection by asking the kernel's socket table through a
 * sock_diag netlink socket that is opened once and kept, and by reading /proc/net/tcp when that
 * finds no entry. The kept socket and its sequence counter are shared by all queries and guarded
 * by one mutex; sockDiagQuery sends a request and hands each answer message of the socket kind to
 * a callback. The entry functions give uid and inode, and the owner functions drop entries whose
 * inode is 0. Further helpers list listeners, search a process's descriptors and check a user
 * against a group.
 */
#include "platform/peercred.h"

#include <QFile>
#include <QStringList>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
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
#include <memory>
#include <mutex>
#include <vector>

namespace quarvo::peercred {

namespace {

// The netlink socket for sock_diag stays open: a look-up then needs no new descriptor, so it works when the
// process has run out of them (exactly when many connections arrive), and costs two calls fewer.
std::mutex g_diagMutex;
// -1 while closed; set back to -1 whenever a send or receive fails, so that the next query opens
// it again.
int g_diagSocket = -1;
// Raised for each request; answer messages carrying another number are left-overs of an earlier,
// cut-short request.
quint32 g_diagSequence = 0;

// Sends one sock_diag request and hands each IPv4 TCP socket of the answer to `onSocket`; a dump request
// is read up to its end message. Messages of an earlier request that was cut short are skipped.
// Opens the kept socket when it is not open; false with errno set when that fails.
bool openDiagSocket()
{
    if (g_diagSocket >= 0)
        return true;
    g_diagSocket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (g_diagSocket < 0)
        return false;
    // A one-second receive limit: when it runs out, recv fails and the query ends with the socket
    // closed.
    timeval timeout{1, 0};
    ::setsockopt(g_diagSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return true;
}

// `error` gets the errno when the kernel could not be asked (0 otherwise).
template <typename OnSocket>
bool sockDiagQuery(const inet_diag_req_v2 &request, bool dump, OnSocket &&onSocket, int *error = nullptr)
{
    // The lock covers the whole exchange, so the socket and the sequence number serve one query at
    // a time and answers cannot mix.
    std::lock_guard lock(g_diagMutex);
    if (error)
        *error = 0;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.header.nlmsg_seq = ++g_diagSequence;
    message.request = request;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool sent = false;
    // A failed send closes the socket and tries once more on a fresh one; a second failure returns
    // false with its errno in error.
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
        if (!openDiagSocket()) {
            if (error)
                *error = errno;
            return false;
        }
        sent = ::sendto(g_diagSocket, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
                        sizeof kernel) == static_cast<ssize_t>(sizeof message);
        if (!sent) {
            if (error)
                *error = errno;
            ::close(g_diagSocket);
            g_diagSocket = -1;
        }
    }
    if (!sent)
        return false;

    bool answered = false;
    // Not cleared: every accepted client asks, and the kernel fills what it returns.
    constexpr size_t BufferSize = 32768;
    const auto buffer = std::make_unique_for_overwrite<char[]>(BufferSize);
    bool done = false;
    while (!done) {
        ssize_t n;
        do {
            n = ::recv(g_diagSocket, buffer.get(), BufferSize, 0);
        } while (n < 0 && errno == EINTR);
        // Zero or a failure, the time limit included, ends the query; error is set only when
        // nothing had been answered, so a dump that delivered sockets still counts.
        if (n <= 0) {
            if (error && n < 0 && !answered)
                *error = errno;
            // Nothing more within the time limit: start afresh next time.
            ::close(g_diagSocket);
            g_diagSocket = -1;
            break;
        }
        auto *header = reinterpret_cast<nlmsghdr *>(buffer.get());
        int left = static_cast<int>(n);
        bool ours = false;
        for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_seq != message.header.nlmsg_seq)
                continue;
            ours = true;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
                // NLMSG_DONE ends a dump; NLMSG_ERROR answers a look-up that found nothing.
                answered = answered || header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR;
                done = true;
                break;
            }
            answered = true;
            onSocket(*reinterpret_cast<const inet_diag_msg *>(reinterpret_cast<const char *>(header) +
                                                              NLMSG_HDRLEN));
        }
        // The answer to an exact look-up is one message.
        done = done || (ours && !dump);
    }
    // True when the kernel answered, even with no socket; false when it could not be asked or
    // nothing came back.
    return answered;
}

inet_diag_req_v2 tcpRequest(quint32 states)
{
    inet_diag_req_v2 request{};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = states;
    // INET_DIAG_NOCOOKIE in both halves makes the look-up go by addresses and ports rather than by
    // a socket cookie.
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

} // namespace

static std::optional<SocketEntry> sockDiagEntry(const Endpoint &socketLocal, const Endpoint &socketRemote,
                                                int *error)
{
    // All state bits set, so that the connection is found whatever its TCP state.
    inet_diag_req_v2 request = tcpRequest(~0U);
    request.id.idiag_sport = htons(socketLocal.port);
    request.id.idiag_dport = htons(socketRemote.port);
    request.id.idiag_src[0] = htonl(socketLocal.address);
    request.id.idiag_dst[0] = htonl(socketRemote.address);
    std::optional<SocketEntry> found;
    sockDiagQuery(
        request, false,
        [&](const inet_diag_msg &diag) {
            // The answer is compared with the asked endpoints once more, and only the first match
            // is kept.
            if (!found && ntohs(diag.id.idiag_sport) == socketLocal.port &&
                ntohs(diag.id.idiag_dport) == socketRemote.port &&
                ntohl(diag.id.idiag_src[0]) == socketLocal.address &&
                ntohl(diag.id.idiag_dst[0]) == socketRemote.address)
                found = SocketEntry{diag.idiag_uid, diag.idiag_inode};
        },
        error);
    return found;
}

std::optional<SocketEntry> tcpSocketEntrySockDiag(const Endpoint &socketLocal, const Endpoint &socketRemote)
{
    return sockDiagEntry(socketLocal, socketRemote, nullptr);
}

// /proc/net/tcp: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
// ...", the addresses as the 32-bit value in the kernel's (network) byte order printed in hexadecimal.
static QString procEndpoint(const Endpoint &e)
{
    return QStringLiteral("%1:%2")
        .arg(htonl(e.address), 8, 16, QLatin1Char('0'))
        .arg(e.port, 4, 16, QLatin1Char('0'))
        .toUpper();
}

static std::optional<SocketEntry> procNetEntry(const Endpoint &socketLocal, const Endpoint &socketRemote,
                                               int *error)
{
    *error = 0;
    // Read with plain calls, so that a failure keeps its errno (no descriptor left, no memory).
    const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return std::nullopt;
    }
    QByteArray text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *error = errno;
        if (n <= 0)
            break;
        text.append(chunk, n);
    }
    ::close(fd);
    // A read failure gives no result rather than a search through partial text, and its errno
    // stays for the caller.
    if (*error)
        return std::nullopt;
    const QString local = procEndpoint(socketLocal);
    const QString remote = procEndpoint(socketRemote);
    const QList<QByteArray> rows = text.split('\n');
    for (qsizetype i = 1; i < rows.size(); ++i) { // the first row is the heading
        const QStringList fields = QString::fromLatin1(rows[i]).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 10)
            continue;
        // Both sides are upper-cased so that the hexadecimal letters compare; fields 7 and 9 are
        // the uid and inode columns of the heading.
        if (fields[1].toUpper() == local && fields[2].toUpper() == remote) {
            bool uidOk = false, inodeOk = false;
            const uint uid = fields[7].toUInt(&uidOk);
            const quint64 inode = fields[9].toULongLong(&inodeOk);
            if (uidOk && inodeOk)
                return SocketEntry{static_cast<uid_t>(uid), inode};
        }
    }
    return std::nullopt;
}

std::optional<SocketEntry> tcpSocketEntryProcNet(const Endpoint &socketLocal, const Endpoint &socketRemote)
{
    int error = 0;
    return procNetEntry(socketLocal, socketRemote, &error);
}

std::optional<SocketEntry> tcpSocketEntry(const Endpoint &socketLocal, const Endpoint &socketRemote)
{
    // /proc/net/tcp is read only when sock_diag gives no entry, whether it failed or found
    // nothing.
    if (auto entry = tcpSocketEntrySockDiag(socketLocal, socketRemote))
        return entry;
    return tcpSocketEntryProcNet(socketLocal, socketRemote);
}

static std::optional<uid_t> holder(const std::optional<SocketEntry> &entry)
{
    if (entry && entry->held())
        return entry->uid;
    return std::nullopt;
}

std::optional<uid_t> tcpSocketOwnerSockDiag(const Endpoint &socketLocal, const Endpoint &socketRemote)
{
    return holder(tcpSocketEntrySockDiag(socketLocal, socketRemote));
}

std::optional<uid_t> tcpSocketOwnerProcNet(const Endpoint &socketLocal, const Endpoint &socketRemote)
{
    return holder(tcpSocketEntryProcNet(socketLocal, socketRemote));
}

std::optional<uid_t> tcpSocketOwner(const Endpoint &socketLocal, const Endpoint &socketRemote)
{
    return holder(tcpSocketEntry(socketLocal, socketRemote));
}

OwnerLookup lookupTcpSocketOwner(const Endpoint &socketLocal, const Endpoint &socketRemote)
{
    int diagError = 0;
    // A found entry ends the search even when nobody holds it: the owner is then empty with error
    // 0.
    if (auto entry = sockDiagEntry(socketLocal, socketRemote, &diagError))
        return OwnerLookup{holder(entry), 0};
    int procError = 0;
    if (auto entry = procNetEntry(socketLocal, socketRemote, &procError))
        return OwnerLookup{holder(entry), 0};
    // Not found: an answer when either source could be read.
    if (diagError == 0 || procError == 0)
        return OwnerLookup{};
    // With both sources failed, a resource error of sock_diag is preferred; otherwise the error of
    // /proc/net/tcp is given, so EMFILE from sock_diag and ENOENT from /proc give EMFILE.
    return OwnerLookup{std::nullopt, isResourceError(diagError) ? diagError : procError};
}

bool isResourceError(int error)
{
    // EAGAIN is also what recv reports when the receive limit of the kept socket runs out.
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS || error == EAGAIN;
}

bool prepareLookups()
{
    std::lock_guard lock(g_diagMutex);
    return openDiagSocket();
}

QList<SocketEntry> tcpListeners(const Endpoint &local)
{
    // idiag_states is a bit mask with bit n for TCP state n, and TCP_LISTEN is state 10.
    constexpr quint32 listening = 1U << 10; // TCP_LISTEN
    inet_diag_req_v2 request = tcpRequest(listening);
    QList<SocketEntry> found;
    sockDiagQuery(request, true, [&](const inet_diag_msg &diag) {
        const quint32 address = ntohl(diag.id.idiag_src[0]);
        if (ntohs(diag.id.idiag_sport) == local.port && (address == local.address || address == 0))
            found.append(SocketEntry{diag.idiag_uid, diag.idiag_inode});
    });
    return found;
}

bool processHoldsSocket(qint64 pid, quint64 inode)
{
    const QByteArray folder = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return false;
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + "]";
    bool held = false;
    while (const dirent *entry = ::readdir(dir)) {
        char target[64];
        // Each descriptor is a link, whose target for a socket reads "socket:[12345]"; readlinkat
        // writes no terminating zero, so only n bytes are compared.
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
        if (n > 0 && QByteArrayView(target, n) == wanted) {
            held = true;
            break;
        }
    }
    ::closedir(dir);
    return held;
}

bool userAllowed(uid_t uid, const QString &groupName, int *error)
{
    if (error)
        *error = 0;
    // Root is allowed with no group check.
    if (uid == 0)
        return true;
    if (groupName.isEmpty())
        return false;

    std::vector<char> buffer(16384);
    passwd pw{};
    passwd *user = nullptr;
    // getpwuid_r returns 0 with a null result for an unknown uid, so error stays 0 then and is
    // non-zero only when the database could not be read.
    if (const int failed = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user);
        failed != 0 || !user) {
        if (error)
            *error = failed;
        return false;
    }
    const gid_t primary = user->pw_gid;
    const QByteArray name = user->pw_name;

    // A larger buffer for the group, whose member list may be long; one that is too small makes
    // getgrnam_r fail with ERANGE, reported through error.
    std::vector<char> groupBuffer(65536);
    group gr{};
    group *found = nullptr;
    const QByteArray wanted = groupName.toLocal8Bit();
    if (const int failed =
            ::getgrnam_r(wanted.constData(), &gr, groupBuffer.data(), groupBuffer.size(), &found);
        failed != 0 || !found) {
        if (error)
            *error = failed;
        return false;
    }
    // gr_mem names only the users listed in the group entry, not those who have it as their
    // primary group, so that case is checked separately.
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
    // An unknown user or a failed look-up gives the number as text, e.g. "1001".
    return QString::number(uid);
}

} // namespace quarvo::peercred
