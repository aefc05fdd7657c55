#include "tests/support/servicetestkit.h"

#include "platform/registry.h"
#include "platform/servicecontrol.h"

#include <QFile>

namespace quarvo::test {

bool LineClient::connectTo(quint16 port, int timeoutMs)
{
    m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return waitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; },
                   std::chrono::milliseconds(timeoutMs));
}

std::optional<QByteArray> LineClient::nextLine(int timeoutMs)
{
    const auto takeLine = [this]() -> std::optional<QByteArray> {
        m_buffer += m_socket.readAll();
        const qsizetype end = m_buffer.indexOf("\r\n");
        if (end < 0)
            return std::nullopt;
        QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 2);
        return line;
    };
    std::optional<QByteArray> line;
    waitFor(
        [&] {
            line = takeLine();
            return line.has_value() ||
                   (m_socket.state() == QAbstractSocket::UnconnectedState && m_socket.bytesAvailable() == 0);
        },
        std::chrono::milliseconds(timeoutMs));
    return line;
}

QList<QByteArray> LineClient::lines(int count, int timeoutMs)
{
    QList<QByteArray> result;
    while (result.size() < count) {
        const auto line = nextLine(timeoutMs);
        if (!line)
            break;
        result.append(*line);
    }
    return result;
}

bool LineClient::waitClosed(int timeoutMs)
{
    return waitFor(
        [this] {
            m_buffer += m_socket.readAll();
            return m_socket.state() == QAbstractSocket::UnconnectedState;
        },
        std::chrono::milliseconds(timeoutMs));
}

FakeConsole::FakeConsole()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
        while (QTcpSocket *s = m_server.nextPendingConnection()) {
            ++connections;
            m_connection = s;
            m_buffer.clear();
            QObject::connect(s, &QTcpSocket::readyRead, [this, s] {
                m_buffer += s->readAll();
                qsizetype end;
                while ((end = m_buffer.indexOf("\r\n")) >= 0) {
                    received.append(m_buffer.left(end));
                    m_buffer.remove(0, end + 2);
                }
            });
            s->write(">INFO:fake console\r\n");
        }
    });
}

void FakeConsole::sendLine(const QByteArray &line)
{
    if (m_connection)
        m_connection->write(line + "\r\n");
}

bool writeScript(const QString &path, const QByteArray &body)
{
    if (!writeFile(path, "#!/bin/sh\n" + body + "\n"))
        return false;
    return QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup |
                                           QFile::ExeOther);
}

void writeServiceSettings(const QString &imagePath, const QString &exePath, const QString &configPath,
                          const QString &priority)
{
    RegistryKey reg(Hive::LocalMachine);
    reg.openKey(servicecontrol::serviceRegistryKey(QStringLiteral("Quarvoserv")), true);
    reg.writeString(QStringLiteral("ImagePath"), imagePath);
    reg.openKey(QStringLiteral("\\Software\\Veltrana\\Vanterm"), true);
    reg.writeString(QStringLiteral("ovpn_exe_path"), exePath);
    reg.writeString(QStringLiteral("ovpn_config_path"), configPath);
    reg.writeString(QStringLiteral("ovpn_pri"), priority);
}

QList<QByteArray> logLinesWith(const QString &logPath, const QByteArray &needle)
{
    QList<QByteArray> found;
    for (const QByteArray &line : readFile(logPath).split('\n'))
        if (line.contains(needle))
            found.append(line.trimmed());
    return found;
}

QString prepareHoldService(const QString &programDir, const QString &configDir)
{
    const QString program = programDir + QStringLiteral("/Quarvoserv");
    if (!QFile::copy(qEnvironmentVariable("QUARVO_BIN_DIR") + QStringLiteral("/Quarvoserv"), program) ||
        !writeFile(configDir + QStringLiteral("/ca.crt"), "not a certificate\n") ||
        !writeFile(configDir + QStringLiteral("/hold.ovpn"), HoldConfig))
        return QString();
    return program;
}

} // namespace quarvo::test
