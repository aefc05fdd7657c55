#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

namespace quarvo::test {

// A scripted stand-in of the service's command interface on a loopback port: each received command line
// is recorded and answered with the lines the script returns (sent with CR LF).
class FakeService : public QObject
{
    Q_OBJECT
public:
    using Script = std::function<QStringList(const QString &command)>;
    explicit FakeService(Script script);
    quint16 port() const { return m_server.serverPort(); }
    QStringList commands;
    void send(const QString &line);
    // Sends raw bytes as they are (for blocks split inside a line).
    void sendRaw(const QByteArray &bytes);

private:
    QTcpServer m_server;
    QTcpSocket *m_client = nullptr;
    QByteArray m_buffer;
    Script m_script;
};

} // namespace quarvo::test
