// The serial server claim and connect of both channels against a scripted claim service on loopback UDP
// and serial servers on loopback TCP (the ports are in memory): the request sequences, the take-over
// question, the send delay from the description, time-outs, and requests that overlap.
#include "client/core/datagrams.h"
#include "client/vcom/vcombridge.h"
#include "client/vcom/vcomclaim.h"
#include "tests/client/vcom/vcomtestkit.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QTimer>
#include <QUdpSocket>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;

namespace {

const QByteArray B("B"), C00("C\x00", 2), C01("C\x01"), DF0("D\xF0"), T01("T\x01");

class VcomClaimTest : public ::testing::Test
{
protected:
    void SetUp() override { make(); }

    void make(int timeoutMs = 400, int pauseMs = 0)
    {
        bridge.reset();
        settings.VCOM1_port = peer1.port();
        settings.VCOM2_port = peer2.port();
        TVcomPorts::Questions hooks;
        hooks.askYesNo = [this](const QString &text) {
            questions << text;
            return answerYes;
        };
        hooks.portExists = [](int) { return false; };
        hooks.makePort = [](int) { return std::make_unique<FakePort>(); };
        TVcomPorts::Timing timing;
        timing.requestTimeoutMs = timeoutMs;
        timing.takeOverPauseMs = pauseMs;
        timing.udpPort1 = device.port(1);
        timing.udpPort2 = device.port(2);
        bridge = std::make_unique<TVcomPorts>(settings, hooks, timing);
        QObject::connect(bridge.get(), &TVcomPorts::errorMessage,
                         [this](const QString &text) { errors << text; });
        bridge->SetVcomParameters(settings.VCOM1_port, "COM5", settings.VCOM2_port, "COM6");
        bridge->DeviceIP = "127.0.0.1";
    }

    QStringList sent(int channel) const { return device.requests(channel); }
    QString debug() const { return bridge->DebugList(1).Texts().join('\n'); }

    tGlobal settings = vcomSettings();
    ClaimResponder device;
    FramePeer peer1, peer2;
    std::unique_ptr<TVcomPorts> bridge;
    QStringList errors, questions;
    bool answerYes = true;
};

// A flood of datagrams at the claim's socket (from another port, so none is a reply) is taken a bounded
// turn per wake-up of the socket: the event loop runs between the turns, and the reply behind the flood
// still ends the wait.
TEST(VcomClaimFlood, IsTakenInTurnsAndTheReplyStillArrives)
{
    QUdpSocket device, noise;
    ASSERT_TRUE(device.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(noise.bind(QHostAddress::LocalHost, 0));
    QObject::connect(&device, &QUdpSocket::readyRead, [&] {
        const QNetworkDatagram request = device.receiveDatagram();
        for (int i = 0; i < 150; ++i) // few enough that the kernel keeps them all
            noise.writeDatagram("x", request.senderAddress(), quint16(request.senderPort()));
        device.writeDatagram(QByteArray("B\x00", 2), request.senderAddress(), quint16(request.senderPort()));
    });
    TVcomClaim claim;
    claim.SetLocalAddress("127.0.0.1");
    claim.SetTimeout(5000);
    claim.setDebugEnabled([] { return true; });
    // The longest run of datagrams taken without the event loop's timers getting a turn.
    int run = 0, longest = 0, taken = 0;
    QObject::connect(&claim, &TVcomClaim::debugLine, [&](const QString &line) {
        if (line.startsWith("UDP: Received Data Length")) {
            longest = std::max(longest, ++run);
            ++taken;
        }
    });
    QTimer turn;
    QObject::connect(&turn, &QTimer::timeout, [&] { run = 0; });
    turn.start(0);
    QByteArray reply;
    EXPECT_EQ(claim.SendVcomRequest(TVcomRequest::Status, "127.0.0.1", device.localPort(), &reply),
              TVcomClaim::Result::Answered);
    EXPECT_EQ(reply, QByteArray("B\x00", 2));
    EXPECT_EQ(taken, 151);
    EXPECT_LE(longest, DatagramsPerWakeUp) << "one wake-up took the whole flood";
}

TEST_F(VcomClaimTest, FreeInterfaceIsDescribedClaimedAndConnected)
{
    device.script(1).replies[T01] = ClaimResponder::description("200");
    EXPECT_TRUE(bridge->ClaimAndConnect(bridge->Channel(1)));
    EXPECT_EQ(sent(1), QStringList({"B", "T 01", "C 01"}));
    EXPECT_TRUE(questions.isEmpty());
    EXPECT_EQ(bridge->Channel(1).SendDelay(), 20); // a5 200 x 0.1
    EXPECT_EQ(bridge->Channel(1).Fields.NameField2, "Lab device");
    ASSERT_TRUE(peer1.accept());
    EXPECT_TRUE(waitFor([this] { return bridge->VcomLinkConnected(1); }, 3s));
    EXPECT_TRUE(debug().contains("UDP: Received Data Length: 1 From:127.0.0.1"));
    EXPECT_TRUE(debug().contains("TCP: Connect to: 127.0.0.1 Port: " + peer1.port()));
    EXPECT_TRUE(errors.isEmpty());
}

// The browser sets an HTTP proxy for the whole program; the claim and the serial channel take no notice.
TEST_F(VcomClaimTest, TheBrowsersProxyIsNotUsed)
{
    struct Restore
    {
        ~Restore() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }
    } restore;
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 9));
    make();
    device.script(1).replies[T01] = ClaimResponder::description("200");
    EXPECT_TRUE(bridge->ClaimAndConnect(bridge->Channel(1))) << debug().toStdString();
    EXPECT_EQ(sent(1), QStringList({"B", "T 01", "C 01"}));
    ASSERT_TRUE(peer1.accept());
    EXPECT_TRUE(waitFor([this] { return bridge->VcomLinkConnected(1); }, 3s));
}

TEST_F(VcomClaimTest, SendDelayFromTheDescription)
{
    struct Case
    {
        QByteArray a5;
        double factor;
        bool answered;
        int delay;
    };
    const Case cases[] = {
        {"200", 0.1, true, 20},
        {"x", 0.1, true, 0},
        {"-50", 0.1, true, 0},
        {"1234", 0.5, true, 617},
        // no description comes: the previous fields hold
        {"999", 0.1, false, 123},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a5.constData());
        settings.TreiberMulti = c.factor;
        device.script(1).replies[T01] = ClaimResponder::description(c.a5);
        if (!c.answered)
            device.script(1).replies.remove(T01);
        ASSERT_TRUE(bridge->ClaimAndConnect(bridge->Channel(1)));
        EXPECT_EQ(bridge->Channel(1).SendDelay(), c.delay);
        bridge->Channel(1).Tcp().abort();
    }
}

TEST_F(VcomClaimTest, InterfaceHeldByAnotherComputer)
{
    make(400, 250);
    device.script(1).replies[B] = "1";
    device.script(1).replies[DF0] = "192.168.0.20";
    struct Case
    {
        const char *name;
        bool overwriteSetting;
        bool yes;
        bool connects;
        int questions;
        QStringList requests;
    };
    const QStringList takeOver = {"B", "D 01", "D F0", "C 00", "T 01", "C 01"};
    const Case cases[] = {
        {"asked, yes", false, true, true, 1, takeOver},
        {"asked, no", false, false, false, 1, {"B", "D 01", "D F0"}},
        {"allowed by the settings", true, false, true, 0, takeOver},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device.clear();
        questions.clear();
        settings.VCOM_overwrite_connection = c.overwriteSetting;
        answerYes = c.yes;
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(bridge->ClaimAndConnect(bridge->Channel(1)), c.connects);
        EXPECT_EQ(sent(1), c.requests);
        ASSERT_EQ(questions.size(), c.questions);
        if (c.questions) {
            EXPECT_EQ(questions[0],
                      "This device is already in use by another computer with IP = 192.168.0.20\r\n"
                      "Would you like to overwrite this connection?");
        }
        if (c.connects) {
            EXPECT_GE(clock.elapsed(), 250) << "the pause after the release";
        }
        EXPECT_TRUE(errors.isEmpty()) << errors.join('|').toStdString();
        EXPECT_EQ(bridge->Channel(1).ForeignIP, "192.168.0.20");
        bridge->Channel(1).Tcp().abort();
        waitFor([this] { return sent(1).endsWith("C 00") || sent(1).size() < 4; }, 1s);
    }
}

TEST_F(VcomClaimTest, SilentDevices)
{
    // VCOM1: the status request decides; the user learns that the claim service did not answer.
    device.script(1).silent = true;
    EXPECT_FALSE(bridge->ClaimAndConnect(bridge->Channel(1)));
    EXPECT_EQ(sent(1), QStringList({"B"}));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0],
              "Connection to the serial COM/UDP service on 127.0.0.1 could not be established. Please "
              "check the serial COM settings on your device.");

    // VCOM2: no message; description and claim time out, and the TCP connect is still tried.
    errors.clear();
    device.script(2).silent = true;
    EXPECT_TRUE(bridge->ClaimAndConnect(bridge->Channel(2)));
    EXPECT_EQ(sent(2), QStringList({"B", "T 01", "C 01"}));
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_TRUE(peer2.accept());
}

TEST_F(VcomClaimTest, LateRepliesEndNoOtherWait)
{
    // A reply later than the time-out is taken by nobody.
    make(150);
    device.script(1).delayMs = 300;
    device.script(1).replies[B] = "1";
    EXPECT_FALSE(bridge->SendVcomRequest(TVcomRequest::Status, bridge->Channel(1)));
    waitFor([] { return false; }, 300ms);
    EXPECT_FALSE(bridge->Channel(1).InUse);
    EXPECT_EQ(bridge->Claim().Waiting(), 0);

    // Overlapping requests each wait for their own answer: a release for VCOM2 issued (and answered) while
    // VCOM1's status request waits does not end that wait.
    make(2000);
    device.script(1).delayMs = 300;
    device.script(1).replies[B] = "1";
    QTimer::singleShot(50, [this] { bridge->ReleaseVcom(bridge->Channel(2)); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(bridge->SendVcomRequest(TVcomRequest::Status, bridge->Channel(1)));
    EXPECT_GE(clock.elapsed(), 290);
    EXPECT_TRUE(bridge->Channel(1).InUse);
    EXPECT_EQ(sent(2), QStringList({"C 00"}));
}

TEST_F(VcomClaimTest, RepliesAreTakenByTheirPortFromAnyAddress)
{
    // The router answers from another of its addresses (a service on an any-address socket reached
    // through a tunnel): first from the other channel's port, which is not this request's reply, then
    // from the port asked, which is.
    device.script(1).silent = true;
    QUdpSocket otherPort, samePort;
    ASSERT_TRUE(otherPort.bind(QHostAddress("127.0.0.2"), device.port(2)));
    ASSERT_TRUE(samePort.bind(QHostAddress("127.0.0.2"), device.port(1)));
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!sent(1).isEmpty() && bridge->Claim().Waiting() > 0) {
            otherPort.writeDatagram("0", QHostAddress::LocalHost, device.lastSender(1));
            samePort.writeDatagram("1", QHostAddress::LocalHost, device.lastSender(1));
            poll.stop();
        }
    });
    poll.start(10);
    EXPECT_TRUE(bridge->SendVcomRequest(TVcomRequest::Status, bridge->Channel(1)));
    EXPECT_TRUE(bridge->Channel(1).InUse);
    EXPECT_TRUE(debug().contains("UDP: Received Data Length: 1 From:127.0.0.2")) << debug().toStdString();
    EXPECT_TRUE(debug().contains("UDP: Reply from another address: 127.0.0.2 (asked 127.0.0.1)"))
        << debug().toStdString();
}

TEST_F(VcomClaimTest, WhichChannelsTheFlagAndSettingsConnect)
{
    struct Case
    {
        const char *flag;
        bool inactive1, inactive2, present2;
        bool connects1, connects2;
    };
    const Case cases[] = {
        {"1", false, false, true, true, true},   {"0", false, false, true, false, false},
        {"x", false, false, true, false, false}, {"1", false, false, false, true, false},
        {"1", true, false, true, false, true},   {" 2 ", false, true, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.flag << c.inactive1 << c.inactive2 << c.present2);
        settings.VCOM1_inactive = c.inactive1;
        settings.VCOM2_inactive = c.inactive2;
        settings.VCOM2_present = c.present2;
        make();
        device.clear();
        bridge->ConnectVcomPorts("127.0.0.1", c.flag);
        EXPECT_EQ(bridge->DeviceIP, "127.0.0.1");
        EXPECT_EQ(!sent(1).isEmpty(), c.connects1);
        EXPECT_EQ(!sent(2).isEmpty(), c.connects2);
        EXPECT_EQ(bridge->Channel(1).Inactive, c.inactive1 || !c.connects1);
        for (int n : {1, 2})
            bridge->Channel(n).Tcp().abort();
    }
}

TEST_F(VcomClaimTest, RefusedConnectionAndDisconnectReleaseTheInterface)
{
    peer1.server.close(); // the serial server refuses
    EXPECT_TRUE(bridge->ClaimAndConnect(bridge->Channel(1)));
    ASSERT_TRUE(waitFor([this] { return sent(1).endsWith("C 00"); }, 3s)) << sent(1).join(',').toStdString();
    EXPECT_EQ(sent(1), QStringList({"B", "T 01", "C 01", "C 00"}));
    EXPECT_FALSE(bridge->Channel(1).InUse);

    // Connected, then the machine connection ends.
    device.clear();
    EXPECT_TRUE(bridge->ClaimAndConnect(bridge->Channel(2)));
    ASSERT_TRUE(peer2.accept());
    ASSERT_TRUE(waitFor([this] { return bridge->VcomLinkConnected(2); }, 3s));
    bridge->DisconnectVcomPorts();
    ASSERT_TRUE(waitFor([this] { return sent(2).endsWith("C 00"); }, 3s)) << sent(2).join(',').toStdString();
    EXPECT_FALSE(bridge->VcomLinkConnected(2));
    EXPECT_TRUE(bridge->DebugList(2).Texts().contains("TCP2: DisConnected from:127.0.0.1"));
}

TEST_F(VcomClaimTest, DisconnectDuringTheClaimEndsIt)
{
    make(2000);
    device.script(1).delayMs = 200;
    QTimer::singleShot(100, [this] { bridge->DisconnectVcomPorts(); });
    bridge->ConnectVcomPorts("127.0.0.1", "1");
    EXPECT_EQ(sent(1), QStringList({"B"}));
    EXPECT_TRUE(sent(2).isEmpty()) << "the second channel is not claimed after the disconnect";
    EXPECT_FALSE(peer1.accept(300ms));
    EXPECT_TRUE(errors.isEmpty());
}

} // namespace
