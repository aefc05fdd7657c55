// The framing of one channel between a virtual port (played in memory by the test) and a serial server
// on a real loopback TCP connection: frames out, frames in, line states, the send delay, and the mends of
// frames cut across reads, long frames, a send delay of 0 and a slow application.
#include "client/vcom/vcomchannel.h"
#include "tests/client/vcom/vcomtestkit.h"

#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;

namespace {

QByteArray frame(int length, quint8 signalByte, char fill)
{
    return EncodeVcomFrame(signalByte, QByteArray(length, fill));
}

QByteArray pattern(int size, int seed = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed) & 0xFF);
    return bytes;
}

class VcomChannelTest : public ::testing::Test
{
protected:
    void SetUp() override { make(1); }

    void make(int number)
    {
        channel.reset();
        auto owned = std::make_unique<FakePort>();
        port = owned.get();
        channel = std::make_unique<TVcomChannel>(number, settings, std::move(owned));
        channel->setDebugEnabled([] { return true; });
        QObject::connect(channel.get(), &TVcomChannel::debugLine,
                         [this](const QString &line) { lines << line; });
        QObject::connect(channel.get(), &TVcomChannel::errorMessage,
                         [this](const QString &text) { errors << text; });
        QObject::connect(channel.get(), &TVcomChannel::linkClosed, [this] { ++closedCount; });
        channel->TcpPort = peer.port();
    }

    // Connects the link; the channel announces its line state at once.
    void connectLink()
    {
        ASSERT_TRUE(channel->OpenTcpLink("127.0.0.1"));
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(waitFor([this] { return channel->TcpConnected(); }, 3s));
        EXPECT_EQ(peer.next(), QByteArray("\x00\x00\x00", 3));
    }

    bool lineSeen(const QString &line) const { return lines.contains(line); }
    bool waitLine(const QString &line)
    {
        return waitFor([&] { return lines.contains(line); }, 3s);
    }

    tGlobal settings = vcomSettings();
    FramePeer peer;
    FakePort *port = nullptr;
    std::unique_ptr<TVcomChannel> channel;
    QStringList lines, errors;
    int closedCount = 0;
};

TEST_F(VcomChannelTest, FramesFromTheDeviceReachThePortInOrder)
{
    connectLink();
    struct Case
    {
        const char *name;
        QByteArray bytes;
        QByteArray written;
        bool cts, dsr, dcd;
        QStringList debug; // lines that must appear
    };
    const QByteArray three = frame(4, 0, 'a') + frame(10, 0, 'b') + frame(1, 0, 'c');
    const Case cases[] = {
        {"signal frame only",
         QByteArray("\x00\x00\x05", 3),
         {},
         true,
         false,
         true,
         {"TCP: DataAvailable: 3"}},
        {"three frames in one read",
         three,
         "aaaa" + QByteArray(10, 'b') + "c",
         false,
         false,
         false,
         {"TCP: DataAvailable: 24", "TCP1: Data received Length:4 IDX:0",
          "TCP1: Data received Length:10 IDX:7", "TCP1: Data received Length:1 IDX:20"}},
        {"lines with data",
         frame(2, 0x02, 'z'),
         "zz",
         false,
         true,
         false,
         {"TCP1: Data received Length:2 IDX:0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        port->output.clear();
        const qint64 before = channel->RxTotal;
        peer.send(c.bytes);
        ASSERT_TRUE(waitFor([&] { return lines.contains(c.debug.last()); }, 3s))
            << lines.join('\n').toStdString();
        for (const QString &line : c.debug)
            EXPECT_TRUE(lineSeen(line)) << line.toStdString();
        EXPECT_EQ(port->output, c.written);
        EXPECT_EQ(channel->RxTotal - before, c.written.size());
        EXPECT_EQ(port->cts, c.cts);
        EXPECT_EQ(port->dsr, c.dsr);
        EXPECT_EQ(port->dcd, c.dcd);
        EXPECT_EQ(channel->InputLines.cts, c.cts);
    }
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(VcomChannelTest, IncompleteFramesWaitForTheirRest)
{
    connectLink();
    // A header alone, then the rest: nothing is consumed until the frame is whole.
    const QByteArray whole = frame(10, 0, 'h');
    peer.send(whole.left(2));
    ASSERT_TRUE(waitLine("TCP1: Wait for next Frameevent10-2"));
    peer.send(whole.mid(2, 3));
    ASSERT_TRUE(waitLine("TCP1: Wait for next Frameevent10-5"));
    EXPECT_TRUE(port->output.isEmpty());
    peer.send(whole.mid(5));
    ASSERT_TRUE(waitFor([this] { return port->output == QByteArray(10, 'h'); }, 3s));

    // A complete frame followed by half of the next one in the same read: the first goes through, the half
    // is kept (not dropped) and completed by the next read.
    port->output.clear();
    lines.clear();
    const QByteArray second = frame(300, 0, 's');
    peer.send(frame(5, 0, 'f') + second.left(100));
    ASSERT_TRUE(waitFor([this] { return port->output == "fffff"; }, 3s));
    EXPECT_TRUE(lineSeen("TCP1: Wait for next Frameevent300-100")) << lines.join('\n').toStdString();
    peer.send(second.mid(100));
    ASSERT_TRUE(waitFor([this] { return port->output.size() == 305; }, 3s));
    EXPECT_EQ(port->output, "fffff" + QByteArray(300, 's'));
    EXPECT_EQ(channel->RxTotal, 10 + 305);
    for (const QString &line : lines)
        EXPECT_FALSE(line.contains("FramLen corrupted")) << line.toStdString();
}

TEST_F(VcomChannelTest, FramesLongerThanOneReadArriveInParts)
{
    connectLink();
    const QByteArray data = pattern(20000, 3);
    peer.send(EncodeVcomFrame(0x04, data) + frame(3, 0, 'e'));
    ASSERT_TRUE(waitFor([this] { return port->output.size() == 20003; }, 5s)) << port->output.size();
    EXPECT_EQ(port->output, data + "eee");
    EXPECT_TRUE(port->dcd == false); // the last frame's lines hold
    EXPECT_EQ(channel->RxTotal, 20003);
}

TEST_F(VcomChannelTest, CharactersBecomeFramesAfterTheSendDelayOrAtOverflow)
{
    connectLink();
    channel->SetSendDelay(30);

    // 10000 bytes at once: 8192 are read, the other 1808 wait in the port; their next event sends the
    // full buffer at once, then they follow after the delay.
    const QByteArray big = pattern(10000);
    port->appWrites(big);
    EXPECT_TRUE(lineSeen("VCOM: Data received Length:10000 - 8192 - 8192")) << lines.join('\n').toStdString();
    const QByteArray first = peer.next();
    ASSERT_EQ(first.size(), 8195);
    EXPECT_EQ(first.mid(3), big.left(8192));
    const QByteArray second = peer.next();
    ASSERT_EQ(second.size(), 1808 + 3);
    EXPECT_EQ(second.mid(3), big.mid(8192));
    EXPECT_EQ(channel->TxTotal, 10000);

    // 8000 pending and 500 new: the 8000 go first, then the 500 are read into the empty buffer.
    lines.clear();
    channel->SetSendDelay(200);
    port->appWrites(QByteArray(8000, 'p'));
    port->appWrites(QByteArray(500, 'q'));
    EXPECT_TRUE(lineSeen("VCOM>TCP: Data send Length:8000"));
    EXPECT_TRUE(lineSeen("VCOM: Data received Length:500 - 500 - 500")) << lines.join('\n').toStdString();
    EXPECT_EQ(peer.next(), EncodeVcomFrame(0, QByteArray(8000, 'p')));
    EXPECT_EQ(peer.next(), EncodeVcomFrame(0, QByteArray(500, 'q')));

    // Byte by byte within the delay: one frame.
    channel->SetSendDelay(100);
    for (char c : QByteArray("hello"))
        port->appWrites(QByteArray(1, c));
    EXPECT_EQ(peer.next(), EncodeVcomFrame(0, "hello"));
}

TEST_F(VcomChannelTest, SendDelayOfZeroSendsOnTheNextTurn)
{
    connectLink();
    channel->SetSendDelay(0);
    port->appWrites("x");
    EXPECT_EQ(channel->Pending, 1);
    EXPECT_TRUE(channel->SendTimerActive());
    EXPECT_EQ(peer.next(1s), EncodeVcomFrame(0, "x"));
    EXPECT_EQ(channel->Pending, 0);
}

TEST_F(VcomChannelTest, LineChangesSendSignalFrames)
{
    connectLink();
    channel->SetSendDelay(10);
    port->OnDTR(true);
    EXPECT_EQ(peer.next(), QByteArray("\x00\x00\x02", 3));
    EXPECT_TRUE(lineSeen("VCOM: DTR switch to:1"));
    EXPECT_TRUE(lineSeen("VCOM: Send Signals To TCP1"));
    port->OnRTS(true);
    EXPECT_EQ(peer.next(), QByteArray("\x00\x00\x03", 3));
    // Data frames carry the lines too.
    port->appWrites("d");
    EXPECT_EQ(peer.next(), QByteArray("\x00\x01\x03"
                                      "d",
                                      4));
    port->OnDTR(false);
    EXPECT_EQ(peer.next(), QByteArray("\x00\x00\x01", 3));
}

TEST_F(VcomChannelTest, DataWhileTheLinkIsDownIsDroppedAndCounted)
{
    channel->SetSendDelay(0);
    port->appWrites(QByteArray(40, 'n'));
    ASSERT_TRUE(waitLine("NOT READY40"));
    EXPECT_EQ(channel->TxTotal, 40);
    EXPECT_EQ(channel->Pending, 0);
    // Lines change while down: nothing to send, nothing fails.
    port->OnDTR(true);
    EXPECT_FALSE(lineSeen("VCOM: Send Signals To TCP1"));
    // Once connected the counters start again and the device learns the lines at once.
    ASSERT_TRUE(channel->OpenTcpLink("127.0.0.1"));
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.next(), QByteArray("\x00\x00\x02", 3));
    EXPECT_EQ(channel->TxTotal, 0);
}

TEST_F(VcomChannelTest, SecondChannelWordingAndImmediateMode)
{
    make(2);
    connectLink();
    EXPECT_TRUE(lineSeen("VCOM: Send Signals To TCP2"));
    EXPECT_TRUE(lineSeen("TCP: Signals sendet to TCP"));
    peer.send(QByteArray("\x00\x02\x00", 3));
    ASSERT_TRUE(waitLine("TCP2: Wait for next Frameevent2-3"));
    peer.send("ok");
    ASSERT_TRUE(waitLine("TCP2: Data received Length:2 IDX:0"));

    // An attached device named PV-QOL-ARK: every read leaves at once, without the delay.
    channel->SetSendDelay(5000);
    channel->Fields.NameField2 = "Lab PV-QOL-ARK 2";
    port->appWrites("ab");
    EXPECT_EQ(channel->Pending, 0);
    EXPECT_EQ(peer.next(1s), EncodeVcomFrame(0, "ab"));
    // Any other name: the delay holds.
    channel->Fields.NameField2 = "Other";
    port->appWrites("cd");
    EXPECT_EQ(channel->Pending, 2);
}

TEST_F(VcomChannelTest, APortThatTakesLessShowsTheMessage)
{
    make(2);
    connectLink();
    port->acceptAtMost = 3;
    peer.send(frame(5, 0, 'w') + frame(2, 0, 'v'));
    ASSERT_TRUE(waitFor([this] { return !errors.isEmpty(); }, 3s));
    EXPECT_EQ(errors.first(),
              "Number of characters to virtual COM-Port2 is not equal to the number of characters get "
              "as feedback.");
    EXPECT_EQ(port->output, "www"); // the rest of that read is dropped
    // The stream goes on with the next frame.
    port->acceptAtMost = -1;
    peer.send(frame(1, 0, 'u'));
    ASSERT_TRUE(waitFor([this] { return port->output.endsWith('u'); }, 3s));
}

TEST_F(VcomChannelTest, ASlowApplicationHoldsTheFramesBackWithoutLosingAny)
{
    connectLink();
    port->room = 1000; // the application reads nothing for now
    QByteArray sent;
    for (int i = 0; i < 20; ++i) {
        const QByteArray data = pattern(700, i);
        sent += data;
        peer.send(EncodeVcomFrame(0, data));
    }
    ASSERT_TRUE(waitFor([this] { return port->output.size() == 700; }, 3s));
    // Frames wait for room rather than being cut or dropped.
    waitFor([this] { return port->output.size() > 700; }, 200ms);
    EXPECT_EQ(port->output.size(), 700);
    while (port->output.size() < sent.size()) {
        const qsizetype before = port->output.size();
        port->appReads();
        ASSERT_TRUE(waitFor([&] { return port->output.size() > before; }, 3s));
    }
    EXPECT_EQ(port->output, sent);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(VcomChannelTest, ASlowDeviceStopsThePortBeingReadWithoutLosingData)
{
    connectLink();
    peer.socket->setReadBufferSize(64 * 1024); // the device reads nothing for now
    channel->SetSendDelay(0);
    const QByteArray data = pattern(24 << 20, 5);
    port->appWrites(data);
    ASSERT_TRUE(waitFor([this] { return port->paused; }, 30s)) << "the port is no longer read";
    EXPECT_GT(port->pending(), 0);
    // The device reads again: everything arrives, in order, and the port is read again.
    QByteArray got;
    while (got.size() < data.size()) {
        const QByteArray f = peer.next(10s);
        ASSERT_FALSE(f.isEmpty()) << got.size();
        got += f.mid(3);
        if (peer.socket->readBufferSize())
            peer.socket->setReadBufferSize(0);
    }
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(port->paused);
    EXPECT_EQ(channel->TxTotal, data.size());
}

TEST_F(VcomChannelTest, ClosedLinkIsReportedOnceAndRefusedConnectToo)
{
    connectLink();
    peer.socket->close();
    ASSERT_TRUE(waitFor([this] { return closedCount == 1; }, 3s));
    EXPECT_TRUE(lineSeen("TCP1: DisConnected from:127.0.0.1"));
    EXPECT_TRUE(lineSeen("TCP: SessionClosed 0"));
    EXPECT_FALSE(channel->TcpConnected());

    // Nobody listening: the connect fails, the closed state follows (and with it the release).
    lines.clear();
    peer.server.close();
    ASSERT_TRUE(channel->OpenTcpLink("127.0.0.1"));
    ASSERT_TRUE(waitFor([this] { return closedCount == 2; }, 3s));
    EXPECT_TRUE(lineSeen("TCP: SessionConnected 10061")) << lines.join('\n').toStdString();
    EXPECT_TRUE(errors.isEmpty());
}

} // namespace
