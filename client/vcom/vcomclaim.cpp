#include "client/vcom/vcomclaim.h"

#include "client/core/datagrams.h"
#include "client/core/waits.h"

#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QPointer>
#include <QUdpSocket>

namespace quarvo::client {

namespace {

QString udpStateName(QAbstractSocket::SocketState state)
{
    switch (state) {
    case QAbstractSocket::UnconnectedState:
        return QStringLiteral("Closed");
    case QAbstractSocket::BoundState:
        return QStringLiteral("Bound");
    case QAbstractSocket::ClosingState:
        return QStringLiteral("Closing");
    default:
        return QStringLiteral("Busy");
    }
}

} // namespace

TVcomClaim::TVcomClaim(QObject *parent) : QObject(parent), m_socket(new QUdpSocket(this))
{
    // The claim goes through the tunnel, never through the browser's proxy set for the whole program.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    connect(m_socket, &QUdpSocket::readyRead, this, &TVcomClaim::readDatagrams);
    connect(m_socket, &QUdpSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        debug(QStringLiteral("UDP: Status: ") + udpStateName(state));
    });
    connect(m_socket, &QUdpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        debug(QStringLiteral("UDP: Exception: ") + m_socket->errorString());
    });
}

TVcomClaim::~TVcomClaim()
{
    m_socket->disconnect(this);
    // Waits still running see their request answered by nobody and end at their time limit; they hold
    // their own request state, so nothing here is touched by them any more.
    m_waiting.clear();
}

void TVcomClaim::debug(const QString &text)
{
    if (m_debugEnabled && m_debugEnabled())
        Q_EMIT debugLine(text);
}

bool TVcomClaim::ensureBound()
{
    if (m_socket->state() == QAbstractSocket::BoundState && m_bound == m_local)
        return true;
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->close();
    QHostAddress address;
    if (!address.setAddress(m_local) || address.protocol() != QAbstractSocket::IPv4Protocol) {
        debug(QStringLiteral("UDP: Exception: not a local IPv4 address: ") + m_local);
        return false;
    }
    if (!m_socket->bind(address, 0))
        return false;
    m_bound = m_local;
    return true;
}

TVcomClaim::Result TVcomClaim::SendVcomRequest(TVcomRequest kind, const QString &device, quint16 port,
                                               QByteArray *reply)
{
    QHostAddress address;
    if (!address.setAddress(device) || address.protocol() != QAbstractSocket::IPv4Protocol || !ensureBound())
        return Result::Failed;
    auto request = std::make_shared<Request>();
    request->kind = kind;
    request->device = address;
    request->port = port;
    m_waiting.push_back(request);
    if (m_socket->writeDatagram(VcomRequestBytes(kind), address, port) < 0) {
        m_waiting.remove(request);
        return Result::Failed;
    }
    QPointer<TVcomClaim> self(this);
    WaitUntil([&request] { return request->answered; }, m_timeoutMs, {{this, &TVcomClaim::replyArrived}});
    if (!self)
        return Result::TimedOut;
    m_waiting.remove(request);
    if (!request->answered)
        return Result::TimedOut;
    if (reply)
        *reply = request->reply;
    return Result::Answered;
}

void TVcomClaim::readDatagrams()
{
    // A turn at a time: a flood of datagrams must not hold the event loop (and the windows).
    TakeDatagrams(*m_socket, [this](const QNetworkDatagram &datagram) { takeDatagram(datagram); });
}

void TVcomClaim::takeDatagram(const QNetworkDatagram &datagram)
{
    const QHostAddress sender = datagram.senderAddress();
    if (m_debugEnabled && m_debugEnabled())
        debug(QStringLiteral("UDP: Received Data Length: ") + QString::number(datagram.data().size()) +
              QStringLiteral(" From:") + sender.toString());
    for (const auto &request : m_waiting) {
        if (request->answered)
            continue;
        if (quint16(datagram.senderPort()) != request->port && request->kind != TVcomRequest::D01)
            continue;
        // A router may answer from another of its addresses (a service on an any-address socket,
        // reached through a tunnel): the port decides, the address is only noted.
        if (!sender.isEqual(request->device, QHostAddress::ConvertV4MappedToIPv4))
            debug(QStringLiteral("UDP: Reply from another address: ") + sender.toString() +
                  QStringLiteral(" (asked ") + request->device.toString() + QLatin1Char(')'));
        request->answered = true;
        request->reply = datagram.data();
        emit replyArrived();
        return;
    }
}

} // namespace quarvo::client
