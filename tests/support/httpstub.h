#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <functional>

namespace quarvo::test {

// A small HTTP/1.1 server on a loopback port for the client's portal requests: records the head of every
// request as it arrived and answers each with what the handler returns for its target (path and query,
// as sent). Keeps connections open between requests, as the client asks.
class HttpStub : public QObject
{
    Q_OBJECT
public:
    struct Response
    {
        QByteArray raw;     // the whole response (status line, headers, body); empty: close without answer
        int delayMs = 0;    // answer after this long
        bool never = false; // accept and never answer
    };
    using Handler = std::function<Response(const QByteArray &target)>;

    explicit HttpStub(Handler handler);
    quint16 port() const { return m_server.serverPort(); }

    // A response with the status, content type and body; Content-Length is set.
    static Response answer(int status, const QByteArray &contentType, const QByteArray &body);

    QList<QByteArray> heads; // every request head (request line and header lines, CR LF separated)

private:
    QTcpServer m_server;
    Handler m_handler;
};

} // namespace quarvo::test
