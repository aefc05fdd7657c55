// The lab end to end without the service: a real OpenVPN client in the lab's client namespace, driven
// through its management console the way the service link drives it, against the lab's real servers.
#include "tests/support/labsupport.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <QNetworkInterface>
#include <QProcess>
#include <QStandardPaths>

using namespace std::chrono_literals;
using namespace quarvo::test;

namespace {

// An OpenVPN client started with the lab's client configuration, as the service would start it.
class OvpnClient
{
public:
    explicit OvpnClient(QString config) : m_config(std::move(config)) {}
    ~OvpnClient() { stop(); }

    bool start(int port, const QStringList &extra = {})
    {
        QStringList args{QStringLiteral("--config"), m_config,
                         QStringLiteral("--remote"), QString::fromLatin1(LabInstance::serverAddress),
                         QStringLiteral("--port"),   QString::number(port),
                         QStringLiteral("--proto"),  QStringLiteral("tcp-client")};
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(
            QStandardPaths::findExecutable(QStringLiteral("openvpn"),
                                           {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}),
            args + extra);
        if (!m_process.waitForStarted(5000))
            return false;
        // The console opens a moment after the start; bounded retries.
        return waitFor([this] { return console.connectTo(QStringLiteral("127.0.0.1"), 3334, 500ms); }, 10s);
    }

    // Hold release and the account, as the service link answers the console.
    void answerAuth(const QString &user, const QString &password)
    {
        ASSERT_FALSE(console.waitForLine(QStringLiteral(">HOLD:Waiting for hold release"), 10s).isEmpty());
        console.send("state on");
        console.send("hold release");
        ASSERT_FALSE(
            console.waitForLine(QStringLiteral(">PASSWORD:Need 'Auth' username/password"), 10s).isEmpty());
        console.send("username \"Auth\" \"" + user.toUtf8() + "\"");
        console.send("password \"Auth\" \"" + password.toUtf8() + "\"");
    }

    bool waitFinished(std::chrono::milliseconds deadline)
    {
        return waitFor([this] { return m_process.state() == QProcess::NotRunning; }, deadline);
    }

    void stop()
    {
        console.close();
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!waitFinished(5s)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    QString output() { return QString::fromLocal8Bit(m_process.readAll()); }

    LineClient console;

private:
    QProcess m_process;
    QString m_config;
};

bool tunDeviceExists()
{
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        if (i.name().startsWith(QStringLiteral("tun")))
            return true;
    }
    return false;
}

bool runIp(const QStringList &args)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), args);
    return ip.waitForFinished(5000) && ip.exitCode() == 0;
}

class LabTunnel : public LabTest
{
protected:
    static void SetUpTestSuite() { SetUpLab(QStringLiteral("t")); }
};

TEST_F(LabTunnel, TunnelPortalAndMachineRoute)
{
    OvpnClient vpn(lab().clientConfig());
    ASSERT_TRUE(vpn.start(1194)) << qPrintable(vpn.output());
    vpn.answerAuth(QStringLiteral("tech1"), QStringLiteral("Lab-Pass-1"));
    const QString connected = vpn.console.waitForLine(QStringLiteral(",CONNECTED,"), 20s);
    ASSERT_TRUE(connected.contains(QStringLiteral(",CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194")))
        << qPrintable(vpn.console.lines().join(QLatin1Char('\n')));

    // The portal inside the tunnel, with the answer scripted for the account.
    const HttpResult info =
        httpGet(QStringLiteral("10.0.1.1"), 80, QStringLiteral("/portal/getinfo.php?user=tech1"));
    ASSERT_TRUE(info.ok) << qPrintable(info.error);
    EXPECT_EQ(info.status, 200);
    EXPECT_TRUE(info.contentType.startsWith(QStringLiteral("text/")));
    EXPECT_EQ(info.body, "1:1,192.168.60.10,\"Lab machine A\",255.255.255.0,192.168.50.0,10.0.1.1\n");
    const HttpResult set =
        httpGet(QStringLiteral("10.0.1.1"), 80,
                QStringLiteral("/portal/setinfo.php?user=tech1&version=V1.0&os=Linux%20Debian"));
    EXPECT_EQ(set.body, "1:OK\n");
    EXPECT_TRUE(readFile(lab().portalRequestLog())
                    .contains("10.0.1.2 GET /portal/setinfo.php?user=tech1&version=V1.0&os=Linux%20Debian"));

    // The machine network needs its route through the tunnel.
    EXPECT_FALSE(httpGet(QStringLiteral("192.168.50.10"), 80, QStringLiteral("/"), 2s).ok);
    ASSERT_TRUE(runIp({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("192.168.50.0/24"),
                       QStringLiteral("via"), QStringLiteral("10.0.1.1")}));
    const HttpResult machine = httpGet(QStringLiteral("192.168.50.10"), 80, QStringLiteral("/"));
    ASSERT_TRUE(machine.ok) << qPrintable(machine.error);
    EXPECT_EQ(machine.body, "lab host 192.168.50.10\n");

    // A graceful end takes the tunnel device and its routes with it.
    vpn.console.send("signal SIGTERM");
    EXPECT_TRUE(vpn.waitFinished(10s));
    EXPECT_FALSE(tunDeviceExists());
    EXPECT_FALSE(
        httpGet(QStringLiteral("10.0.1.1"), 80, QStringLiteral("/portal/getinfo.php?user=tech1"), 2s).ok);
}

// Every server port gives a tunnel; the others push the route to the portal's network. An account with
// a blank and an at sign passes the server's check unchanged.
TEST_F(LabTunnel, OtherPortsReachThePortalThroughThePushedRoute)
{
    struct Case
    {
        int port;
        const char *user;
        const char *password;
        const char *address;
        const char *answer;
    };
    for (const Case &c :
         {Case{443, "tech2", "Lab-Pass-2", "10.0.2.2", "-3:\n"},
          Case{80, "eng@lab.example", "Lab Pass 3", "10.0.3.2", "2:255.255.255.0,192.168.60.0,10.0.1.1\n"}}) {
        SCOPED_TRACE(c.port);
        OvpnClient vpn(lab().clientConfig());
        ASSERT_TRUE(vpn.start(c.port));
        vpn.answerAuth(QString::fromUtf8(c.user), QString::fromUtf8(c.password));
        const QString connected = vpn.console.waitForLine(QStringLiteral(",CONNECTED,"), 20s);
        EXPECT_TRUE(
            connected.contains(QStringLiteral(",CONNECTED,SUCCESS,%1,").arg(QLatin1String(c.address))))
            << qPrintable(vpn.console.lines().join(QLatin1Char('\n')));
        const HttpResult info =
            httpGet(QStringLiteral("10.0.1.1"), 80,
                    QStringLiteral("/portal/getinfo.php?user=") + QString::fromUtf8(c.user));
        EXPECT_EQ(info.body, c.answer) << qPrintable(info.error);
        vpn.console.send("signal SIGTERM");
        EXPECT_TRUE(vpn.waitFinished(10s));
    }
}

// One server stopped: its port refuses, the others still answer, and it comes back.
TEST_F(LabTunnel, SingleServerStopsAndStarts)
{
    const QString server = QString::fromLatin1(LabInstance::serverAddress);
    ASSERT_TRUE(tcpConnects(server, 443));
    ASSERT_TRUE(lab().stopServer(443)) << qPrintable(lab().error());
    EXPECT_FALSE(tcpConnects(server, 443));
    EXPECT_TRUE(tcpConnects(server, 1194));
    EXPECT_TRUE(tcpConnects(server, 80));
    ASSERT_TRUE(lab().startServer(443)) << qPrintable(lab().error());
    EXPECT_TRUE(tcpConnects(server, 443));
}

TEST_F(LabTunnel, ProxiesTunnelOnlyToTheOpenVpnPorts)
{
    const QString user = QString::fromLatin1(LabInstance::proxyUser);
    const QString pass = QString::fromLatin1(LabInstance::proxyPassword);
    EXPECT_EQ(proxyConnectStatus(LabInstance::ProxyOpenPort, QStringLiteral("198.18.0.1:1194")), 200);
    EXPECT_EQ(proxyConnectStatus(LabInstance::ProxyOpenPort, QStringLiteral("198.18.0.1:22")), 403);
    EXPECT_EQ(proxyConnectStatus(LabInstance::ProxyAuthPort, QStringLiteral("198.18.0.1:443")), 407);
    // tinyproxy answers wrong credentials with 401, missing ones with 407.
    EXPECT_EQ(proxyConnectStatus(LabInstance::ProxyAuthPort, QStringLiteral("198.18.0.1:443"), user,
                                 QStringLiteral("wrong")),
              401);
    EXPECT_EQ(proxyConnectStatus(LabInstance::ProxyAuthPort, QStringLiteral("198.18.0.1:80"), user, pass),
              200);
}

// OpenVPN through the authenticating proxy asks for the proxy's account on the console as well.
TEST_F(LabTunnel, TunnelThroughTheAuthenticatingProxy)
{
    OvpnClient vpn(lab().clientConfig());
    ASSERT_TRUE(vpn.start(443, {QStringLiteral("--http-proxy"), QStringLiteral("127.0.0.1"),
                                QString::number(LabInstance::ProxyAuthPort), QStringLiteral("auto")}));
    ASSERT_FALSE(vpn.console.waitForLine(QStringLiteral(">HOLD:"), 10s).isEmpty());
    vpn.console.send("state on");
    vpn.console.send("hold release");
    // Both queries come, in an order that is OpenVPN's business: answer each as it arrives.
    QStringList asked;
    for (int i = 0; i < 2; ++i) {
        const QString need = vpn.console.waitForLine(QStringLiteral(">PASSWORD:Need '"), 15s);
        ASSERT_FALSE(need.isEmpty()) << qPrintable(vpn.console.lines().join(QLatin1Char('\n')));
        if (need.contains(QStringLiteral("'HTTP Proxy'"))) {
            asked << QStringLiteral("proxy");
            vpn.console.send("username \"HTTP Proxy\" \"" + QByteArray(LabInstance::proxyUser) + "\"");
            vpn.console.send("password \"HTTP Proxy\" \"" + QByteArray(LabInstance::proxyPassword) + "\"");
        } else {
            asked << QStringLiteral("auth");
            vpn.console.send("username \"Auth\" \"tech1\"");
            vpn.console.send("password \"Auth\" \"Lab-Pass-1\"");
        }
    }
    asked.sort();
    EXPECT_EQ(asked, (QStringList{QStringLiteral("auth"), QStringLiteral("proxy")}));
    EXPECT_FALSE(vpn.console.waitForLine(QStringLiteral(",CONNECTED,SUCCESS,10.0.2."), 20s).isEmpty())
        << qPrintable(vpn.console.lines().join(QLatin1Char('\n')));
    vpn.console.send("signal SIGTERM");
    EXPECT_TRUE(vpn.waitFinished(10s));
}

} // namespace
