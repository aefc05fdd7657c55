// A virtual port's remote-control endpoint end to end on this machine: a Telnet client of the test on
// loopback, the client's bridge with its real pseudo-terminal, and the router stand-in with an echo device
// wired like a loopback plug (DTR -> DSR and DCD, RTS -> CTS).
#include "client/vcom/vcombridge.h"
#include "client/vcom/vcomendpoint.h"
#include "platform/vcomlinks.h"
#include "tests/client/vcom/vcomtestkit.h"
#include "tests/support/serialapp.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;

namespace {

QByteArray sub(std::initializer_list<int> payload)
{
    QByteArray out("\xff\xfa\x2c");
    for (int v : payload)
        out.append(char(v));
    return out + "\xff\xf0";
}

// The application's side: a Telnet connection whose received stream is decoded as it comes.
class TelnetClient
{
public:
    explicit TelnetClient(quint16 port) { socket.connectToHost(QHostAddress::LocalHost, port); }
    bool connected()
    {
        return waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 3s);
    }
    void send(const QByteArray &bytes)
    {
        connected(); // Qt gives up a socket that is flushed before it is connected
        socket.write(bytes);
        socket.flush();
    }
    void pump()
    {
        const QByteArray bytes = socket.readAll();
        ok = decoder.Feed(bytes.constData(), bytes.size(), data, events) && ok;
    }
    // Waits until a subnegotiation with this payload came.
    bool sawSub(const QByteArray &payload)
    {
        return waitFor(
            [&] {
                pump();
                for (const TTelnetEvent &e : events)
                    if (e.kind == TTelnetEvent::Kind::Subnegotiation && e.code == 44 && e.payload == payload)
                        return true;
                return false;
            },
            3s);
    }
    // The last modem state notice.
    int modemState()
    {
        pump();
        for (qsizetype i = events.size() - 1; i >= 0; --i)
            if (events[i].kind == TTelnetEvent::Kind::Subnegotiation &&
                events[i].payload.startsWith(char(107)))
                return quint8(events[i].payload[1]);
        return -1;
    }
    bool closed()
    {
        return waitFor(
            [&] {
                pump();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            3s);
    }
    QByteArray receive(qsizetype count)
    {
        waitFor(
            [&] {
                pump();
                return data.size() >= count;
            },
            5s);
        return data;
    }

    QTcpSocket socket;
    TTelnetDecoder decoder;
    QByteArray data;
    QList<TTelnetEvent> events;
    bool ok = true;
    bool wasConnected = false;
};

const QByteArray Open = QByteArray("\xff\xfd\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x2c\xff\xfd\x2c");

class VcomEndpointTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        settings.VCOM1_name = "COM45";
        settings.VCOM2_inactive = true;
        settings.VCOM1_rfc2217_port = -1; // any free port
        ASSERT_TRUE(sim.start(dir.path() + "/router.log")) << sim.output().toStdString();
        settings.VCOM1_port = QString::number(sim.tcpPort(1));
        TVcomPorts::Timing timing;
        timing.recreatePauseMs = 0;
        timing.createSettleMs = 0;
        timing.requestTimeoutMs = 2000;
        timing.udpPort1 = sim.udpPort(1);
        timing.udpPort2 = sim.udpPort(2);
        bridge = std::make_unique<TVcomPorts>(settings, TVcomPorts::Questions{}, timing);
        bridge->CreateVcomPorts();
        bridge->ConnectVcomPorts("127.0.0.1", "1");
        ASSERT_TRUE(waitFor([this] { return bridge->VcomLinkConnected(1); }, 5s));
        endpoint = qobject_cast<TVcomEndpoint *>(&bridge->Channel(1).Port());
        ASSERT_NE(endpoint, nullptr);
        ASSERT_NE(endpoint->ListeningPort(), 0);
    }
    void TearDown() override { bridge.reset(); }

    QStringList debug() const { return bridge->DebugList(1).Texts(); }
    bool waitDebug(const QString &part)
    {
        return waitFor(
            [&] {
                for (const QString &line : debug())
                    if (line.contains(part))
                        return true;
                return false;
            },
            3s);
    }
    // A client of the endpoint; one that is to be refused may be closed before it is seen connected.
    std::unique_ptr<TelnetClient> client(bool refused = false)
    {
        auto c = std::make_unique<TelnetClient>(endpoint->ListeningPort());
        if (!refused) {
            EXPECT_TRUE(c->connected());
        }
        return c;
    }

    ScopedRoot root;
    QTemporaryDir dir;
    RouterSim sim;
    tGlobal settings = vcomSettings();
    std::unique_ptr<TVcomPorts> bridge;
    TVcomEndpoint *endpoint = nullptr;
};

TEST_F(VcomEndpointTest, LinesSettingsAndDataTravelThroughTheTunnel)
{
    using namespace comport;
    auto app = client();
    app->send(Open);
    // Opening raises DTR and RTS: the loopback plug answers with CTS, DSR and DCD.
    ASSERT_TRUE(waitFor([&] { return (app->modemState() & 0xF0) == (Cts | Dsr | Dcd); }, 3s))
        << app->modemState();
    EXPECT_EQ(app->data, QByteArray());
    EXPECT_TRUE(debug().contains("VCOM: DTR switch to:1"));
    EXPECT_TRUE(bridge->Channel(1).Port().PortOpen());

    struct Step
    {
        const char *what;
        QByteArray request, reply;
        int modemState; // -1: no new notice expected
        QString debugLine;
    };
    const Step steps[] = {
        {"DTR off", sub({5, 9}), sub({105, 9}), Cts | DeltaDsr | DeltaDcd, "VCOM: DTR switch to:0"},
        {"RTS off", sub({5, 12}), sub({105, 12}), DeltaCts, "VCOM: RTS switch to:0"},
        {"DTR on", sub({5, 8}), sub({105, 8}), Dsr | Dcd | DeltaDsr | DeltaDcd, "VCOM: DTR switch to:1"},
        {"baud 115200", sub({1, 0, 1, 0xC2, 0}), sub({101, 0, 1, 0xC2, 0}), -1,
         "VCOM: Baudrate changed to :115200"},
        {"7E2", sub({2, 7}) + sub({3, 3}) + sub({4, 2}), sub({102, 7}) + sub({103, 3}) + sub({104, 2}), -1,
         "Data:7 Stopbit:2 Parity:Even"},
        {"hardware flow", sub({5, 3}), sub({105, 3}), -1, "VCOM: Flowcontrol changed : 9 : 64 Xon:0 Xoff:0"},
        {"break", sub({5, 5}), sub({105, 5}), -1, "VCOM: Break received1"},
        {"modem state asked", sub({7}), {}, Dsr | Dcd, {}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        const qsizetype before = app->events.size();
        app->send(s.request);
        QByteArray replies;
        ASSERT_TRUE(waitFor(
            [&] {
                app->pump();
                replies.clear();
                for (qsizetype i = before; i < app->events.size(); ++i)
                    if (!app->events[i].payload.startsWith(char(107)))
                        replies += TelnetSubnegotiation(44, app->events[i].payload);
                return replies.size() >= s.reply.size();
            },
            3s));
        EXPECT_EQ(replies.toHex(' '), s.reply.toHex(' '));
        if (s.modemState >= 0) {
            EXPECT_TRUE(waitFor([&] { return app->modemState() == s.modemState; }, 3s)) << app->modemState();
        }
        if (!s.debugLine.isEmpty()) {
            EXPECT_TRUE(waitDebug(s.debugLine)) << debug().join('\n').toStdString();
        }
    }

    // Data both ways, IAC doubled on the wire and single at the device.
    QByteArray data;
    for (int i = 0; i < 70000; ++i)
        data.append(char(i % 251 == 0 ? 0xFF : (i * 13) & 0xFF));
    QByteArray escaped;
    AppendTelnetData(escaped, data.constData(), data.size());
    app->send(escaped);
    EXPECT_EQ(app->receive(data.size()), data);
    EXPECT_TRUE(app->ok) << app->decoder.Error().toStdString();
    EXPECT_EQ(bridge->Channel(1).TxTotal, data.size());

    // The trace holds the line changes and the data.
    const QString trace = endpoint->Trace().Text();
    EXPECT_TRUE(trace.contains("line     DTR off")) << trace.left(2000).toStdString();
    EXPECT_TRUE(trace.contains("line     CTS on"));
    EXPECT_TRUE(trace.contains("app>dev"));
    EXPECT_TRUE(trace.contains("reply after"));

    // Gone: DTR and RTS fall, as on a real port closed by its last application.
    app.reset();
    EXPECT_TRUE(waitFor([&] { return !bridge->Channel(1).Port().PortOpen(); }, 3s));
    EXPECT_TRUE(waitFor(
        [&] { return !bridge->Channel(1).InputLines.dsr && !bridge->Channel(1).InputLines.cts; }, 3s));
}

TEST_F(VcomEndpointTest, OneApplicationAtATime)
{
    {
        SerialApp pty(VirtualPortPath("COM45"));
        ASSERT_GE(pty.fd, 0);
        ASSERT_TRUE(waitDebug("VCOM: Port opened"));
        auto refused = client(true);
        ASSERT_TRUE(refused->closed());
        EXPECT_EQ(refused->events.size(), 2);
        EXPECT_TRUE(refused->data.contains("COM45 is in use: an application has the pseudo-terminal open"));
        EXPECT_TRUE(waitDebug("refused: an application has the pseudo-terminal open"));
    }
    ASSERT_TRUE(waitDebug("VCOM: Port closed"));
    auto first = client();
    first->send(Open);
    ASSERT_TRUE(waitFor([&] { return first->modemState() >= 0; }, 3s));
    auto second = client(true);
    ASSERT_TRUE(second->closed());
    EXPECT_TRUE(second->data.contains("another client of the endpoint holds the port"));
    // The first one still has the port.
    first->send("ping");
    EXPECT_EQ(first->receive(4), "ping");
}

TEST_F(VcomEndpointTest, MalformedSequenceClosesOnlyThatClient)
{
    auto bad = client();
    bad->send(Open + QByteArray("\xff\x11"));
    ASSERT_TRUE(bad->closed());
    EXPECT_TRUE(waitDebug("RFC2217: client closed: malformed Telnet sequence: IAC followed by 17"))
        << debug().join('\n').toStdString();
    EXPECT_TRUE(bridge->VcomLinkConnected(1));
    auto good = client();
    good->send(Open + "still works");
    EXPECT_EQ(good->receive(11), "still works");
}

TEST_F(VcomEndpointTest, AClientThatNeverReadsCannotGrowTheBuffers)
{
    // A plain socket, so that nothing of the test reads or buffers on the client's behalf.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(endpoint->ListeningPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, Open.constData(), size_t(Open.size()), MSG_NOSIGNAL), Open.size());
    ASSERT_TRUE(waitDebug("RFC2217: client connected"));

    QByteArray block(65536, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 7) % 255); // no IAC
    qint64 written = 0;
    constexpr qint64 Ceiling = 256LL << 20;
    QElapsedTimer stalled;
    stalled.start();
    // Write without reading until nothing more is taken for a second: every buffer on the way is full.
    while (written < Ceiling && stalled.elapsed() < 1000) {
        const qsizetype at = qsizetype(written % block.size());
        const ssize_t n =
            ::send(fd, block.constData() + at, size_t(block.size() - at), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            written += n;
            stalled.restart();
        } else {
            waitFor([] { return false; }, 20ms);
        }
    }
    // What may legitimately be on the way: our own bounded buffers and, on each of the four loopback
    // connections of the round trip, what the kernel lets a socket hold (its configured maxima).
    const auto kernelMax = [](const char *file) {
        QFile f(QString::fromLatin1(file));
        const QList<QByteArray> fields =
            f.open(QIODevice::ReadOnly) ? f.readAll().simplified().split(' ') : QList<QByteArray>();
        return fields.size() == 3 ? fields[2].toLongLong() : (6LL << 20);
    };
    const qint64 onTheWay = (16LL << 20) + 4 * (kernelMax("/proc/sys/net/ipv4/tcp_rmem") +
                                                kernelMax("/proc/sys/net/ipv4/tcp_wmem"));
    ASSERT_LT(onTheWay, Ceiling) << "the kernel's socket buffers leave no room to tell growth from them";
    EXPECT_LT(written, onTheWay) << "the data went somewhere without bound";
    EXPECT_GT(written, 1 << 20);

    // Nothing was lost on the way: all of it comes back once the client reads.
    TTelnetDecoder decoder;
    QByteArray got;
    QList<TTelnetEvent> events;
    waitFor(
        [&] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                decoder.Feed(buffer, n, got, events);
            return got.size() >= written;
        },
        20s);
    ::close(fd);
    ASSERT_EQ(got.size(), written);
    for (qint64 i = 0; i < written; ++i)
        if (got[i] != block[i % block.size()])
            FAIL() << "differs at " << i;
}

} // namespace
