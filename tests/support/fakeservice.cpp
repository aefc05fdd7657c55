/*
 * Serves one scripted client at a time on a loopback port the system picks. The constructor
 * listens, greets each new connection, splits incoming bytes into CR LF lines, records each line
 * in commands and sends back every line the script returns for it. send and sendRaw write to the
 * latest connection and do nothing before one arrives.
 */
#include "tests/support/fakeservice.h"

namespace quarvo::test {

FakeService::FakeService(Script script) : m_script(std::move(script))
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // A new connection replaces m_client, so later sends go to the newest one.
        m_client = m_server.nextPendingConnection();
        m_client->write("Welcome to Quarvo server\r\n");
        connect(m_client, &QTcpSocket::readyRead, this, [this] {
            m_buffer += m_client->readAll();
            qsizetype end;
            while ((end = m_buffer.indexOf("\r\n")) >= 0) {
                const QString command = QString::fromUtf8(m_buffer.left(end));
                // Removes the line and its CR LF, so a partial line stays in m_buffer until the
                // next readyRead.
                m_buffer.remove(0, end + 2);
                commands << command;
                for (const QString &reply : m_script(command))
                    send(reply);
            }
        });
    });
}

void FakeService::send(const QString &line)
{
    sendRaw(line.toUtf8() + "\r\n");
}

void FakeService::sendRaw(const QByteArray &bytes)
{
    if (m_client) {
        m_client->write(bytes);
        m_client->flush();
    }
}

} // namespace quarvo::test
