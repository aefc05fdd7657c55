#pragma once

// A small HTTP/1.1 server (on 127.0.0.1 unless told another address) for the browser engine tests: it records
// every request (method, path, headers, body bytes) and answers each from a handler; one request per
// connection.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <functional>

namespace quarvo::test {

struct HttpRequest
{
    QByteArray method, path;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

struct HttpResponse
{
    int status = 200;
    QByteArray contentType = "text/html; charset=utf-8";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

class HttpTestServer : public QObject
{
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    explicit HttpTestServer(Handler handler, const QHostAddress &address = QHostAddress::LocalHost);
    quint16 port() const { return m_server.serverPort(); }
    QString error() const { return m_server.errorString(); }
    QByteArray base() const
    {
        return "http://" + m_server.serverAddress().toString().toLatin1() + ':' + QByteArray::number(port());
    }
    QList<HttpRequest> requests;
    void setHandler(Handler handler) { m_handler = std::move(handler); }

private:
    void serve(QTcpSocket *socket);
    QTcpServer m_server;
    Handler m_handler;
};

} // namespace quarvo::test
