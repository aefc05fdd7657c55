/*
 * Exercises TForm_ovpn_connector, the client end of a line-based link to a service that runs
 * commands and relays OpenVPN management output. The first group feeds lines or byte blocks
 * straight to HandleLine and IdTelnetDataAvailable and checks OvpnState, OvpnEvent, line cutting,
 * text decoding and the Memo1 trace. The second group connects over a local TCP port to a
 * FakeService whose script function answers each command with relayed lines, then checks the
 * commands StartTunnel sends, its results and the route command answers. setTiming shortens every
 * pause and wait, and waits run the event loop, so the fake's answers arrive while the connector
 * waits.
 */
#include "client/connection/ovpnconnector.h"
#include "client/core/settings.h"
#include "client/core/waits.h"
#include "tests/support/fakeservice.h"
#include "tests/support/testsupport.h"

#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;

namespace quarvo::client {
// Readable names in failure messages.
void PrintTo(OvpnStateCode s, std::ostream *os)
{
    *os << "OvpnState " << int(s);
}
// These overloads live in the enums' own namespace so gtest finds them by argument-dependent
// lookup and prints a failing value as its type and number.
void PrintTo(OvpnEventCode e, std::ostream *os)
{
    *os << "OvpnEvent " << int(e);
}
void PrintTo(TunnelResult r, std::ostream *os)
{
    *os << "TunnelResult " << int(r);
}
} // namespace quarvo::client

namespace {

using St = OvpnStateCode;
using Ev = OvpnEventCode;

// Relayed lines and what they leave in OvpnState/OvpnEvent, starting from the given state.
TEST(ConnectorLines, StateAndEventRules)
{
    // InSequence is set as a running tunnel start would leave it. Password lines are tested inside
    // a sequence here, and RejectedPasswordOutsideTheSequenceStopsTheTunnel covers them outside
    // one.
    struct Case
    {
        St stateBefore;
        bool inSequence;
        const char *line;
        St state;
        Ev event;
    } cases[] = {
        {St::Idle, false, "MANAGEMENT >HOLD:Waiting for hold release:0", St::Hold, Ev::None},
        {St::Idle, false, "MANAGEMENT >HOLD:something else", St::Idle, Ev::None},
        {St::Hold, true, "MANAGEMENT >PASSWORD:Need 'Auth' username/password", St::AuthAsked, Ev::None},
        {St::AuthAsked, true, "MANAGEMENT >PASSWORD:Need 'HTTP Proxy' username/password", St::ProxyAuthAsked,
         Ev::None},
        {St::AuthFailed, true, "MANAGEMENT >PASSWORD:Need 'HTTP Proxy' username/password", St::AuthFailed,
         Ev::None},
        {St::AuthAsked, true, "MANAGEMENT >PASSWORD:Verification Failed: 'Auth'", St::AuthFailed,
         Ev::AuthFailed},
        {St::Idle, false, "MANAGEMENT >STATE:1734098709,WAIT,,,,,,", St::Connecting, Ev::None},
        {St::Idle, false, "MANAGEMENT >STATE:1734098709,ASSIGN_IP,,10.0.1.2,,,,", St::Connecting, Ev::None},
        {St::Connecting, false, "MANAGEMENT >STATE:1734098709,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,",
         St::Connected, Ev::None},
        {St::Connecting, false, "MANAGEMENT >STATE:1734098709,CONNECTED,ERROR,10.0.1.2,198.18.0.1,1194,,",
         St::ConnectedWithError, Ev::ConnectedWithError},
        {St::Connecting, false, "MANAGEMENT >STATE:1734098709,EXITING,auth-failure,,,,,", St::AuthFailed,
         Ev::AuthFailed},
        {St::Connecting, false, "MANAGEMENT >STATE:1734098709,RECONNECTING,auth-failure,,,,,", St::AuthFailed,
         Ev::AuthFailed},
        {St::Connecting, false, "MANAGEMENT >STATE:1734098709,RECONNECTING,tls-error,,,,,", St::TlsError,
         Ev::TlsError},
        {St::ProxyAuthAsked, false, "MANAGEMENT >STATE:1734098709,EXITING,init_instance,,,,,",
         St::StartupError, Ev::StartupError},
        {St::Connecting, false, "MANAGEMENT >STATE:1734098709,EXITING,init_instance,,,,,", St::Connecting,
         Ev::None},
        {St::Idle, false, "MANAGEMENT ERROR: the something failed", St::StartupError, Ev::StartupError},
        {St::Idle, false, "MANAGEMENT 1734098709,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,", St::Connected,
         Ev::None},
        {St::ProxyAuthAsked, false, "FAIL, not connected to openvpn management console", St::ProxyAuthAsked,
         Ev::None},
        {St::AuthAsked, false, "OK", St::AuthAsked, Ev::None},
        {St::Idle, false, "Welcome to Quarvo server", St::Idle, Ev::None},
        {St::Idle, false, "MANAGEMENT >state:1,connected,success", St::Idle, Ev::None},
    };
    // The numbers are the ones the logs and the status monitor use.
    EXPECT_EQ(int(St::TlsError), 10);
    EXPECT_EQ(int(Ev::TlsError), 6);
    const tGlobal settings;
    // The rows show these rules. A HOLD line counts only with the hold-release text. A proxy
    // prompt does not leave AuthFailed. EXITING init_instance is a startup error only after
    // ProxyAuthAsked. A state line without ">" still sets the state. Lowercase keywords and lines
    // not starting with "MANAGEMENT" change nothing.
    for (const auto &c : cases) {
        TForm_ovpn_connector link(settings);
        // State() gives a writable record, so each row starts from the state it names.
        link.State().OvpnState = c.stateBefore;
        link.State().InSequence = c.inSequence;
        link.HandleLine(QString::fromLatin1(c.line));
        EXPECT_EQ(link.State().OvpnState, c.state) << c.line;
        EXPECT_EQ(link.State().OvpnEvent, c.event) << c.line;
        // LastLine takes every line, whether or not it is recognized.
        EXPECT_EQ(link.State().LastLine, QString::fromLatin1(c.line));
    }
}

TEST(ConnectorLines, RejectedPasswordOutsideTheSequenceStopsTheTunnel)
{
    const tGlobal settings;
    TForm_ovpn_connector link(settings);
    // The waits are short so that any wait the stop reaction runs ends quickly, since no service
    // answers here.
    link.setTiming({.connectPauseMs = 0,
                    .replyWaitMs = 50,
                    .holdWaitMs = 100,
                    .tunnelWaitMs = 100,
                    .statePauseMs = 0,
                    .credentialPauseMs = 0,
                    .passwordPauseMs = 0});
    link.State().OvpnState = St::Connected;
    link.State().TunnelEstablished = true;
    // With the tunnel up and no sequence running, a rejected password ends the tunnel: the state
    // becomes Idle, the event Terminated, and TunnelEstablished is cleared.
    link.HandleLine("MANAGEMENT >PASSWORD:Verification Failed: 'Auth'");
    EXPECT_EQ(link.State().OvpnState, St::Idle);
    EXPECT_EQ(link.State().OvpnEvent, Ev::Terminated);
    EXPECT_FALSE(link.State().TunnelEstablished);

    link.State().OvpnState = St::Connected;
    link.State().TunnelEstablished = true;
    // A RECONNECTING line for a reason other than auth or TLS failure, seen while connected, also
    // ends the tunnel.
    link.HandleLine("MANAGEMENT >STATE:1,RECONNECTING,connection-reset,,,,,");
    EXPECT_EQ(link.State().OvpnEvent, Ev::Terminated);
    EXPECT_FALSE(link.State().TunnelEstablished);
}

TEST(ConnectorLines, BlocksSplitAnywhereLoseNothing)
{
    struct Case
    {
        // Blocks are fed in order. A line ends at "\r\n", or at a "\r" that closes a block, and
        // the "\n" that follows such a "\r" in the next block makes no empty line. Text without an
        // end waits and is joined to the next block, so "B" plus "C\r\n" gives "BC".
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
        // UTF-8, also split inside a character; bytes that are not UTF-8 read as Latin-1, line by line.
        {{"Gr\xc3\xbc\xc3\x9f"
          "e \xe2\x82",
          "\xac\r\n"},
         {QString::fromUtf8("Gr\u00fc\u00dfe \u20ac")}},
        {{"M\xfcnchen\r\nWien-S\xc3\xbc"
          "d\r\n"},
         {QString::fromUtf8("M\u00fcnchen"), QString::fromUtf8("Wien-S\u00fcd")}},
    };
    const tGlobal settings;
    for (const auto &c : cases) {
        TForm_ovpn_connector link(settings);
        QStringList handled;
        // lineReceived is emitted once for each finished line.
        QObject::connect(&link, &TForm_ovpn_connector::lineReceived, [&](const QString &l) { handled << l; });
        for (const QByteArray &b : c.blocks)
            link.IdTelnetDataAvailable(b);
        EXPECT_EQ(handled, c.handled) << c.blocks.join("|").toStdString();
    }
    TForm_ovpn_connector link(settings);
    // The trace keeps the newest 5000 lines, whatever arrives.
    QByteArray many;
    for (int i = 0; i < 6000; ++i)
        many += "line " + QByteArray::number(i) + "\r\n";
    link.IdTelnetDataAvailable(many);
    EXPECT_EQ(link.Memo1().size(), 5000);
    EXPECT_EQ(link.Memo1().first(), "RCV: line 1000\r");
    // A HOLD line split across blocks changes the state only once its end arrives.
    link.IdTelnetDataAvailable("MANAGEMENT >HOLD:Waiting for ");
    EXPECT_EQ(link.State().OvpnState, St::Idle);
    link.IdTelnetDataAvailable("hold release:0\r\n");
    EXPECT_EQ(link.State().OvpnState, St::Hold);
    EXPECT_EQ(link.Memo1().last(), "RCV: MANAGEMENT >HOLD:Waiting for hold release:0\r");
}

// The link connected to a stand-in of the service that answers nothing by itself.
class ConnectorLink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // FakeService listens on a local port. If the connection fails, the ASSERT in SetUp aborts
        // the test.
        link.setServiceEndpoint(QHostAddress::LocalHost, service.port());
        link.setTiming({.connectPauseMs = 100,
                        .replyWaitMs = 2000,
                        .holdWaitMs = 3000,
                        .tunnelWaitMs = 5000,
                        .statePauseMs = 10,
                        .credentialPauseMs = 10,
                        .passwordPauseMs = 10});
        ASSERT_TRUE(link.ConnectService());
    }

    // This service answers no command; tests push lines to the client with send and sendRaw.
    test::FakeService service{[](const QString &) { return QStringList{}; }};
    // Declared before link so it is built first and outlives it; StartCommandLine shows the
    // connector reads this record each time it builds a command.
    const tGlobal settings;
    TForm_ovpn_connector link{settings};
};

// A handler that waits (as StopTunnel does) runs a nested event loop; lines that arrive meanwhile are handled
// once it returns, without waiting for more bytes.
TEST_F(ConnectorLink, LinesArrivingDuringANestedWaitAreHandledAfterIt)
{
    QStringList handled;
    QObject::connect(&link, &TForm_ovpn_connector::lineReceived, [&](const QString &l) {
        handled << l;
        // FIRST's handler makes the service send two more lines, then waits 300 ms in a nested
        // loop, so SECOND and THIRD arrive while FIRST is still being handled. The expected order
        // shows they are handled after it returns, in order, with no further bytes needed.
        if (l == "FIRST") {
            service.send("SECOND");
            service.send("THIRD");
            WaitMilliseconds(300);
        }
    });
    service.send("FIRST");
    WaitUntil([&] { return handled.size() >= 3; }, 3000);
    EXPECT_EQ(handled, QStringList({"FIRST", "SECOND", "THIRD"}));
}

// Whatever listens on the service's port, a line without end does not grow the client: a line of 64 KiB
// is still read, a longer one closes the connection.
TEST_F(ConnectorLink, OverlongLineClosesTheConnection)
{
    QStringList handled;
    QObject::connect(&link, &TForm_ovpn_connector::lineReceived, [&](const QString &l) { handled << l; });
    // Exactly 64 KiB followed by "\r\n" is read and handled as one line, and the link stays
    // connected.
    const QByteArray longest(64 * 1024, 'a');
    service.sendRaw(longest + "\r\n");
    EXPECT_TRUE(WaitUntil([&] { return handled.contains(QString::fromLatin1(longest)); }, 3000));
    EXPECT_TRUE(link.isConnected());
    // Sixteen blocks of 64 KiB with no line end pass the limit, so the connection closes and no
    // part of this line is handled.
    for (int i = 0; i < 16; ++i)
        service.sendRaw(QByteArray(64 * 1024, 'b'));
    EXPECT_TRUE(WaitUntil([&] { return !link.isConnected(); }, 3000));
    EXPECT_TRUE(
        link.Memo1().contains("Telnet: a line longer than 65536 bytes arrived; the connection is closed"))
        << link.Memo1().join('\n').right(300).toStdString();
    EXPECT_TRUE(
        std::none_of(handled.begin(), handled.end(), [](const QString &l) { return l.startsWith('b'); }));
}

TEST(ConnectorCommands, CredentialsArriveAsOneArgument)
{
    // Each credential is wrapped in double quotes, and a quote or backslash inside gets a
    // backslash, so "a\"b\\c" goes out as one quoted argument. An empty credential becomes two
    // quotes.
    EXPECT_EQ(TForm_ovpn_connector::QuoteCredential("tech1"), "\"tech1\"");
    EXPECT_EQ(TForm_ovpn_connector::QuoteCredential("Lab Pass 3"), "\"Lab Pass 3\"");
    EXPECT_EQ(TForm_ovpn_connector::QuoteCredential("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(TForm_ovpn_connector::QuoteCredential(""), "\"\"");
}

TEST(ConnectorCommands, StartCommandLineFromTheSettings)
{
    tGlobal settings;
    settings.OvpnConfigFile = "profile.ovpn";
    settings.vpnServerDNSIP = "vpn.example.com";
    settings.port = 2;
    settings.use_proxy = "static";
    settings.proxy_port = "8080";
    settings.proxy_name = "proxy1";
    settings.extended_logging = true;
    TForm_ovpn_connector link(settings);
    // The fields are config, server, port, "TCP", proxy mode, proxy port, proxy name, logging flag
    // and "adaptive". Port setting 2 gives 443, and extended_logging true gives 1.
    EXPECT_EQ(link.StartCommandLine(),
              "start profile.ovpn,vpn.example.com,443,TCP,static,8080,proxy1,1,adaptive");
    // The record is read when the command is built, not copied at construction.
    settings.port = 1;
    EXPECT_TRUE(link.StartCommandLine().contains(",80,TCP,"));
}

// The OpenVPN side of a tunnel start as the service relays it.
struct Script
{
    // Script mimics OpenVPN as the service relays it. Each command gets the lines it would cause:
    // start reaches hold, hold release leads to a password query, and a correct password leads to
    // CONNECTED. A wrong password is rejected and the tunnel exits with auth-failure. Other "ovpn"
    // commands are echoed as SUCCESS, "stop" gets OK, and anything else gets FAIL.
    QString password = "good";
    bool proxy = false;
    bool reachHold = true;
    bool passwordQuery = true; // after the hold release OpenVPN asks for the password
    QStringList operator()(const QString &c) const
    {
        const QString m = QStringLiteral("MANAGEMENT ");
        if (c.startsWith("start "))
            return reachHold ? QStringList{"OK", m + ">HOLD:Waiting for hold release:0"} : QStringList{"OK"};
        if (c == "ovpn hold release")
            return passwordQuery
                       ? QStringList{m + "SUCCESS: hold release succeeded",
                                     m + ">PASSWORD:Need 'Auth' username/password"}
                       : QStringList{m + "SUCCESS: hold release succeeded", m + ">STATE:1,TCP_CONNECT,,,,,,"};
        if (c.startsWith("ovpn password \"HTTP Proxy\" "))
            return {m + "SUCCESS: 'HTTP Proxy' password entered, but not yet verified",
                    m + ">STATE:1,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,"};
        if (c.startsWith("ovpn password Auth ")) {
            // mid(19) skips "ovpn password Auth ", which is 19 characters, leaving the password
            // quoted as QuoteCredential built it.
            const QString given = c.mid(19);
            // With proxy set, a correct password is followed by a proxy credential prompt; the
            // proxy password then brings CONNECTED.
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

// Seven values in the order of ConnectorTiming's first members: short pauses and waits of a few
// seconds.
ConnectorTiming fastTiming()
{
    return {100, 2000, 3000, 5000, 10, 10, 10};
}

// Tunnel starts against a scripted service: what StartTunnel returns and leaves behind.
TEST(ConnectorSequence, TunnelStartOutcomes)
{
    struct Case
    {
        const char *what;
        Script script;
        QString password;
        QString proxyUser, proxyPassword;
        int tunnelWaitMs;  // the tunnel wait's limit
        int cancelAfterMs; // > 0: cancel from outside after this long
        TunnelResult result;
        St state;
        Ev event;
        QString lastCommand; // empty: not checked
    };
    // proxy asks for proxy credentials. noHold never reaches hold, so StartTunnel gives up after
    // holdWaitMs. silent answers the hold release without a password query, so only a cancel or
    // the tunnel wait ends the start.
    Script proxy;
    proxy.proxy = true;
    Script noHold;
    noHold.reachHold = false;
    Script silent; // no password query: the tunnel never comes up by itself
    silent.passwordQuery = false;
    // Every outcome other than Up ends with "ovpn signal SIGTERM" sent, even when hold was never
    // reached.
    const Case cases[] = {
        {"tunnel up", Script{}, "good", "", "", 5000, 0, TunnelResult::Up, St::Connected, Ev::None, ""},
        {"wrong password", Script{}, "bad", "", "", 5000, 0, TunnelResult::NoTunnel, St::AuthFailed,
         Ev::AuthFailed, "ovpn signal SIGTERM"},
        {"proxy credentials", proxy, "good", "puser", "ppass", 5000, 0, TunnelResult::Up, St::Connected,
         Ev::None, "ovpn password \"HTTP Proxy\" \"ppass\""},
        {"cancelled", silent, "good", "", "", 5000, 300, TunnelResult::NoTunnel, St::Idle, Ev::None,
         "ovpn signal SIGTERM"},
        {"no tunnel in time", silent, "good", "", "", 300, 0, TunnelResult::NoTunnel, St::TimedOut,
         Ev::TimedOut, "ovpn signal SIGTERM"},
        {"no hold", noHold, "good", "", "", 5000, 0, TunnelResult::NotStarted, St::Idle, Ev::None,
         "ovpn signal SIGTERM"},
    };
    tGlobal settings;
    settings.OvpnConfigFile = "lab.ovpn";
    settings.vpnServerDNSIP = "198.18.0.1";
    settings.use_proxy = "none";
    settings.proxy_port = "8080";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh service and connector for each case keep commands and state from carrying over
        // between cases.
        test::FakeService service(c.script);
        TForm_ovpn_connector link(settings);
        link.setServiceEndpoint(QHostAddress::LocalHost, service.port());
        ConnectorTiming timing = fastTiming();
        timing.holdWaitMs = 300; // only the "no hold" case waits for it
        timing.tunnelWaitMs = c.tunnelWaitMs;
        link.setTiming(timing);
        ASSERT_TRUE(link.ConnectService());
        if (c.cancelAfterMs > 0)
            QTimer::singleShot(c.cancelAfterMs, &link, [&] { link.setCancelRequested(true); });
        EXPECT_EQ(link.StartTunnel("bob", c.password, c.proxyUser, c.proxyPassword), c.result);
        EXPECT_EQ(link.State().OvpnState, c.state);
        EXPECT_EQ(link.State().OvpnEvent, c.event);
        // TunnelEstablished is set only for Up, and InSequence is cleared on every outcome.
        EXPECT_EQ(link.State().TunnelEstablished, c.result == TunnelResult::Up);
        EXPECT_FALSE(link.State().InSequence);
        if (!c.lastCommand.isEmpty()) {
            EXPECT_EQ(service.commands.last(), c.lastCommand);
        }
        if (!c.proxyUser.isEmpty()) {
            EXPECT_TRUE(service.commands.contains("ovpn username \"HTTP Proxy\" \"" + c.proxyUser + "\""));
        }
    }
}

TEST(ConnectorSequence, TunnelUpSendsTheSequenceAndHidesThePassword)
{
    tGlobal settings;
    settings.OvpnConfigFile = "lab.ovpn";
    settings.vpnServerDNSIP = "198.18.0.1";
    settings.use_proxy = "none";
    settings.proxy_port = "8080";
    test::FakeService service(Script{});
    TForm_ovpn_connector link(settings);
    link.setServiceEndpoint(QHostAddress::LocalHost, service.port());
    link.setTiming(fastTiming());
    ASSERT_TRUE(link.ConnectService());
    ASSERT_EQ(link.StartTunnel("bob", "good", "", ""), TunnelResult::Up);
    EXPECT_TRUE(link.State().LastStateLine.contains("CONNECTED,SUCCESS,10.0.1.2"));
    // The state subscription and query are sent again after start. Hold is switched off before
    // hold is released, and the credentials follow the password prompt.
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
    // The trace masks the whole password argument; no trace entry contains its text.
    EXPECT_TRUE(link.Memo1().contains("SND: ovpn password ********"));
    EXPECT_TRUE(link.Memo1().filter("good").isEmpty()) << "the password never shows in the trace";
}

// Credentials beyond ASCII reach the service as UTF-8.
TEST(ConnectorSequence, NonAsciiCredentialsGoOutAsUtf8)
{
    const QString password = QString::fromUtf8("Gr\u00fc\u00dfe-\u20ac4");
    tGlobal settings;
    settings.OvpnConfigFile = "lab.ovpn";
    settings.vpnServerDNSIP = "198.18.0.1";
    // Script{password} sets the first member, so the fake compares the decoded text with what it
    // receives.
    test::FakeService service(Script{password});
    TForm_ovpn_connector link(settings);
    link.setServiceEndpoint(QHostAddress::LocalHost, service.port());
    link.setTiming(fastTiming());
    ASSERT_TRUE(link.ConnectService());
    EXPECT_EQ(link.StartTunnel(QString::fromUtf8("J\u00fcrgen"), password, "", ""), TunnelResult::Up);
    EXPECT_TRUE(service.commands.contains(QString::fromUtf8("ovpn username Auth \"J\u00fcrgen\"")))
        << service.commands.join('|').toStdString();
}

TEST(ConnectorSequence, ServiceNotReachable)
{
    QTcpServer closed; // take a free port, then close it
    // Port 0 lets the system pick a free port. Closing it right away leaves a port where
    // connections are refused.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    const tGlobal settings;
    TForm_ovpn_connector link(settings);
    link.setServiceEndpoint(QHostAddress::LocalHost, port);
    link.setTiming({.connectPauseMs = 100,
                    .replyWaitMs = 2000,
                    .holdWaitMs = 200,
                    .tunnelWaitMs = 5000,
                    .statePauseMs = 10,
                    .credentialPauseMs = 10,
                    .passwordPauseMs = 10});
    EXPECT_FALSE(link.ConnectService());
    // Without a connection, commands fail at once instead of waiting.
    EXPECT_FALSE(link.SendCommand("ovpn state"));
    EXPECT_EQ(link.StartTunnel("bob", "good", "", ""), TunnelResult::NotStarted);
    EXPECT_TRUE(link.State().WaitTimedOut) << "the start wait runs to its limit even when nothing was sent";
}

} // namespace

namespace {

// Route lines against a scripted service: its "OK, " and "FAIL, " answers with the route program's output,
// relayed lines in between, a bare "FAIL", and an answer that comes too late.
TEST(ConnectorCommands, RouteCommandAnswers)
{
    const QString m = "MANAGEMENT ";
    // The answers imitate the service: "OK, " or "FAIL, ", then the route program's output, then
    // an empty line that ends the answer. Relayed MANAGEMENT lines can come in between and are not
    // part of the text.
    test::FakeService service([&](const QString &c) -> QStringList {
        if (c.startsWith("ovpn "))
            return {m + "SUCCESS: " + c.mid(5)};
        if (c == "route add 10.1.0.0 mask 255.255.0.0 10.0.1.1")
            return {m + ">STATE:1,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,", "OK, ", ""};
        if (c == "route add 10.2.0.0 mask 255.255.0.0 10.0.1.1")
            return {"FAIL, ", m + ">BYTECOUNT:1,2", "RTNETLINK answers: File exists", ""};
        if (c == "route add 10.3.0.0 mask 255.255.0.0 10.0.1.1")
            return {"FAIL, ", ""};
        if (c.startsWith("route delete"))
            return {"FAIL"};
        // Unknown commands get no answer, which runs into routeWaitMs.
        return {};
    });
    const tGlobal settings;
    TForm_ovpn_connector link(settings);
    link.setServiceEndpoint(QHostAddress::LocalHost, service.port());
    ConnectorTiming timing = fastTiming();
    // 300 ms keeps the unanswered case short; fastTiming leaves routeWaitMs as it was.
    timing.routeWaitMs = 300;
    link.setTiming(timing);
    ASSERT_TRUE(link.ConnectService());

    const struct
    {
        const char *line;
        bool ok;
        const char *text;
    } cases[] = {
        {"route add 10.1.0.0 mask 255.255.0.0 10.0.1.1", true, ""},
        {"route add 10.2.0.0 mask 255.255.0.0 10.0.1.1", false, "RTNETLINK answers: File exists"},
        {"route add 10.3.0.0 mask 255.255.0.0 10.0.1.1", false, "FAIL"},
        {"route delete 10.1.0.0 mask 255.255.0.0", false, "FAIL"},
        {"route add 10.9.0.0 mask 255.255.0.0 10.0.1.1", false, "no answer from the service"},
    };
    for (const auto &c : cases) {
        const RouteCommandResult r = link.SendRouteCommand(c.line);
        EXPECT_EQ(r.ok, c.ok) << c.line;
        EXPECT_EQ(r.text.toStdString(), c.text) << c.line;
    }
    EXPECT_EQ(link.State().OvpnState, OvpnStateCode::Connected) << "relayed lines are still handled";
    // The late answer belongs to the command that gave up; the next command gets its own.
    service.send("OK, ");
    service.send("");
    EXPECT_FALSE(link.SendRouteCommand("route delete 10.2.0.0 mask 255.255.0.0").ok);
    EXPECT_TRUE(link.SendRouteCommand("route add 10.1.0.0 mask 255.255.0.0 10.0.1.1").ok);

    // Once disconnected, a route command fails at once with this fixed text.
    link.DisconnectService();
    EXPECT_EQ(link.SendRouteCommand("route add 10.1.0.0 mask 255.255.0.0 10.0.1.1").text.toStdString(),
              "not connected to the service");
}

} // namespace
