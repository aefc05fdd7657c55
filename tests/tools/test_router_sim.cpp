// The router stand-in on loopback: its claim service as scripted, and the echo device's frames and lines.
#include "tests/client/vcom/vcomtestkit.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quarvo::test;

namespace {

class RouterSimTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test starts from an empty script; ScriptShapesTheAnswers later rewrites this file
        // and expects different answers without restarting the simulator.
        ASSERT_TRUE(writeFile(script(), {}));
        ASSERT_TRUE(sim.start(dir.path() + "/router.log", {"--script", script()}))
            << sim.output().toStdString();
    }
    QString script() const { return dir.path() + "/router.ini"; }

    // One request from the given local address; the reply, or "(none)" when none came within the time.
    QByteArray ask(const QByteArray &request, const QString &from = "127.0.0.1", int channel = 1,
                   std::chrono::milliseconds deadline = 1s)
    {
        QUdpSocket socket;
        // Binding to the given address with port 0 lets the system pick the port, while the
        // simulator sees `from` as the sender; the claim steps rely on this to tell holders apart.
        if (!socket.bind(QHostAddress(from), 0))
            return "(bind failed)";
        // The channel picks which serial server's UDP port gets the request.
        socket.writeDatagram(request, QHostAddress::LocalHost, sim.udpPort(channel));
        if (!waitFor([&] { return socket.hasPendingDatagrams(); }, deadline))
            return "(none)";
        // Only the first pending datagram is returned; any later ones are left unread.
        return socket.receiveDatagram().data();
    }

    QTemporaryDir dir;
    RouterSim sim;
};

TEST_F(RouterSimTest, ClaimFollowsTheHolder)
{
    struct Step
    {
        QByteArray request;
        const char *from;
        QByteArray reply;
    };
    const Step steps[] = {
        {"B", "127.0.0.1", "0"},
        {"C\x01", "127.0.0.1", "1"},
        {"D\xF0", "127.0.0.2", "127.0.0.1"},
        {"B", "127.0.0.2", "1"},                    // held by another address
        {"B", "127.0.0.1", "0"},                    // not for the holder itself
        {QByteArray("C\x00", 2), "127.0.0.2", "1"}, // taken over: released by the other one
        {"B", "127.0.0.2", "0"},
        {"D\x01", "127.0.0.1", "1"},
    };
    for (const Step &s : steps) {
        // Failures are labelled with the request in hex and its sender, so a broken step can be
        // found in the table.
        SCOPED_TRACE(s.request.toHex().toStdString() + " from " + s.from);
        EXPECT_EQ(ask(s.request, s.from), s.reply);
    }
    // The other serial server has its own state.
    EXPECT_EQ(ask("D\xF0", "127.0.0.1", 2), "");
    const QByteArray log = readFile(dir.path() + "/router.log");
    // The expected log line is the sender, "UDP", the channel-1 port, the request letter and its
    // payload in hex.
    EXPECT_TRUE(log.contains(QString("127.0.0.2 UDP %1 C 00").arg(sim.udpPort(1)).toUtf8()))
        << log.constData();
}

TEST_F(RouterSimTest, ScriptShapesTheAnswers)
{
    // Each [serialN] section configures one serial server: channel 1 gets a holder and names, and
    // channel 2 is made silent.
    ASSERT_TRUE(writeFile(script(), "[serial1]\nholder = 192.168.0.20\na5 = x\nnames = A,PV-QOL-ARK,C,D\n"
                                    "[serial2]\nsilent = 1\n"));
    EXPECT_EQ(ask("B"), "1");
    EXPECT_EQ(ask("D\xF0"), "192.168.0.20");
    EXPECT_EQ(ask("T\x01"), "Name: A,PV-QOL-ARK,C,D\nA: 5 - 2 - 0,1,x,1,1,1,1\nB: 7 - 0 - 0,1,1,1,1,1,1\n");
    // Channel 2 is silent, so a short deadline keeps the wait for no reply brief.
    EXPECT_EQ(ask("B", "127.0.0.1", 2, 300ms), "(none)");

    ASSERT_TRUE(writeFile(script(), "[serial1]\ndelay_ms = 300\nstatus = 7\ndescription = one\\ntwo\n"));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(ask("B"), "7");
    // The bound is 290 rather than 300 to allow for timer granularity.
    EXPECT_GE(clock.elapsed(), 290);
    // The escaped "\n" in the script comes back as a real newline.
    EXPECT_EQ(ask("T\x01"), "one\ntwo");
}

TEST_F(RouterSimTest, EchoDeviceAnswersDataAndWiresItsLinesLikeALoopbackPlug)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, sim.tcpPort(1));
    ASSERT_TRUE(waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 3s));
    // Reads one frame: a 3-byte header, whose first two bytes give the payload length big-endian,
    // then that payload. For example, header 00 03 07 gives length 3 and a 6-byte frame.
    auto next = [&] {
        QByteArray buffer;
        waitFor(
            [&] {
                // Reading only the missing bytes leaves any following frame in the socket for the
                // next call.
                buffer += socket.read(3 - buffer.size());
                return buffer.size() == 3;
            },
            3s);
        const int length = (quint8(buffer[0]) << 8) | quint8(buffer[1]);
        waitFor(
            [&] {
                buffer += socket.read(3 + length - buffer.size());
                return buffer.size() == 3 + length;
            },
            3s);
        return buffer;
    };
    socket.write(QByteArray("\x00\x00\x02", 3)); // DTR on: DSR and DCD
    EXPECT_EQ(next(), QByteArray("\x00\x00\x06", 3));
    socket.write(QByteArray("\x00\x00\x03", 3)); // and RTS: CTS
    EXPECT_EQ(next(), QByteArray("\x00\x00\x07", 3));
    socket.write(QByteArray("\x00\x03\x03"
                            "abc",
                            6));
    EXPECT_EQ(next(), QByteArray("\x00\x03\x07"
                                 "abc",
                                 6));
    // A frame cut into pieces is put together.
    socket.write(QByteArray("\x00\x04", 2));
    // The flush and the 50 ms pause make the two header bytes likely to arrive apart from the rest
    // of the frame.
    socket.flush();
    waitFor([] { return false; }, 50ms);
    // This sends the header's third byte (the line bits) and the 4-byte payload.
    socket.write(QByteArray("\x01wxyz", 5));
    EXPECT_EQ(next(), QByteArray("\x00\x04\x01"
                                 "wxyz",
                                 7)); // RTS alone: CTS alone
}

} // namespace
