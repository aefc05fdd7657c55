#pragma once

// Which process holds a socket: the kernel names every socket file "socket:[<inode>]" among the open
// files in /proc/<pid>/fd, so one pass over /proc maps socket inodes to processes. Processes of other
// users are only seen with the rights to read their file tables.

#include <QString>
#include <cstdint>
#include <unordered_map>

namespace quarvo::procsockets {

struct Owner
{
    int pid = 0;
    QString program; // full path of the executable, or its plain name when the path cannot be read
};

class SocketOwners
{
public:
    // Reads /proc afresh (the processes of the calling thread's view). 0, or the errno of opening /proc.
    int scan();
    // The process holding the socket with this inode; null when no process was seen holding it.
    const Owner *find(std::uint32_t inode) const;
    // For recorded tables.
    void insert(std::uint32_t inode, const Owner &owner);
    std::size_t size() const { return m_inodes.size(); }

private:
    std::unordered_map<std::uint32_t, int> m_inodes; // inode -> pid
    std::unordered_map<int, Owner> m_processes;      // pid -> owner
};

// The executable's full path, else the process's name; "" when the process is gone.
QString programOf(int pid);

} // namespace quarvo::procsockets
