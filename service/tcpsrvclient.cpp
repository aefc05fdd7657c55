#include "service/tcpsrvclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarvo::service {

namespace {
bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}
} // namespace

void TReplyPass::end()
{
    m_open = false;
    const auto flush = [](const QList<QPointer<TTcpSrvClient>> &clients) {
        for (const QPointer<TTcpSrvClient> &client : clients)
            if (client)
                client->flushPass();
    };
    if (m_ending) {
        // Ended again from within a flush (a nested event loop): the list being flushed stays untouched.
        flush(std::exchange(m_waiting, {}));
        return;
    }
    // The lists trade places, so both keep their memory from pass to pass; a client may join the next pass
    // while this one's are flushed.
    m_ending = true;
    m_flushing.swap(m_waiting);
    flush(m_flushing);
    m_flushing.clear();
    m_ending = false;
}

TTcpSrvClient::TTcpSrvClient(int descriptor, EpollSet &events, TReplyPass *pass, QObject *parent)
    : QObject(parent), m_fd(descriptor), m_events(events), m_pass(pass)
{
    ConnectedAt = QDateTime::currentDateTime();
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
        m_peerAddress = QHostAddress(reinterpret_cast<const sockaddr *>(&peer));
        m_peerPort =
            ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port
                                             : reinterpret_cast<const sockaddr_in *>(&peer)->sin_port);
    }
    // Registered watching nothing until start(); the handler reads before it writes, as separate
    // notifiers would.
    m_events.add(m_fd, 0, [this](quint32 ready) {
        if (ready & EpollSet::Readable)
            onReadable();
        if ((ready & EpollSet::Writable) && m_watchWrite)
            onWritable();
    });
}

void TTcpSrvClient::setWatching(bool read, bool write)
{
    m_watchRead = read;
    m_watchWrite = write;
    // A connection the kernel will not watch (out of memory or of epoll watches) would hang: it is closed.
    if (m_fd >= 0 &&
        !m_events.setEvents(m_fd, (read ? EpollSet::Readable : 0u) | (write ? EpollSet::Writable : 0u)))
        finish();
}

TTcpSrvClient::~TTcpSrvClient()
{
    closeSocket();
}

bool TTcpSrvClient::isConnected() const
{
    return !m_closed && !m_closing && m_fd >= 0;
}

qint64 TTcpSrvClient::bytesToWrite() const
{
    return m_waiting.size() - m_waitingFrom + m_replies.size();
}

bool TTcpSrvClient::send(const QByteArray &bytes)
{
    if (!isConnected())
        return false;
    const qint64 queued = bytesToWrite() + bytes.size();
    if (queued > OutputLimit) {
        // A client that lets this much pile up reads nothing: holding more for it would let any client
        // grow the service without bound.
        m_lines.clear();
        m_closing = true;
        emit outputLimitExceeded(this, queued);
        finish();
        return false;
    }
    // Replies to the lines being handed out go out together when the read is done, and everything waits
    // for the end of an open pass.
    if (m_delivering || passOpen()) {
        // The first reply is shared rather than copied (appending to an empty array copies even a literal).
        if (m_replies.isEmpty())
            m_replies = bytes;
        else
            m_replies += bytes;
        if (!m_delivering)
            waitForPass();
    } else {
        writeNow(bytes);
    }
    return true;
}

void TTcpSrvClient::waitForPass()
{
    if (!m_inPass) {
        m_inPass = true;
        m_pass->add(this);
    }
}

void TTcpSrvClient::flushPass()
{
    m_inPass = false;
    if (m_closed)
        return;
    if (!m_replies.isEmpty())
        writeNow(std::exchange(m_replies, {}));
    if (!m_closed && m_closing && bytesToWrite() == 0)
        finish();
}

void TTcpSrvClient::writeNow(QByteArrayView bytes)
{
    if (m_fd < 0 || bytes.isEmpty())
        return;
    // Straight to the socket while nothing waits before it; the rest waits for room.
    if (m_waiting.size() == m_waitingFrom) {
        const ssize_t n =
            ::send(m_fd, bytes.data(), static_cast<size_t>(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && !wouldBlock(errno)) {
            finish(); // the connection is broken
            return;
        }
        if (n > 0)
            bytes = bytes.sliced(n);
        if (bytes.isEmpty())
            return;
        m_waiting.clear();
        m_waitingFrom = 0;
    }
    m_waiting.append(bytes);
    setWatching(m_watchRead, true);
}

void TTcpSrvClient::onWritable()
{
    if (m_fd < 0)
        return;
    const ssize_t n =
        ::send(m_fd, m_waiting.constData() + m_waitingFrom,
               static_cast<size_t>(m_waiting.size() - m_waitingFrom), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
        if (!wouldBlock(errno))
            finish();
        return;
    }
    m_waitingFrom += n;
    if (m_waitingFrom == m_waiting.size()) {
        m_waiting.clear();
        m_waitingFrom = 0;
        setWatching(m_watchRead, false);
    } else if (m_waitingFrom > 1024 * 1024) {
        m_waiting.remove(0, m_waitingFrom);
        m_waitingFrom = 0;
    }
    if (m_closed)
        return;
    if (m_closing && bytesToWrite() == 0) {
        finish();
        return;
    }
    emit outputTaken(this);
}

void TTcpSrvClient::closeAfterOutput()
{
    if (m_closing || m_closed)
        return;
    m_closing = true;
    m_lines.clear();
    // Input that arrives from now on is read and dropped; the connection closes once the output is out.
    if (passOpen())
        waitForPass();
    else
        flushPass();
}

void TTcpSrvClient::start()
{
    if (m_closed)
        return;
    m_started = true;
    setWatching(true, m_watchWrite);
    onReadable();
}

void TTcpSrvClient::hold()
{
    m_held = true;
}

void TTcpSrvClient::release()
{
    m_held = false;
    if (m_started && !m_closed && m_fd >= 0)
        setWatching(true, m_watchWrite);
    deliver();
}

void TTcpSrvClient::onReadable()
{
    if (!m_started || m_fd < 0)
        return;
    if (m_feeding) {
        // Readable again from within a line's handler (a nested event loop): the framer is busy with the last
        // read, so the input stays in the socket until it is done.
        m_readPaused = true;
        setWatching(false, m_watchWrite);
        return;
    }
    if (m_held && !m_closing) {
        // Nothing more is read while the lines read so far wait: what the client sends meanwhile stays in
        // the socket's buffers (and then with the client) instead of piling up here.
        setWatching(false, m_watchWrite);
        return;
    }
    char buffer[16384];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n < 0 && wouldBlock(errno))
        return;
    if (n <= 0) {
        finish(); // closed by the client, or broken
        return;
    }
    if (m_closing)
        return;
    const QByteArrayView data(buffer, n);
    if (m_delivering || m_framer.pending() + n > LineLimit) {
        // A read that may hold an over-long line is cut into lines first, so that none of them is handled
        // when one is too long; so is one that arrives while lines are being handled.
        if (!m_framer.feed(data, m_lines)) {
            // Too long without a line end: drop everything and close without a reply.
            m_lines.clear();
            m_closing = true;
            emit lineLimitExceeded(this);
            finish();
            return;
        }
        deliver();
        return;
    }
    // No line of this read can be too long: each is handled straight from the buffer, without a copy.
    m_feeding = true;
    m_delivering = true;
    m_framer.feed(data, [this](QByteArrayView line) { handleLine(line); });
    m_delivering = false;
    m_feeding = false;
    if (m_readPaused && !m_closed) {
        m_readPaused = false;
        if (!m_held)
            setWatching(true, m_watchWrite);
    }
    sendReplies();
}

void TTcpSrvClient::handleLine(QByteArrayView line)
{
    if (m_closing || m_closed)
        return;
    // Lines after one that holds the client wait, in order.
    if (m_held || !m_lines.isEmpty()) {
        m_lines.append(line.toByteArray());
        return;
    }
    if (m_onLine)
        m_onLine(this, line);
}

void TTcpSrvClient::deliver()
{
    // A handler may run a nested event loop; the flag keeps the lines of this client in order.
    if (m_delivering)
        return;
    m_delivering = true;
    while (!m_held && !m_closing && !m_closed && !m_lines.isEmpty()) {
        const QByteArray line = m_lines.takeFirst();
        if (m_onLine)
            m_onLine(this, line);
    }
    m_delivering = false;
    sendReplies();
}

void TTcpSrvClient::sendReplies()
{
    if (m_replies.isEmpty() || m_closed)
        return;
    if (passOpen())
        waitForPass();
    else
        writeNow(std::exchange(m_replies, {}));
}

void TTcpSrvClient::closeSocket()
{
    // The descriptor leaves the set before it closes.
    m_watchRead = m_watchWrite = false;
    if (m_fd >= 0) {
        m_events.remove(m_fd);
        ::close(m_fd);
    }
    m_fd = -1;
}

void TTcpSrvClient::finish()
{
    if (m_closed)
        return;
    m_closed = true;
    m_lines.clear();
    m_replies.clear();
    m_waiting.clear();
    m_waitingFrom = 0;
    closeSocket();
    emit closed(this);
    deleteLater();
}

} // namespace quarvo::service
