/*
 * Maps socket inodes to the processes that hold them, in one pass over /proc. scan() empties both
 * maps, then goes through each numeric entry's fd folder and records inode to pid for every socket
 * link. Afterwards it names only the pids that held a socket. find() goes from inode to pid to
 * Owner through the two maps; insert() fills them directly.
 */
#include "platform/procsockets.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarvo::procsockets {

namespace {

// Accepts only a whole string of decimal digits from 1 to 0x7fffffff, so /proc entries such as
// "self" or "12a", and also "0", are skipped. The leading-digit check also turns away the signs
// and blanks that strtol would accept.
bool numeric(const char *name, int &value)
{
    if (*name < '0' || *name > '9')
        return false;
    char *end = nullptr;
    const long v = std::strtol(name, &end, 10);
    if (*end != '\0' || v <= 0 || v > 0x7fffffff)
        return false;
    value = static_cast<int>(v);
    return true;
}

// "socket:[12345]" -> 12345
bool socketInode(const char *link, ssize_t length, std::uint32_t &inode)
{
    static constexpr char Prefix[] = "socket:[";
    constexpr ssize_t PrefixLength = sizeof Prefix - 1;
    // There must be at least one character between the prefix and ']'. For example, "socket:[42]"
    // has length 11, passes, and the loop reads 42. "pipe:[7]", or a link cut off by the buffer,
    // fails here.
    if (length <= PrefixLength + 1 || std::memcmp(link, Prefix, PrefixLength) != 0 || link[length - 1] != ']')
        return false;
    std::uint64_t v = 0;
    for (ssize_t i = PrefixLength; i < length - 1; ++i) {
        if (link[i] < '0' || link[i] > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(link[i] - '0');
    }
    // Only the low 32 bits of the parsed number are kept.
    inode = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

QString programOf(int pid)
{
    char link[4096];
    const QByteArray exe = "/proc/" + QByteArray::number(pid) + "/exe";
    // readlink adds no terminator, so the string is built from the returned length n.
    const ssize_t n = ::readlink(exe.constData(), link, sizeof link - 1);
    if (n > 0)
        return QString::fromLocal8Bit(link, n);
    // Another user's process without the rights to follow its executable (or a kernel thread): its name.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly))
        return QString::fromLocal8Bit(comm.readAll()).trimmed();
    return {};
}

int SocketOwners::scan()
{
    m_inodes.clear();
    m_processes.clear();
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return errno;
    char path[64];
    char link[64];
    while (const dirent *process = ::readdir(proc)) {
        int pid = 0;
        if (!numeric(process->d_name, pid))
            continue;
        std::snprintf(path, sizeof path, "%d/fd", pid);
        const int fdFolder = ::openat(::dirfd(proc), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdFolder < 0)
            continue; // gone, or not ours to read
        DIR *fds = ::fdopendir(fdFolder);
        if (!fds) {
            ::close(fdFolder);
            continue;
        }
        bool holdsSockets = false;
        while (const dirent *fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.')
                continue;
            const ssize_t n = ::readlinkat(fdFolder, fd->d_name, link, sizeof link);
            std::uint32_t inode = 0;
            if (n > 0 && socketInode(link, n, inode)) {
                m_inodes.emplace(inode, pid); // the first process seen keeps a shared socket
                holdsSockets = true;
            }
        }
        ::closedir(fds);
        if (holdsSockets)
            m_processes.emplace(pid, Owner{pid, {}});
    }
    ::closedir(proc);
    // Only the processes that hold sockets are named.
    for (auto &[pid, owner] : m_processes)
        owner.program = programOf(pid);
    return 0;
}

const Owner *SocketOwners::find(std::uint32_t inode) const
{
    const auto i = m_inodes.find(inode);
    if (i == m_inodes.end())
        return nullptr;
    // An inode whose pid has no Owner also gives null.
    const auto p = m_processes.find(i->second);
    return p == m_processes.end() ? nullptr : &p->second;
}

void SocketOwners::insert(std::uint32_t inode, const Owner &owner)
{
    // Unlike scan(), this overwrites: a later insert for the same inode or pid replaces the
    // earlier entry.
    m_inodes[inode] = owner.pid;
    m_processes[owner.pid] = owner;
}

} // namespace quarvo::procsockets
