/*
 * Gives the process a network namespace of its own with loopback brought up, and on each failure
 * gives the reason in why.
 */
#include "tests/support/privatenetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarvo::test {

bool enterPrivateNetwork(QString *why)
{
    if (geteuid() != 0) {
        *why = QStringLiteral("needs root for a private network namespace (unshare CLONE_NEWNET)");
        return false;
    }
    // The calling thread gets the new namespace, and children started afterwards inherit it.
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = QStringLiteral("unshare(CLONE_NEWNET) failed: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // A new namespace starts with lo down. The code reads its flags, adds IFF_UP and IFF_RUNNING
    // and writes them back through an ioctl on a datagram socket.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The comma expression adds the flags only after a successful read, and up is true only when
    // the write also succeeds.
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP | IFF_RUNNING, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0)
        ::close(fd);
    if (!up)
        *why = QStringLiteral("cannot bring lo up in the private namespace");
    return up;
}

} // namespace quarvo::test
