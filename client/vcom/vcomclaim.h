#pragma once

#include "client/vcom/vcomframe.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>
#include <list>
#include <memory>

class QNetworkDatagram;
class QUdpSocket;

namespace quarvo::client {

// The UDP side of the serial server claim: one socket, requests to the device's claim ports and their
// replies. Each request waits on a state of its own, so a request issued inside another one's wait (a
// release when the other channel's link closes) neither ends nor prolongs that wait. A reply belongs to
// the oldest waiting request for the port it came from (any port for D 01), whichever address it came
// from; one from another address than the device's is noted in the debug list.
class TVcomClaim : public QObject
{
    Q_OBJECT
public:
    explicit TVcomClaim(QObject *parent = nullptr);
    ~TVcomClaim() override;

    // Whether debug lines are wanted; they are only built while it holds. Without it, none are.
    void setDebugEnabled(std::function<bool()> question) { m_debugEnabled = std::move(question); }
    // The local address to bind: "0.0.0.0" for any.
    void SetLocalAddress(const QString &address) { m_local = address; }
    void SetTimeout(int ms) { m_timeoutMs = ms; }
    int Timeout() const { return m_timeoutMs; }

    enum class Result
    {
        Answered,
        TimedOut,
        Failed // the socket could not be bound or the datagram not sent
    };
    // Sends the request to device:port and waits (keeping the event loop running) for its reply.
    Result SendVcomRequest(TVcomRequest request, const QString &device, quint16 port, QByteArray *reply);

    // Requests waiting now (for tests of re-entrance).
    int Waiting() const { return int(m_waiting.size()); }

Q_SIGNALS:
    void replyArrived();
    void debugLine(const QString &text);

private:
    struct Request
    {
        TVcomRequest kind;
        QHostAddress device;
        quint16 port = 0;
        bool answered = false;
        QByteArray reply;
    };
    bool ensureBound();
    void readDatagrams();
    void takeDatagram(const QNetworkDatagram &datagram);
    void debug(const QString &text);

    std::function<bool()> m_debugEnabled;
    QUdpSocket *m_socket;
    QString m_local = QStringLiteral("0.0.0.0");
    QString m_bound;
    int m_timeoutMs = 5000;
    std::list<std::shared_ptr<Request>> m_waiting;
};

} // namespace quarvo::client
