/*
 * Serves one HTTP/1.1 request per connection for tests. Incoming bytes collect on each socket
 * until the headers and the Content-Length body are complete. The parsed request is then appended
 * to requests and handed to the handler, and its response is written with Connection: close before
 * the socket disconnects. Sockets are children of this object and delete themselves on disconnect.
 */
#include "httptestserver.h"

#include <QNetworkProxy>
#include <QTcpSocket>

namespace quarvo::test {

namespace {
QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}
} // namespace

HttpTestServer::HttpTestServer(Handler handler, const QHostAddress &address) : m_handler(std::move(handler))
{
    // A proxy the test set for the client (Qt's application proxy) is no way to listen.
    m_server.setProxy(QNetworkProxy::NoProxy);
    // Port 0 takes any free port; port() and base() read it back.
    m_server.listen(address, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

void HttpTestServer::serve(QTcpSocket *socket)
{
    // A request can arrive in pieces, so the bytes so far are kept in the socket's "buffer"
    // property.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    // Once a socket has been answered, any further bytes on it are ignored: one request per
    // connection.
    if (headerEnd < 0 || socket->property("answered").toBool())
        return;
    HttpRequest request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Splitting on '\n' leaves each line's '\r', which trimmed() drops; a repeated header
        // keeps its last value.
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // For example, headers ending at offset 100 with Content-Length 20 wait until 124 bytes are
    // buffered.
    if (buffer.size() - (headerEnd + 4) < length)
        return; // the body is still coming
    request.body = buffer.mid(headerEnd + 4, length);
    socket->setProperty("answered", true);
    requests << request;
    const HttpResponse response = m_handler(request);
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    out += "Content-Type: " + response.contentType + "\r\n";
    for (const auto &header : response.headers)
        out += header.first + ": " + header.second + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += response.body;
    socket->write(out);
    socket->disconnectFromHost();
}

} // namespace quarvo::test
