/*
 * Listens on a non-blocking TCP socket driven by a read notifier. onReadable accepts connections
 * in batches and emits each descriptor. A failed accept, or a receiver's backOff, goes to pause.
 * pause disables the notifier and may spend a spare descriptor on closeOneWaitingPeer. It then
 * starts a single-shot timer whose interval doubles up to LongestPauseMs. resume re-enables the
 * notifier and accepts at once. The first accept after a pause resets the interval and emits
 * acceptResumed.
 */
#include "platform/tcplistener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarvo {

namespace {
int openSpare()
{
    // The spare only holds one descriptor slot, so that closing it at the process limit lets
    // exactly one accept succeed.
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}
} // namespace

TcpListener::TcpListener(QObject *parent) : QObject(parent)
{
    m_pauseTimer.setSingleShot(true);
    connect(&m_pauseTimer, &QTimer::timeout, this, &TcpListener::resume);
}

TcpListener::~TcpListener()
{
    close();
}

bool TcpListener::listen(const QHostAddress &address, quint16 port, int backlog)
{
    // Closing first lets a second listen replace the previous socket, spare and running pause.
    close();
    sockaddr_storage storage{};
    socklen_t length = 0;
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&a->sin6_addr, bytes.c, sizeof bytes.c);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *a;
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || ::listen(fd, backlog) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    // Reads back the bound port, so listening on port 0 makes serverPort report the port the
    // kernel chose.
    getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
    m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    m_fd = fd;
    m_spare = openSpare();
    m_nextPauseMs = FirstPauseMs;
    // The notifier has no parent; the unique_ptr owns it, and close destroys it before closing the
    // descriptor.
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TcpListener::onReadable);
    m_error.clear();
    return true;
}

void TcpListener::close()
{
    m_pauseTimer.stop();
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_spare >= 0)
        ::close(m_spare);
    m_fd = -1;
    m_spare = -1;
    m_port = 0;
}

void TcpListener::onReadable()
{
    // The m_fd check ends the batch when a receiver closed the listener from within accepted.
    for (int i = 0; i < AcceptsPerWake && m_fd >= 0; ++i) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // Reopens the spare if an earlier attempt failed, now that a slot was just free.
            if (m_spare < 0)
                m_spare = openSpare();
            emit accepted(fd);
            // The receiver could not take it and backed off, or closed the listener.
            if (m_fd < 0 || m_pauseTimer.isActive())
                return;
            // The first success after any pause resets the back-off to FirstPauseMs and reports
            // the recovery once.
            if (m_pausedSinceSuccess) {
                m_pausedSinceSuccess = false;
                m_nextPauseMs = FirstPauseMs;
                emit acceptResumed();
            }
            continue;
        }
        switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            // Nothing pending: wait for the notifier's next report.
            return;
        case EINTR:
        case ECONNABORTED: // the peer gave up while waiting: take the next one
        case EPROTO:
            continue;
        default:
            // Any other error pauses; passing true lets EMFILE or ENFILE spend the spare on a
            // waiting peer.
            pause(errno, true);
            return;
        }
    }
}

bool TcpListener::closeOneWaitingPeer()
{
    // The spare descriptor makes room for exactly one accept.
    if (m_spare < 0)
        return false;
    ::close(m_spare);
    m_spare = -1;
    // When this accept fails, the spare is still reopened below, and false tells pause that no
    // peer was closed.
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        if (!m_busyLine.isEmpty())
            ::send(fd, m_busyLine.constData(), static_cast<size_t>(m_busyLine.size()),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(fd);
    }
    m_spare = openSpare();
    return fd >= 0;
}

void TcpListener::backOff(int error)
{
    if (m_fd >= 0)
        pause(error, false);
}

void TcpListener::pause(int error, bool mayClosePeer)
{
    // backOff passes false, so only a failed accept itself can close a waiting peer.
    const bool closedPeer = mayClosePeer && (error == EMFILE || error == ENFILE) && closeOneWaitingPeer();
    const int pauseMs = m_nextPauseMs;
    // Successive pauses last 20, 40, 80, 160, 320 and 640 ms, then 1000 ms each, since min(1280,
    // 1000) caps the doubling.
    m_nextPauseMs = std::min(m_nextPauseMs * 2, LongestPauseMs);
    m_pausedSinceSuccess = true;
    if (m_notifier)
        m_notifier->setEnabled(false);
    m_pauseTimer.start(pauseMs);
    emit acceptPaused(error, pauseMs, closedPeer);
}

void TcpListener::resume()
{
    // Once close has dropped the notifier there is nothing to resume.
    if (!m_notifier)
        return;
    m_notifier->setEnabled(true);
    // Peers may be waiting already: the notifier reports only on its next pass, so try at once.
    onReadable();
}

} // namespace quarvo
