/*
 * Answers HTTP requests on a loopback port the system picks. Each connection gets its own buffer,
 * which is split into request heads at the blank line. Every head is recorded in heads, and its
 * target is passed to the handler. The returned Response decides whether to send at once, send
 * later, close or stay silent. Sockets are children of the stub and are deleted when their peer
 * disconnects.
 */
#include "tests/support/httpstub.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace quarvo::test {

HttpStub::HttpStub(Handler handler) : m_handler(std::move(handler))
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            // Shared by the readyRead lambda only, so bytes of a request split across reads stay
            // with their own connection.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                qsizetype end;
                while ((end = buffer->indexOf("\r\n\r\n")) >= 0) {
                    const QByteArray head = buffer->left(end);
                    buffer->remove(0, end + 4);
                    heads << head;
                    // The target is the second word of the request line, e.g. "GET /a?b=1
                    // HTTP/1.1" gives "/a?b=1". A line without spaces gives an empty target.
                    const QByteArray target = head.split('\n').value(0).split(' ').value(1);
                    const Response response = m_handler(target);
                    // Recorded but unanswered; the connection stays open and idle.
                    if (response.never)
                        continue;
                    // The guard lets a delayed answer notice that the socket was deleted in the
                    // meantime.
                    QPointer<QTcpSocket> guard(socket);
                    auto send = [guard, response] {
                        if (!guard)
                            return;
                        // An empty raw answer closes the connection without writing anything.
                        if (response.raw.isEmpty()) {
                            guard->disconnectFromHost();
                            return;
                        }
                        guard->write(response.raw);
                        guard->flush();
                    };
                    // The timer is a child of the socket, so a socket deleted before the delay
                    // runs out cancels the answer.
                    if (response.delayMs > 0)
                        QTimer::singleShot(response.delayMs, socket, send);
                    else
                        send();
                }
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

HttpStub::Response HttpStub::answer(int status, const QByteArray &contentType, const QByteArray &body)
{
    // The reason phrase is always "Status", whatever the code.
    QByteArray raw = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
    if (!contentType.isEmpty())
        raw += "Content-Type: " + contentType + "\r\n";
    // Content-Length is always set from the body, so the client can keep the connection open for
    // the next request.
    raw += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return {raw};
}

} // namespace quarvo::test
