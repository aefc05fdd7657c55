#include "service/tcpsrvclient.h"

namespace quarvo::service {

TTcpSrvClient::TTcpSrvClient(QTcpSocket *socket, QObject *parent)
    : QObject(parent), m_socket(socket), m_peerAddress(socket->peerAddress()), m_peerPort(socket->peerPort())
{
    m_socket->setParent(this);
    ConnectedAt = QDateTime::currentDateTime();
    connect(m_socket, &QTcpSocket::readyRead, this, &TTcpSrvClient::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &TTcpSrvClient::onDisconnected);
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { emit outputTaken(this); });
}

bool TTcpSrvClient::isConnected() const
{
    return !m_closed && !m_closing && m_socket->state() == QAbstractSocket::ConnectedState;
}

qint64 TTcpSrvClient::bytesToWrite() const
{
    return m_closed ? 0 : m_socket->bytesToWrite();
}

bool TTcpSrvClient::send(const QByteArray &bytes)
{
    if (!isConnected())
        return false;
    const qint64 queued = m_socket->bytesToWrite() + bytes.size();
    if (queued > OutputLimit) {
        // A client that lets this much pile up reads nothing: holding more for it would let any client
        // grow the service without bound.
        m_lines.clear();
        m_closing = true;
        emit outputLimitExceeded(this, queued);
        m_socket->abort();
        onDisconnected();
        return false;
    }
    m_socket->write(bytes);
    // Replies to the lines being handed out go out together when the read is done.
    if (!m_delivering)
        m_socket->flush();
    return true;
}

void TTcpSrvClient::closeAfterOutput()
{
    if (m_closing || m_closed)
        return;
    m_closing = true;
    m_lines.clear();
    m_socket->disconnectFromHost(); // sends what is pending, then closes
}

void TTcpSrvClient::start()
{
    m_started = true;
    onReadyRead();
}

void TTcpSrvClient::hold()
{
    m_held = true;
}

void TTcpSrvClient::release()
{
    m_held = false;
    deliver();
}

void TTcpSrvClient::onReadyRead()
{
    if (!m_started || m_closed)
        return;
    const QByteArray data = m_socket->readAll();
    if (m_closing)
        return;
    if (!m_framer.feed(data, m_lines)) {
        // Too long without a line end: drop everything and close without a reply.
        m_lines.clear();
        m_closing = true;
        emit lineLimitExceeded(this);
        m_socket->abort();
        onDisconnected();
        return;
    }
    deliver();
}

void TTcpSrvClient::deliver()
{
    // A handler may run a nested event loop; the flag keeps the lines of this client in order.
    if (m_delivering)
        return;
    m_delivering = true;
    while (!m_held && !m_closing && !m_closed && !m_lines.isEmpty())
        emit lineReceived(this, m_lines.takeFirst());
    m_delivering = false;
    if (!m_closed && m_socket->bytesToWrite() > 0)
        m_socket->flush();
}

void TTcpSrvClient::onDisconnected()
{
    if (m_closed)
        return;
    m_closed = true;
    m_lines.clear();
    emit closed(this);
    deleteLater();
}

} // namespace quarvo::service
