#pragma once

#include "service/linemode.h"
#include "shared/linesplitter.h"

#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

namespace quarvo::service {

// One accepted connection of the command interface, in line mode: CR LF line end, line editing, no echo,
// a 2048-byte line limit. Lines are handed out one at a time through `lineReceived`; while the client is
// held (a route command of this client still runs) further lines wait, so its replies keep their order.
class TTcpSrvClient : public QObject
{
    Q_OBJECT
public:
    static constexpr int LineLimit = 2048;

    // Takes ownership of the socket.
    explicit TTcpSrvClient(QTcpSocket *socket, QObject *parent = nullptr);

    QString ReceivedLine;
    QDateTime ConnectedAt;

    QHostAddress peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    bool isConnected() const;

    // Sends bytes unless the connection is gone or closing.
    void send(const QByteArray &bytes);
    // Closes once all pending output has been sent; no further lines are handed out.
    void closeAfterOutput();

    void hold();
    void release();

    // Starts handing out lines (call once the connection is set up and the banner sent).
    void start();

signals:
    void lineReceived(TTcpSrvClient *client, const QByteArray &line);
    void lineLimitExceeded(TTcpSrvClient *client);
    // The connection has closed; the object deletes itself afterwards.
    void closed(TTcpSrvClient *client);

private:
    void onReadyRead();
    void deliver();
    void onDisconnected();

    QTcpSocket *m_socket;
    LineSplitter m_framer{{LineSplitter::LineEnd::CrLf, LineLimit, true}};
    QList<QByteArray> m_lines;
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    bool m_started = false;
    bool m_held = false;
    bool m_closing = false;
    bool m_delivering = false;
    bool m_closed = false;
};

} // namespace quarvo::service
