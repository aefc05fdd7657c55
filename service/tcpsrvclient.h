#pragma once

#include "platform/epollset.h"
#include "service/linemode.h"
#include "shared/linesplitter.h"

#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

namespace quarvo::service {

class TTcpSrvClient;

// While a pass is open (the service handles one wake-up of its clients), the clients' output waits and goes
// out when the pass ends, before the service writes the log entries of the pass in one write: a reply does
// not wait for the log's write, and a wake-up with many clients writes the log once.
class TReplyPass
{
public:
    void begin() { m_open = true; }
    // Sends what the clients of the pass have waiting, in the order they first had some.
    void end();
    bool isOpen() const { return m_open; }
    void add(TTcpSrvClient *client) { m_waiting.append(client); }

private:
    bool m_open = false;
    QList<QPointer<TTcpSrvClient>> m_waiting;
    QList<QPointer<TTcpSrvClient>> m_flushing; // the clients of the pass being ended
    bool m_ending = false;
};

// One accepted connection of the command interface, in line mode: CR LF line end, line editing, no echo,
// a 2048-byte line limit. Lines are handed to the line handler one at a time, straight from the read buffer
// while no line waits before them; while the client is held (a route command of this client still runs)
// further lines wait, so its replies keep their order, and nothing more is read from it.
// Replies to the lines of one read go out together at its end, in the same pass of the event loop; other
// output goes out at once. What the kernel does not take at once waits here and is sent when the socket
// has room; more than OutputLimit waiting means the client reads nothing, and it is dropped.
// Its descriptor is watched through the service's epoll set, so an idle client costs nothing on a wake-up.
class TTcpSrvClient : public QObject
{
    Q_OBJECT
public:
    static constexpr int LineLimit = 2048;
    static constexpr qint64 OutputLimit = 4 * 1024 * 1024;
    // Gets each line, its line end removed and edited; the bytes are valid only during the call.
    using LineHandler = std::function<void(TTcpSrvClient *client, QByteArrayView line)>;

    // Takes ownership of a connected, non-blocking socket descriptor, watched through `events`; output waits
    // while `pass` is open (both must outlive the client; without a pass output goes out at once).
    TTcpSrvClient(int descriptor, EpollSet &events, TReplyPass *pass = nullptr, QObject *parent = nullptr);
    ~TTcpSrvClient() override;

    QString ReceivedLine;
    QDateTime ConnectedAt;
    // The relay's target when this client connected (and took it over).
    QPointer<TTcpSrvClient> PreviousTarget;

    QHostAddress peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    bool isConnected() const;

    // Sends bytes unless the connection is gone or closing; false when they were not taken (a client over
    // its output limit is dropped then).
    bool send(const QByteArray &bytes);
    // Output not yet taken by the client.
    qint64 bytesToWrite() const;
    // Closes once all pending output has been sent; no further lines are handed out.
    void closeAfterOutput();

    void hold();
    void release();

    // The pass has ended: what waited goes out (and a client asked to close closes once it is out).
    void flushPass();

    void setLineHandler(LineHandler handler) { m_onLine = std::move(handler); }
    // Starts reading and handing out lines (call once the connection is set up and the banner sent).
    void start();

signals:
    void lineLimitExceeded(TTcpSrvClient *client);
    // More than OutputLimit bytes were waiting for the client; it is dropped.
    void outputLimitExceeded(TTcpSrvClient *client, qint64 queued);
    // The client took some of the output that had to wait.
    void outputTaken(TTcpSrvClient *client);
    // The connection has closed; the object deletes itself afterwards.
    void closed(TTcpSrvClient *client);

private:
    void onReadable();
    void onWritable();
    void deliver();
    void handleLine(QByteArrayView line);
    void sendReplies();
    void writeNow(QByteArrayView bytes);
    void closeSocket();
    void finish();
    void setWatching(bool read, bool write);
    bool passOpen() const { return m_pass && m_pass->isOpen(); }
    void waitForPass();

    int m_fd;
    EpollSet &m_events;
    TReplyPass *m_pass;
    bool m_inPass = false; // listed with the pass
    bool m_watchRead = false;
    bool m_watchWrite = false;
    LineSplitter m_framer{{LineSplitter::LineEnd::CrLf, LineLimit, true}};
    LineHandler m_onLine;
    QList<QByteArray> m_lines; // lines waiting while the client is held
    QByteArray m_replies;      // replies to the lines being handed out, sent when the read is done
    QByteArray m_waiting;      // output the kernel has not taken yet, from m_waitingFrom on
    qsizetype m_waitingFrom = 0;
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    bool m_started = false;
    bool m_held = false;
    bool m_closing = false;
    bool m_delivering = false;
    bool m_feeding = false;    // the framer is handing out lines of a read
    bool m_readPaused = false; // readable while the framer was busy: reading waits for it
    bool m_closed = false;
};

} // namespace quarvo::service
