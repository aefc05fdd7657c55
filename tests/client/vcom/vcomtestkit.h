#pragma once

// What the virtual port tests share: an in-memory virtual port whose application the test plays, a serial
// server peer on a loopback TCP socket that reads and writes frames, a scripted claim responder on
// loopback UDP, and the router stand-in started as a process.

#include "client/core/settings.h"
#include "platform/virtualport.h"
#include "tests/support/labsupport.h"
#include "tests/support/testsupport.h"

#include <QHostAddress>
#include <QMap>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <chrono>
#include <climits>
#include <memory>

namespace quarvo::test {

using namespace std::chrono_literals;

// Settings as the client's defaults make them, with the debug lists on.
inline client::tGlobal vcomSettings()
{
    client::tGlobal s;
    s.ApplDebug = true;
    s.ApplDebugMaxLines = 10000;
    s.BindAll = true;
    s.LocalIP = QStringLiteral("0.0.0.0");
    s.TreiberMulti = 0.1;
    s.VCOM1_name = QStringLiteral("COM5");
    s.VCOM2_name = QStringLiteral("COM6");
    s.VCOM1_port = QStringLiteral("7001");
    s.VCOM2_port = QStringLiteral("7002");
    s.VCOM1_inactive = false;
    s.VCOM2_inactive = false;
    s.VCOM1_present = true;
    s.VCOM2_present = true;
    s.VCOM1_WIRE_DTR = s.VCOM2_WIRE_DTR = 128;
    s.VCOM1_WIRE_RTS = s.VCOM2_WIRE_RTS = 16;
    s.VCOM1_WIRE_OUT1 = s.VCOM2_WIRE_OUT1 = 64;
    s.VCOM1_WIRE_OUT2 = s.VCOM2_WIRE_OUT2 = 64;
    return s;
}

// A virtual port in memory. The test plays the application: appWrites() hands bytes to the port and
// raises OnRxChar as a port does (again on the next event-loop turn while bytes remain); output holds what
// reached the application.
class FakePort : public TVirtualPort
{
public:
    QByteArray input; // from inputPos on
    qsizetype inputPos = 0;
    QByteArray output;
    qint64 room = 1 << 20;
    int acceptAtMost = -1; // Write accepts at most this many bytes per call when >= 0
    bool created = true;
    bool open = true;
    bool paused = false;
    bool cts = false, dsr = false, dcd = false;
    QList<int> wiring;

    QString folderError; // CreatePort fails with this reason while it is set

    bool CreatePort(const QString &name) override
    {
        created = folderError.isEmpty() && name.startsWith(QLatin1String("COM"));
        return created;
    }
    QString FolderError() const override { return folderError; }
    bool DeletePort() override
    {
        const bool was = created;
        created = false;
        return was;
    }
    void CleanUp() override {}
    bool Created() const override { return created; }
    bool PortOpen() const override { return open; }
    int Write(const char *data, int count) override
    {
        if (!created)
            return 0;
        int take = acceptAtMost >= 0 ? std::min(count, acceptAtMost) : count;
        take = int(std::min<qint64>(take, room));
        output.append(data, take);
        room -= take;
        return take;
    }
    qint64 WriteRoom() const override { return created ? room : 0; }
    int Read(char *buffer, int count) override
    {
        const int take = int(std::min<qint64>(count, input.size() - inputPos));
        std::memcpy(buffer, input.constData() + inputPos, size_t(take));
        inputPos += take;
        if (inputPos == input.size()) {
            input.clear();
            inputPos = 0;
        }
        return take;
    }
    qsizetype pending() const { return input.size() - inputPos; }
    void SetReadPaused(bool p) override
    {
        paused = p;
        if (!p)
            offer();
    }
    void SetCTS(bool on) override { cts = on; }
    void SetDSR(bool on) override { dsr = on; }
    void SetDCD(bool on) override { dcd = on; }
    void SetWiring(int a, int b, int c, int d) override { wiring = {a, b, c, d}; }

    void appWrites(const QByteArray &bytes)
    {
        input += bytes;
        offer();
    }
    // The application read what it was given: room again.
    void appReads()
    {
        room = 1 << 20;
        emit WriteDrained();
    }
    void offer()
    {
        if (paused || pending() == 0)
            return;
        const qsizetype before = pending();
        emit OnRxChar(int(std::min<qsizetype>(before, INT_MAX)));
        if (pending() > 0 && pending() < before)
            QTimer::singleShot(0, this, [this] { offer(); });
    }
};

// A serial server on a loopback port: accepts one connection and reads frames from it.
class FramePeer
{
public:
    FramePeer() { server.listen(QHostAddress::LocalHost, 0); }
    QString port() const { return QString::number(server.serverPort()); }
    bool accept(std::chrono::milliseconds deadline = 5s)
    {
        if (!waitFor([this] { return server.hasPendingConnections() || socket; }, deadline))
            return false;
        if (!socket)
            socket.reset(server.nextPendingConnection());
        return socket != nullptr;
    }
    // Everything received so far and still unread by next().
    QByteArray &received()
    {
        if (socket)
            buffer += socket->readAll();
        return buffer;
    }
    // The next whole frame (header included), empty when none came in time.
    QByteArray next(std::chrono::milliseconds deadline = 3s)
    {
        auto complete = [this] {
            const QByteArray &b = received();
            return b.size() >= 3 && b.size() >= 3 + ((quint8(b[0]) << 8) | quint8(b[1]));
        };
        if (!waitFor(complete, deadline))
            return {};
        const int length = 3 + ((quint8(buffer[0]) << 8) | quint8(buffer[1]));
        const QByteArray frame = buffer.left(length);
        buffer.remove(0, length);
        return frame;
    }
    void send(const QByteArray &bytes)
    {
        socket->write(bytes);
        socket->flush();
    }

    QTcpServer server;
    std::unique_ptr<QTcpSocket> socket;
    QByteArray buffer;
};

// The claim service of a device on loopback UDP, one socket per serial interface, answering as scripted.
class ClaimResponder : public QObject
{
public:
    struct Script
    {
        QMap<QByteArray, QByteArray> replies; // request bytes -> reply
        bool silent = false;
        int delayMs = 0;
    };
    explicit ClaimResponder(const QString &address = QStringLiteral("127.0.0.1"))
    {
        for (int i = 0; i < 2; ++i) {
            sockets[i] = std::make_unique<QUdpSocket>();
            sockets[i]->bind(QHostAddress(address), 0);
            QObject::connect(sockets[i].get(), &QUdpSocket::readyRead, this, [this, i] { read(i); });
            scripts[i].replies = {{"B", "0"},     {"C\x01", "1"}, {QByteArray("C\x00", 2), "1"},
                                  {"D\x01", "1"}, {"D\xF0", ""},  {"T\x01", description("100")}};
        }
    }
    static QByteArray description(const QByteArray &a5, const QByteArray &name2 = "Lab device")
    {
        return "Name: RS232," + name2 + ",Port,Lab\nA: 5 - 2 - 0,1," + a5 +
               ",1,1,1,1\nB: 7 - 0 - 0,1,1,1,1,1,1\n";
    }
    quint16 port(int channel) const { return sockets[channel - 1]->localPort(); }
    Script &script(int channel) { return scripts[channel - 1]; }
    // The requests received on a channel's socket, as names ("B", "C 01", ...).
    QStringList requests(int channel) const { return seen[channel - 1]; }
    void clear() { seen[0].clear(), seen[1].clear(); }
    // The client's port of the last request on a channel's socket.
    quint16 lastSender(int channel) const { return senderPort[channel - 1]; }

private:
    static QString name(const QByteArray &r)
    {
        static const QMap<QByteArray, QString> names = {
            {"B", "B"},        {"C\x01", "C 01"}, {QByteArray("C\x00", 2), "C 00"},
            {"D\x01", "D 01"}, {"D\xF0", "D F0"}, {"T\x01", "T 01"}};
        return names.value(r, QStringLiteral("?? ") + QString::fromLatin1(r.toHex()));
    }
    void read(int i)
    {
        while (sockets[i]->hasPendingDatagrams()) {
            const QNetworkDatagram d = sockets[i]->receiveDatagram();
            seen[i] << name(d.data());
            senderPort[i] = quint16(d.senderPort());
            const Script &s = scripts[i];
            if (s.silent || !s.replies.contains(d.data()))
                continue;
            const QByteArray reply = s.replies.value(d.data());
            const QHostAddress to = d.senderAddress();
            const quint16 toPort = quint16(d.senderPort());
            QUdpSocket *socket = sockets[i].get();
            if (s.delayMs > 0)
                QTimer::singleShot(s.delayMs, this, [=] { socket->writeDatagram(reply, to, toPort); });
            else
                socket->writeDatagram(reply, to, toPort);
        }
    }

    std::unique_ptr<QUdpSocket> sockets[2];
    Script scripts[2];
    QStringList seen[2];
    quint16 senderPort[2] = {0, 0};
};

// The router stand-in (tools/router_sim.py) on loopback with ports of the system's choice.
class RouterSim
{
public:
    ~RouterSim() { stop(); }
    // extra: further arguments (--device2 pty:PATH, --script FILE ...).
    bool start(const QString &logPath, const QStringList &extra = {}, const QString &bind = "127.0.0.1");
    void stop();
    quint16 tcpPort(int channel) const { return m_tcp[channel - 1]; }
    quint16 udpPort(int channel) const { return m_udp[channel - 1]; }
    QString output() const { return QString::fromUtf8(m_out); }
    static QString script() { return sourceDir() + QStringLiteral("/tools/router_sim.py"); }

private:
    QProcess m_process;
    QByteArray m_out;
    quint16 m_tcp[2] = {0, 0}, m_udp[2] = {0, 0};
};

} // namespace quarvo::test
