/*
 * Exercises TReachability's connection checks against loopback servers: a small QTcpServer that
 * answers with a fixed reply once it has read 16 bytes, name lookups answered by a test callback
 * instead of DNS, and real tinyproxy processes for the proxy path. A fixture fills tGlobal
 * settings, shortens the reply time-out and records every errorMessage and attemptsMade signal in
 * string lists. The tests compare those lists against exact texts and attempt counts. Further
 * tests cover parsing the status line of a proxy answer, the fixed and automatic port choice over
 * three loopback ports, and the rewrite of two registry values under a scoped root.
 */
#include "client/connection/reachability.h"
#include "client/core/settings.h"
#include "platform/registry.h"
#include "tests/support/testsupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;

namespace {

// A loopback stand-in of an OpenVPN server's first answer: the 28-byte hard-reset reply, optionally in
// two pieces, or some other bytes.
class FakeVpnServer : public QObject
{
public:
    // Port 0 lets the system pick a free loopback port, which port() reports. Every readyRead adds
    // the connection's bytes to received. Once at least 16 bytes have arrived, that readyRead and
    // every later one writes the reply, so a probe shorter than 16 bytes gets no answer.
    explicit FakeVpnServer(QByteArray reply, bool split = false) : m_reply(std::move(reply)), m_split(split)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *s = m_server.nextPendingConnection();
            connect(s, &QTcpSocket::readyRead, s, [this, s] {
                // received is shared by all connections to this server, so the bytes of a second
                // connection are appended after the first's. The tests therefore compare only its
                // first 16 bytes.
                received += s->readAll();
                if (received.size() < 16)
                    return;
                if (m_split) {
                    s->write(m_reply.left(1));
                    s->flush();
                    // With split, one byte is written and flushed, and the rest follows 100 ms
                    // later. Because the socket is the timer's context, the second write is
                    // dropped if the socket is destroyed first.
                    QTimer::singleShot(100, s, [this, s] { s->write(m_reply.mid(1)); });
                } else {
                    s->write(m_reply);
                }
            });
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    QByteArray received;

private:
    QTcpServer m_server;
    QByteArray m_reply;
    bool m_split;
};

// Builds the 28-byte reply of the good server: two fixed bytes and zeros elsewhere.
QByteArray serverReset()
{
    QByteArray r(28, '\0');
    r[1] = 0x1A;
    r[2] = 0x40;
    return r;
}

// The listener is closed when s is destroyed on return, so the port is normally free and refuses
// connections, unless something else takes it in the meantime.
quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

class ReachabilityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        settings.RetryPortCheck = 2;
        settings.use_proxy = "none";
        settings.vpnServerDNSIP = "127.0.0.1";
        settings.vpnServerCheckIP = "127.0.0.1";
        settings.DisplayName = "Quarvo";
        settings.ManufacturerCheckTool = "Zindrel";
        settings.ManufacturerWEB = "https://www.example.com";
        // Each reply wait gives up after 500 ms, which keeps failing probes short.
        check.setTimeroutInterval(500);
        QObject::connect(&check, &TReachability::errorMessage, [this](const QString &e) { errors << e; });
        QObject::connect(&check, &TReachability::attemptsMade,
                         [this](int made) { panels << "2:" + QString::number(made); });
        TReachability::Questions hooks;
        // This replaces a real DNS query. The name is recorded, vpn.example.com succeeds after 10
        // ms, every other name fails, and hangs.example.com never calls done.
        hooks.lookupHost = [this](const QString &name, std::function<void(bool)> done) {
            lookups << name;
            if (name == "hangs.example.com")
                return; // never answers: the time-out decides
            QTimer::singleShot(10, [done, name] { done(name == "vpn.example.com"); });
        };
        // The credentials are read from the fixture members at call time, so a test can change
        // them between probes.
        hooks.proxyCredentials = [this] { return std::pair<QString, QString>(proxyUser, proxyPassword); };
        check.setQuestions(hooks);
    }
    tGlobal settings;
    TReachability check{settings};
    QStringList errors, panels, lookups;
    QString proxyUser, proxyPassword;
};

// The proxy's answer counts only with a three-digit status (found by fuzzing: "HTTP/1.1 4" was status 4,
// below 400, so a broken answer passed as a working proxy).
TEST(ProxyAnswer, StatusIsTheThreeDigitCodeOfTheStatusLine)
{
    const std::pair<const char *, int> cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n", 407},
        {"HTTP/1.1 503\r\n", 503},
        {"HTTP/1.1 4\r\n\r\n", -1},
        {"HTTP/1.1 +20 x\r\n", -1},
        {"HTTP/1.1 0200 x\r\n", -1},
        {"HTTP/1.1 099 x\r\n", -1},
        {"ICY 200 OK\r\n", -1},
        {"", -1},
    };
    // -1 marks an answer without a valid three-digit status: too short, signed, four digits, below
    // 100, not HTTP, or empty.
    for (const auto &[answer, status] : cases)
        EXPECT_EQ(TReachability::ProxyAnswerStatus(answer), status) << answer;
}

TEST_F(ReachabilityTest, ProbeNeedsTheServerResetReply)
{
    FakeVpnServer good(serverReset());
    EXPECT_TRUE(check.ProbeVpnPort(good.port(), "127.0.0.1"));
    // The server received exactly the probe's 16 bytes before it answered, and the hex string pins
    // the probe's content.
    EXPECT_EQ(good.received.left(16), TReachability::ProbePacket());
    EXPECT_EQ(TReachability::ProbePacket().toHex(), "000e38c96b92e084986cb60000000000");
    // One attempt was enough against the good server.
    EXPECT_EQ(panels.last(), "2:1");

    // A reply that arrives in two pieces still counts (the length prefix is completed first).
    FakeVpnServer split(serverReset(), true);
    EXPECT_TRUE(check.ProbeVpnPort(split.port(), "127.0.0.1"));

    FakeVpnServer other(QByteArray("HTTP/1.0 400 Bad Request\r\n\r\n"));
    EXPECT_FALSE(check.ProbeVpnPort(other.port(), "127.0.0.1"));
    // A wrong answer uses up both attempts allowed by RetryPortCheck = 2.
    EXPECT_EQ(panels.last(), "2:2");

    // A refused port fails by the reply wait's time-out, each attempt counted.
    EXPECT_FALSE(check.ProbeVpnPort(freePort(), "127.0.0.1"));
    EXPECT_EQ(panels.last(), "2:2");

    // With zero retries, the probe fails even against the good server and reports 0 attempts.
    settings.RetryPortCheck = 0;
    EXPECT_FALSE(check.ProbeVpnPort(good.port(), "127.0.0.1"));
    EXPECT_EQ(panels.last(), "2:0");
}

TEST_F(ReachabilityTest, NameCheck)
{
    settings.port_choice = 5; // stop right after the name check
    struct Case
    {
        const char *name;
        bool dontDnsCheck;
        const char *proxy;
        bool looksUp;
        int state;
    } cases[] = {
        {"192.0.2.10", false, "none", false, 1},         {"vpn.example.com", false, "none", true, 1},
        {"nowhere.example.com", false, "none", true, 0}, {"hangs.example.com", false, "none", true, -1},
        {"nowhere.example.com", true, "none", false, 1}, {"nowhere.example.com", false, "static", false, 1},
    };
    for (const auto &c : cases) {
        lookups.clear();
        errors.clear();
        settings.vpnServerDNSIP = c.name;
        settings.dont_dnscheck = c.dontDnsCheck;
        settings.use_proxy = c.proxy;
        int index = -1;
        // CheckReachability returns false in every case here because of port_choice 5.
        EXPECT_FALSE(check.CheckReachability(index));
        EXPECT_EQ(!lookups.isEmpty(), c.looksUp) << c.name;
        // In these cases the state is 1 when the name was resolved or no lookup was needed (an
        // address, dont_dnscheck, or the static proxy), 0 when the lookup failed, and -1 when it
        // timed out.
        EXPECT_EQ(check.NameLookupState, c.state) << c.name;
        // A failed lookup and a timed-out lookup produce the same single message.
        if (c.state != 1)
            EXPECT_EQ(errors, QStringList{"The name for the Quarvo.net server could not be resolved.\r\n"
                                          "Please check your DNS network settings."});
        else
            EXPECT_TRUE(errors.isEmpty());
    }
}

TEST_F(ReachabilityTest, FixedAndAutomaticPortChoice)
{
    // The three VPN ports on loopback ports of this test: only the third (the "443" entry) answers like an
    // OpenVPN server, the second like something else, the first refuses.
    FakeVpnServer other(QByteArray("HTTP/1.0 400 Bad Request\r\n\r\n"));
    FakeVpnServer good(serverReset());
    // Index 0 refuses, index 1 answers wrongly, and index 2 is the good server.
    check.setVpnPorts({freePort(), other.port(), good.port()});
    check.setTimeroutInterval(200);
    // One attempt per port keeps the automatic search to a single probe for each port.
    settings.RetryPortCheck = 1;
    settings.vpnServerDNSIP = "127.0.0.1";
    struct Case
    {
        int choice; // 0 the configured port, 1 the first that answers
        int port;
        const char *proxy;
        bool reachable;
        int index; // the port found
        const char *error;
    } cases[] = {
        {0, 2, "none", true, 2, nullptr},
        {0, 1, "none", false, -1,
         "The selected port 80 maybe blocked from your firewall.\r\nPlease do manual settings, "
         "for example Port autodetect or/and HTTP Proxy!"},
        {0, 1, "auto", false, -1,
         "The selected port 80 maybe blocked from your firewall.\r\nPlease do manual settings, "
         "for example Port autodetect or/and HTTP Proxy!"},
        {1, 0, "none", true, 2, nullptr},
        {1, 0, "auto", false, -1,
         "There is no available port to connect to the Quarvo.net server.\r\nPlease check the "
         "connectivity with the tool Zindrel. You can download\r\nthat tool from https://www.example.com."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(
            QString("choice %1, port %2, proxy %3").arg(c.choice).arg(c.port).arg(c.proxy).toStdString());
        errors.clear();
        panels.clear();
        settings.port_choice = c.choice;
        settings.port = c.port;
        settings.use_proxy = c.proxy;
        int index = -1;
        // For example, choice 0 with port 1 probes only the wrongly answering server and fails
        // with the port 80 text. Choice 1 without a proxy probes index 0, then 1, then 2, and
        // stops at 2. With the automatic proxy, no probe is made and the check fails.
        EXPECT_EQ(check.CheckReachability(index), c.reachable);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(errors, c.error ? QStringList{c.error} : QStringList{});
        if (QByteArray(c.proxy) == "auto") {
            EXPECT_TRUE(panels.isEmpty()) << "no probe is made with the automatic proxy";
        }
    }
    // The automatic choice tries the ports in their order, one attempt each, until one answers.
    settings.port_choice = 1;
    settings.use_proxy = "none";
    panels.clear();
    int index = -1;
    ASSERT_TRUE(check.CheckReachability(index));
    // Three probes of one attempt each: refused, wrong answer, then the good server.
    EXPECT_EQ(panels, QStringList({"2:1", "2:1", "2:1"}));
    EXPECT_EQ(index, 2);
}

TEST_F(ReachabilityTest, ProxyProbeThroughRealTinyproxy)
{
    // The test is skipped when no tinyproxy binary is found in those two directories.
    if (QStandardPaths::findExecutable("tinyproxy", {"/usr/bin", "/usr/sbin"}).isEmpty())
        GTEST_SKIP() << "tinyproxy is not installed";
    FakeVpnServer target(serverReset());
    QTemporaryDir dir;
    // Two proxies run: one open and one with basic authentication. Both allow CONNECT only to the
    // target's port.
    const quint16 openPort = freePort(), authPort = freePort();
    auto start = [&](quint16 port, bool auth, QProcess &p) {
        QByteArray conf = "Port " + QByteArray::number(port) +
                          "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                          "LogLevel Error\nAllow 127.0.0.1\nConnectPort " +
                          QByteArray::number(target.port()) + "\n";
        // When run as root, tinyproxy is told to switch to nobody/nogroup.
        if (geteuid() == 0)
            conf += "User nobody\nGroup nogroup\n";
        if (auth)
            conf += "BasicAuth labuser labpass\n";
        const QString path = dir.filePath(QString::number(port) + ".conf");
        test::writeFile(path, conf);
        p.start(QStandardPaths::findExecutable("tinyproxy", {"/usr/bin", "/usr/sbin"}), {"-d", "-c", path});
        ASSERT_TRUE(p.waitForStarted());
        // waitForStarted only shows that the process launched, so this polls for up to 5 s until
        // the proxy accepts TCP connections.
        ASSERT_TRUE(test::waitFor(
            [&] {
                QTcpSocket s;
                s.connectToHost(QHostAddress::LocalHost, port);
                return s.waitForConnected(200);
            },
            std::chrono::seconds(5)));
    };
    QProcess open, auth;
    start(openPort, false, open);
    start(authPort, true, auth);

    settings.proxy_name = "127.0.0.1";
    settings.proxy_port = QString::number(openPort);
    EXPECT_TRUE(check.ProbeProxyPort(target.port(), "127.0.0.1"));
    // HttpStatusCode holds the status of the proxy's last answer.
    EXPECT_EQ(check.HttpStatusCode(), 200);

    settings.proxy_port = QString::number(authPort);
    proxyUser.clear();
    proxyPassword.clear();
    EXPECT_FALSE(check.ProbeProxyPort(target.port(), "127.0.0.1"));
    // With empty credentials, the authenticating proxy answers 407.
    EXPECT_EQ(check.HttpStatusCode(), 407);
    proxyUser = "labuser";
    proxyPassword = "wrong";
    EXPECT_FALSE(check.ProbeProxyPort(target.port(), "127.0.0.1"));
    // With a wrong password, only some refusing status of 400 or above is required.
    EXPECT_GE(check.HttpStatusCode(), 400) << "refused credentials";
    proxyPassword = "labpass";
    EXPECT_TRUE(check.ProbeProxyPort(target.port(), "127.0.0.1"));
    EXPECT_EQ(check.HttpStatusCode(), 200);

    // A port the proxy may not connect to is refused by the proxy.
    EXPECT_FALSE(check.ProbeProxyPort(freePort(), "127.0.0.1"));
    // A freePort() port is not the configured ConnectPort, so the proxy refuses the CONNECT with
    // 403.
    EXPECT_EQ(check.HttpStatusCode(), 403);

    // Both proxies are asked to stop, and each is given up to 3 s to exit.
    open.terminate();
    auth.terminate();
    open.waitForFinished(3000);
    auth.waitForFinished(3000);
}

TEST(ReachabilitySystem, OverrideSystemProxyDetectionPatchesTheBytes)
{
    test::ScopedRoot root;
    RegistryKey key(Hive::CurrentUser);
    const QString path = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    ASSERT_TRUE(key.openKey(path, true));
    ASSERT_TRUE(
        key.writeBinary("DefaultConnectionSettings", QByteArray::fromHex("4600000002000000090000ff")));
    ASSERT_TRUE(key.writeBinary("SavedLegacySettings", QByteArray::fromHex("46000000010000000b")));
    key.closeKey();
    const tGlobal settings;
    TReachability check(settings);
    // The call rewrites both values in place, and the expected hex is compared byte for byte.
    EXPECT_TRUE(check.OverrideSystemProxyDetection());
    ASSERT_TRUE(key.openKeyReadOnly(path));
    EXPECT_EQ(key.readBinary("DefaultConnectionSettings").toHex(), "4600000003000000010000ff");
    EXPECT_EQ(key.readBinary("SavedLegacySettings").toHex(), "460000000400000003");

    // Short values stay as they are.
    ASSERT_TRUE(key.openKey(path, false));
    // A two-byte value is left as it is, while the call still returns true.
    ASSERT_TRUE(key.writeBinary("DefaultConnectionSettings", QByteArray::fromHex("0102")));
    EXPECT_TRUE(check.OverrideSystemProxyDetection());
    EXPECT_EQ(key.readBinary("DefaultConnectionSettings").toHex(), "0102");
    key.closeKey();

    // Without the key at all, the check creates it.
    ASSERT_TRUE(key.deleteKey(path));
    ASSERT_FALSE(key.keyExists(path));
    EXPECT_TRUE(check.OverrideSystemProxyDetection());
    EXPECT_TRUE(key.keyExists(path));
}

} // namespace
