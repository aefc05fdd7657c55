#pragma once

// Helpers for the tests of the service and of the client's service link: a line client for the command
// interface, a fake management console, the service's settings in a temporary root, the real service set
// up with openvpn at its hold, and small scripts standing in for outside programs.
#include "tests/support/testsupport.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <optional>

namespace quarvo::test {

// A client of the command interface that collects what the service sends, line by line (CR LF).
class LineClient
{
public:
    bool connectTo(quint16 port, int timeoutMs = 3000);
    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    void sendLine(const QByteArray &line) { send(line + "\r\n"); }
    // Waits for the next complete line (without CR LF); empty optional on time-out or close.
    std::optional<QByteArray> nextLine(int timeoutMs = 3000);
    // Collects `count` lines; fewer on time-out.
    QList<QByteArray> lines(int count, int timeoutMs = 3000);
    // Waits until the service closed the connection.
    bool waitClosed(int timeoutMs = 3000);
    // Bytes received and not yet taken as lines.
    QByteArray pendingBytes() const { return m_buffer; }
    QTcpSocket &socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

// Sends a greeting on each connection and records every line received.
class FakeConsole
{
public:
    FakeConsole();
    quint16 port() const { return m_server.serverPort(); }
    QTcpSocket *connection() const { return m_connection; }
    QList<QByteArray> received;
    void sendLine(const QByteArray &line);
    int connections = 0;

private:
    QTcpServer m_server;
    QTcpSocket *m_connection = nullptr;
    QByteArray m_buffer;
};

// An OpenVPN client configuration that reaches its hold and needs no server: management console on
// 127.0.0.1:3334, hold, password queries through the console; "ca.crt" beside it may be any file.
inline const QByteArray HoldConfig =
    "client\ndev tun\nproto tcp-client\nremote 127.0.0.1 1\n"
    "management 127.0.0.1 3334\nmanagement-hold\nmanagement-query-passwords\n"
    "auth-user-pass\nca ca.crt\nverb 3\n";

// The set-up shared by the tests with the real service and openvpn at its hold: the built Quarvoserv
// copied into programDir (its log lands there), ca.crt and hold.ovpn (HoldConfig) written into configDir.
// Returns the program's path, or "" when a file could not be made.
QString prepareHoldService(const QString &programDir, const QString &configDir);

// An executable shell script.
bool writeScript(const QString &path, const QByteArray &body);
// Machine-store settings of the service for <root>: the service entry (ImagePath) and the client key.
void writeServiceSettings(const QString &imagePath, const QString &exePath, const QString &configPath,
                          const QString &priority = QStringLiteral("NORMAL_PRIORITY_CLASS"));
// Lines of the service log that contain `needle`.
QList<QByteArray> logLinesWith(const QString &logPath, const QByteArray &needle);

} // namespace quarvo::test
