#pragma once

#include <QList>
#include <QString>
#include <optional>
#include <sys/types.h>

// Who is on the other end of a local TCP connection: the kernel's socket table knows the owner of every
// socket, so the uid of a loopback peer is found from the connection's two endpoints.
namespace quarvo::peercred {

struct Endpoint
{
    quint32 address = 0; // IPv4 in host byte order
    quint16 port = 0;
};

// One socket of the kernel's table: its owner and its inode (what a process's descriptor refers to). A
// socket that no process holds (closed by its process but not yet gone, or waiting in a listener's queue)
// has inode 0, and the kernel reports uid 0 for it: that uid says nothing about anyone.
struct SocketEntry
{
    uid_t uid = 0;
    quint64 inode = 0;
    bool held() const { return inode != 0; }
};

// The uid owning the TCP socket whose local end is `socketLocal` and whose remote end is `socketRemote`
// (for a server looking up its client: the client's address as local, the server's as remote). Asks
// sock_diag first and reads /proc/net/tcp when that is not available; empty when neither finds it, and
// when no process holds the socket any more (its uid would read as root).
std::optional<uid_t> tcpSocketOwner(const Endpoint &socketLocal, const Endpoint &socketRemote);
// The socket's entry as the table has it (uid and inode, also for a socket nobody holds).
std::optional<SocketEntry> tcpSocketEntry(const Endpoint &socketLocal, const Endpoint &socketRemote);
// The owner as tcpSocketOwner finds it, and why neither source could be read when that is so: `error` is
// the errno of the failure (EMFILE when the process has no descriptor left, ENOMEM, ...), 0 when the table
// was read (then an empty owner means no process holds the socket).
struct OwnerLookup
{
    std::optional<uid_t> owner;
    int error = 0;
};
OwnerLookup lookupTcpSocketOwner(const Endpoint &socketLocal, const Endpoint &socketRemote);
// True for the errors that say the process (or the machine) is short of descriptors or memory: a look-up
// that failed for one of them says nothing about the peer.
bool isResourceError(int error);
// Opens the socket the look-ups keep, so that they need no new descriptor later (when a flood of
// connections has taken them all). False when sock_diag is not available (/proc/net/tcp is read then).
bool prepareLookups();
// The two sources one by one, for tests.
std::optional<SocketEntry> tcpSocketEntrySockDiag(const Endpoint &socketLocal, const Endpoint &socketRemote);
std::optional<SocketEntry> tcpSocketEntryProcNet(const Endpoint &socketLocal, const Endpoint &socketRemote);
std::optional<uid_t> tcpSocketOwnerSockDiag(const Endpoint &socketLocal, const Endpoint &socketRemote);
std::optional<uid_t> tcpSocketOwnerProcNet(const Endpoint &socketLocal, const Endpoint &socketRemote);

// The listening IPv4 TCP sockets that take connections for `local`: bound to its port and to its address or
// to the wildcard address.
QList<SocketEntry> tcpListeners(const Endpoint &local);

// True when the process holds the socket with this inode among its descriptors (/proc/<pid>/fd).
bool processHoldsSocket(qint64 pid, quint64 inode);

// True when the user is root or a member of the group (primary group or listed member) in the system's
// user and group databases. An unknown user or group gives false. When a database could not be read,
// false with `error` (if given) set to the errno; 0 otherwise.
bool userAllowed(uid_t uid, const QString &groupName, int *error = nullptr);
// The user's login name, or the number when the user is unknown.
QString userName(uid_t uid);

} // namespace quarvo::peercred
