#include "client/connection/ovpnconnector.h"
#include "client/foundation/settings.h"
#include "tests/support/fakeservice.h"
#include "tests/support/testsupport.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;

namespace {

// Relayed lines and what they leave in OvpnState/OvpnEvent, starting from the given state.
TEST(ConnectorLines, StateAndEventRules)
{
    struct Case
    {
        quint8 stateBefore;
        bool inSequence;
        const char *line;
        quint8 state;
        quint8 event;
    } cases[] = {
        {0, false, "MANAGEMENT >HOLD:Waiting for hold release:0", 1, 0},
        {0, false, "MANAGEMENT >HOLD:something else", 0, 0},
        {1, true, "MANAGEMENT >PASSWORD:Need 'Auth' username/password", 2, 0},
        {2, true, "MANAGEMENT >PASSWORD:Need 'HTTP Proxy' username/password", 3, 0},
        {4, true, "MANAGEMENT >PASSWORD:Need 'HTTP Proxy' username/password", 4, 0},
        {2, true, "MANAGEMENT >PASSWORD:Verification Failed: 'Auth'", 4, 3},
        {0, false, "MANAGEMENT >STATE:1734098709,WAIT,,,,,,", 6, 0},
        {0, false, "MANAGEMENT >STATE:1734098709,ASSIGN_IP,,10.0.1.2,,,,", 6, 0},
        {6, false, "MANAGEMENT >STATE:1734098709,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,", 7, 0},
        {6, false, "MANAGEMENT >STATE:1734098709,CONNECTED,ERROR,10.0.1.2,198.18.0.1,1194,,", 8, 2},
        {6, false, "MANAGEMENT >STATE:1734098709,EXITING,auth-failure,,,,,", 4, 3},
        {6, false, "MANAGEMENT >STATE:1734098709,RECONNECTING,auth-failure,,,,,", 4, 3},
        {6, false, "MANAGEMENT >STATE:1734098709,RECONNECTING,tls-error,,,,,", 10, 6},
        {3, false, "MANAGEMENT >STATE:1734098709,EXITING,init_instance,,,,,", 5, 4},
        {6, false, "MANAGEMENT >STATE:1734098709,EXITING,init_instance,,,,,", 6, 0},
        {0, false, "MANAGEMENT ERROR: the something failed", 5, 4},
        {0, false, "MANAGEMENT 1734098709,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,", 7, 0},
        {3, false, "FAIL, not connected to openvpn management console", 3, 0},
        {2, false, "OK", 2, 0},
        {0, false, "Welcome to Quarvo server", 0, 0},
        {0, false, "MANAGEMENT >state:1,connected,success", 0, 0},
    };
    for (const auto &c : cases) {
        TForm_ovpn_connector link;
        link.State().OvpnState = c.stateBefore;
        link.State().InSequence = c.inSequence;
        link.HandleLine(QString::fromLatin1(c.line));
        EXPECT_EQ(link.State().OvpnState, c.state) << c.line;
        EXPECT_EQ(link.State().OvpnEvent, c.event) << c.line;
        EXPECT_EQ(link.State().LastLine, QString::fromLatin1(c.line));
    }
}

TEST(ConnectorLines, RejectedPasswordOutsideTheSequenceStopsTheTunnel)
{
    TForm_ovpn_connector link;
    link.setTiming({0, 50, 100, 100, 0, 0, 0});
    link.State().OvpnState = 7;
    link.State().TunnelEstablished = true;
    link.HandleLine("MANAGEMENT >PASSWORD:Verification Failed: 'Auth'");
    EXPECT_EQ(link.State().OvpnState, 0);
    EXPECT_EQ(link.State().OvpnEvent, 1);
    EXPECT_FALSE(link.State().TunnelEstablished);

    link.State().OvpnState = 7;
    link.State().TunnelEstablished = true;
    link.HandleLine("MANAGEMENT >STATE:1,RECONNECTING,connection-reset,,,,,");
    EXPECT_EQ(link.State().OvpnEvent, 1);
    EXPECT_FALSE(link.State().TunnelEstablished);
}

TEST(ConnectorLines, BlocksSplitAnywhereLoseNothing)
{
    struct Case
    {
        QList<QByteArray> blocks;
        QStringList handled;
    } cases[] = {
        {{"A\r\nB\r\n"}, {"A", "B"}},
        {{"A\r\nB"}, {"A"}},
        {{"A\r"}, {"A"}},
        {{"A\r", "\nB\r\n"}, {"A", "B"}},
        {{"MANAGEMENT >HO", "LD:Waiting for hold release:0\r\n"},
         {"MANAGEMENT >HOLD:Waiting for hold release:0"}},
        {{"A\r\nB", "C\r\n", "\r\n"}, {"A", "BC", ""}},
    };
    for (const auto &c : cases) {
        TForm_ovpn_connector link;
        QStringList handled;
        QObject::connect(&link, &TForm_ovpn_connector::lineReceived, [&](const QString &l) { handled << l; });
        for (const QByteArray &b : c.blocks)
            link.IdTelnetDataAvailable(b);
        EXPECT_EQ(handled, c.handled) << c.blocks.join("|").toStdString();
    }
    TForm_ovpn_connector link;
    link.IdTelnetDataAvailable("MANAGEMENT >HOLD:Waiting for ");
    EXPECT_EQ(link.State().OvpnState, 0);
    link.IdTelnetDataAvailable("hold release:0\r\n");
    EXPECT_EQ(link.State().OvpnState, 1);
    EXPECT_EQ(link.Memo1().last(), "RCV: MANAGEMENT >HOLD:Waiting for hold release:0\r");
}

TEST(ConnectorCommands, CredentialsArriveAsOneArgument)
{
    EXPECT_EQ(TForm_ovpn_connector::QuoteCredential("tech1"), "\"tech1\"");
    EXPECT_EQ(TForm_ovpn_connector::QuoteCredential("Lab Pass 3"), "\"Lab Pass 3\"");
    EXPECT_EQ(TForm_ovpn_connector::QuoteCredential("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(TForm_ovpn_connector::QuoteCredential(""), "\"\"");
}

TEST(ConnectorCommands, StartCommandLineFromTheSettings)
{
    tGlobal saved = Global();
    Global().OvpnConfigFile = "profile.ovpn";
    Global().vpnServerDNSIP = "vpn.example.com";
    Global().port = 2;
    Global().use_proxy = "static";
    Global().proxy_port = "8080";
    Global().proxy_name = "proxy1";
    Global().extended_logging = true;
    TForm_ovpn_connector link;
    EXPECT_EQ(link.StartCommandLine(),
              "start profile.ovpn,vpn.example.com,443,TCP,static,8080,proxy1,1,adaptive");
    Global() = saved;
}

// The OpenVPN side of a tunnel start as the service relays it.
struct Script
{
    QString password = "good";
    bool proxy = false;
    bool reachHold = true;
    QStringList operator()(const QString &c) const
    {
        const QString m = QStringLiteral("MANAGEMENT ");
        if (c.startsWith("start "))
            return reachHold ? QStringList{"OK", m + ">HOLD:Waiting for hold release:0"} : QStringList{"OK"};
        if (c == "ovpn hold release")
            return {m + "SUCCESS: hold release succeeded", m + ">PASSWORD:Need 'Auth' username/password"};
        if (c.startsWith("ovpn password \"HTTP Proxy\" "))
            return {m + "SUCCESS: 'HTTP Proxy' password entered, but not yet verified",
                    m + ">STATE:1,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,"};
        if (c.startsWith("ovpn password Auth ")) {
            const QString given = c.mid(19);
            if (given == '"' + password + '"' && proxy)
                return {m + "SUCCESS: 'Auth' password entered, but not yet verified",
                        m + ">STATE:1,TCP_CONNECT,,,,,,",
                        m + ">PASSWORD:Need 'HTTP Proxy' username/password"};
            if (given == '"' + password + '"')
                return {m + "SUCCESS: 'Auth' password entered, but not yet verified",
                        m + ">STATE:1,AUTH,,,,,,", m + ">STATE:1,ASSIGN_IP,,10.0.1.2,,,,",
                        m + ">STATE:1,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,"};
            return {m + "SUCCESS: 'Auth' password entered, but not yet verified",
                    m + ">PASSWORD:Verification Failed: 'Auth'", m + ">STATE:1,EXITING,auth-failure,,,,,"};
        }
        if (c.startsWith("ovpn "))
            return {m + "SUCCESS: " + c.mid(5)};
        if (c == "stop")
            return {"OK"};
        return {"FAIL"};
    }
};

class ConnectorSequence : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved = Global();
        Global().OvpnConfigFile = "lab.ovpn";
        Global().vpnServerDNSIP = "198.18.0.1";
        Global().use_proxy = "none";
        Global().proxy_port = "8080";
        Global().port = 0;
    }
    void TearDown() override { Global() = saved; }
    void connectTo(TForm_ovpn_connector &link, test::FakeService &service)
    {
        link.setServiceEndpoint(QHostAddress::LocalHost, service.port());
        link.setTiming({100, 2000, 3000, 5000, 10, 10, 10});
        ASSERT_TRUE(link.ConnectService());
    }
    tGlobal saved;
};

TEST_F(ConnectorSequence, TunnelComesUp)
{
    test::FakeService service(Script{});
    TForm_ovpn_connector link;
    connectTo(link, service);
    EXPECT_EQ(link.StartTunnel("bob", "good", "", ""), 1);
    EXPECT_EQ(link.State().OvpnState, 7);
    EXPECT_TRUE(link.State().TunnelEstablished);
    EXPECT_TRUE(link.State().LastStateLine.contains("CONNECTED,SUCCESS,10.0.1.2"));
    const QStringList expected = {"ovpn state on",
                                  "ovpn state",
                                  "start lab.ovpn,198.18.0.1,1194,TCP,none,8080,,0,adaptive",
                                  "ovpn state on",
                                  "ovpn state",
                                  "ovpn hold off",
                                  "ovpn hold release",
                                  "ovpn username Auth \"bob\"",
                                  "ovpn password Auth \"good\""};
    EXPECT_EQ(service.commands, expected);
    EXPECT_TRUE(link.Memo1().contains("SND: ovpn username Auth \"bob\""));
    EXPECT_TRUE(link.Memo1().contains("SND: ovpn password ********"));
    EXPECT_TRUE(link.Memo1().filter("good").isEmpty()) << "the password never shows in the trace";
}

TEST_F(ConnectorSequence, WrongPasswordGivesStateFourEventThree)
{
    test::FakeService service(Script{});
    TForm_ovpn_connector link;
    connectTo(link, service);
    EXPECT_EQ(link.StartTunnel("bob", "bad", "", ""), 0);
    EXPECT_EQ(link.State().OvpnState, 4);
    EXPECT_EQ(link.State().OvpnEvent, 3);
    EXPECT_EQ(service.commands.last(), "ovpn signal SIGTERM");
    EXPECT_FALSE(link.State().InSequence);
}

TEST_F(ConnectorSequence, ProxyCredentialsAreSentWhenAsked)
{
    Script script;
    script.proxy = true;
    test::FakeService service(script);
    TForm_ovpn_connector link;
    connectTo(link, service);
    EXPECT_EQ(link.StartTunnel("bob", "good", "puser", "ppass"), 1);
    EXPECT_TRUE(service.commands.contains("ovpn username \"HTTP Proxy\" \"puser\""));
    EXPECT_TRUE(service.commands.contains("ovpn password \"HTTP Proxy\" \"ppass\""));
}

TEST_F(ConnectorSequence, CancelDuringTheStartGivesZeroAndIdle)
{
    Script script;
    script.password = "never"; // no password query answer arrives: the tunnel never comes up by itself
    test::FakeService service([](const QString &c) -> QStringList {
        if (c.startsWith("start "))
            return {"OK", "MANAGEMENT >HOLD:Waiting for hold release:0"};
        if (c == "ovpn hold release")
            return {"MANAGEMENT SUCCESS: hold release succeeded", "MANAGEMENT >STATE:1,TCP_CONNECT,,,,,,"};
        return {"MANAGEMENT SUCCESS: ok"};
    });
    TForm_ovpn_connector link;
    connectTo(link, service);
    QTimer::singleShot(300, &link, [&] { link.setCancelRequested(true); });
    EXPECT_EQ(link.StartTunnel("bob", "good", "", ""), 0);
    EXPECT_EQ(link.State().OvpnState, 0);
    EXPECT_EQ(link.State().OvpnEvent, 0);
    EXPECT_EQ(service.commands.last(), "ovpn signal SIGTERM");
}

TEST_F(ConnectorSequence, NoTunnelInTimeGivesStateNine)
{
    test::FakeService service([](const QString &c) -> QStringList {
        if (c.startsWith("start "))
            return {"OK", "MANAGEMENT >HOLD:Waiting for hold release:0"};
        return {"MANAGEMENT SUCCESS: ok"};
    });
    TForm_ovpn_connector link;
    connectTo(link, service);
    link.setTiming({100, 2000, 3000, 800, 10, 10, 10});
    EXPECT_EQ(link.StartTunnel("bob", "good", "", ""), 0);
    EXPECT_EQ(link.State().OvpnState, 9);
    EXPECT_EQ(link.State().OvpnEvent, 5);
}

TEST_F(ConnectorSequence, NoHoldMeansMinusOneAndSigterm)
{
    Script script;
    script.reachHold = false;
    test::FakeService service(script);
    TForm_ovpn_connector link;
    connectTo(link, service);
    EXPECT_EQ(link.StartTunnel("bob", "good", "", ""), -1);
    EXPECT_EQ(service.commands.last(), "ovpn signal SIGTERM");
}

TEST_F(ConnectorSequence, ServiceNotReachable)
{
    QTcpServer closed; // take a free port, then close it
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    TForm_ovpn_connector link;
    link.setServiceEndpoint(QHostAddress::LocalHost, port);
    link.setTiming({100, 2000, 1000, 5000, 10, 10, 10});
    EXPECT_FALSE(link.ConnectService());
    EXPECT_FALSE(link.SendCommand("ovpn state"));
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(link.StartTunnel("bob", "good", "", ""), -1);
    EXPECT_GE(t.elapsed(), 900) << "the start wait runs even when nothing could be sent";
}

} // namespace
