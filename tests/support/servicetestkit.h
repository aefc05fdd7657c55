#pragma once

// Helpers for the tests of the service and of the client's service link: a line client for the command
// interface, a fake management console, the service's settings in a temporary root, the real service set
// up with openvpn at its hold, and small scripts standing in for outside programs.
#include "tests/support/testsupport.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
    // Off: the console takes nothing more from its connection (as a busy OpenVPN would not).
    void setReading(bool on);
    int connections = 0;

private:
    void take(QTcpSocket *s);
    QTcpServer m_server;
    bool m_reading = true;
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

// A line client on a plain blocking socket, for floods where a Qt socket in the test would set the pace.
class RawLineClient
{
public:
    RawLineClient() = default;
    RawLineClient(const RawLineClient &) = delete;
    RawLineClient &operator=(const RawLineClient &) = delete;
    ~RawLineClient() { close(); }
    // receiveBuffer > 0 fixes the socket's receive buffer (no growth), for a client that reads little.
    bool connectTo(quint16 port, int receiveBuffer = 0);
    bool sendAll(QByteArrayView bytes, int timeoutMs = 3000);
    // Sends what the socket takes at once; -1 once the connection is gone.
    qint64 sendSome(QByteArrayView bytes);
    // The next line without CR LF; empty optional on time-out or close.
    std::optional<QByteArray> nextLine(int timeoutMs = 3000);
    void close();
    bool isOpen() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    QByteArray m_buffer;
    qsizetype m_from = 0;
};

// A management console on 127.0.0.1:<port>, on a thread of its own: greets the connection (">INFO:flood
// console"), then on request writes numbered lines of 60 bytes with CR LF as fast as they are taken.
class FloodConsole
{
public:
    explicit FloodConsole(quint16 port);
    ~FloodConsole();
    bool isListening() const { return m_listen >= 0; }
    bool waitConnected(int timeoutMs);
    void flood(int lines);
    qint64 written() const { return m_written.load(); }
    qint64 floodBytes() const { return m_total.load(); }
    bool finished() const { return m_total.load() > 0 && m_written.load() == m_total.load(); }
    // Line i of a flood, without CR LF (58 bytes).
    static QByteArray floodLine(int i);

private:
    void run();

    int m_listen = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    int m_requested = 0;
    bool m_stop = false;
    std::atomic<bool> m_connected{false};
    std::atomic<qint64> m_written{0};
    std::atomic<qint64> m_total{0};
    int m_connection = -1;
};

// The built Quarvoserv program, copied into a folder of its own, installed under the current QUARVO_ROOT
// with the given OpenVPN settings and started; ready when it greets on 127.0.0.1:7800 (so it needs a private
// network namespace), or, without serving anyone, when its log says it listens. Stopped with SIGTERM at the
// end.
class ServiceProgram
{
public:
    enum class Ready
    {
        Greeting,
        Listening
    };
    ~ServiceProgram() { stop(); }
    bool start(const QString &openvpnPath, const QString &configFolder, QString *why,
               Ready ready = Ready::Greeting);
    void stop();
    qint64 pid() const { return m_process.processId(); }
    QString folder() const { return m_folder.path(); }
    QString logPath() const { return m_folder.path() + QStringLiteral("/vpnservicelog.txt"); }

private:
    QTemporaryDir m_folder;
    QProcess m_process;
};

// As user nobody (group nogroup, no other groups): connects to 127.0.0.1:`port`, sends "version" and "exit"
// and returns what the service sent within 5 s.
QByteArray talkAsNobody(quint16 port);

// From /proc/<pid>/status: the peak resident memory (VmHWM) in KiB, -1 when unknown.
qint64 peakMemoryKiB(qint64 pid);

} // namespace quarvo::test
