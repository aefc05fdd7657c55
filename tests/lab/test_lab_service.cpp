// The real Quarvoserv in the lab's client namespace, driven over its command port the way the client's
// service link drives it: start, hold release and account through relayed management lines, the portal
// inside the tunnel, a machine route through the service, wrong password, stop.
#include "tests/support/labsupport.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>

using namespace std::chrono_literals;
using namespace quarvo::test;

namespace {

QString servicePath()
{
    return binDir() + QStringLiteral("/Quarvoserv");
}

bool tunDeviceExists()
{
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        if (i.name().startsWith(QStringLiteral("tun")))
            return true;
    }
    return false;
}

// True while an openvpn process runs inside the namespace.
bool openvpnRunsIn(const QString &ns)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("pids"), ns});
    if (!ip.waitForFinished(5000))
        return true;
    for (const QByteArray &pid : ip.readAllStandardOutput().split('\n')) {
        if (!pid.trimmed().isEmpty() &&
            readFile(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed()))).trimmed() ==
                "openvpn")
            return true;
    }
    return false;
}

class ServiceInLab : public LabTest
{
protected:
    static void SetUpTestSuite() { SetUpLab(QStringLiteral("s"), {servicePath()}); }

    void SetUp() override
    {
        LabTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;

        // The service in the client namespace (this thread is there now, so its child is too), with the
        // lab's machine store telling it where openvpn and the configuration folder are.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUARVO_ROOT"), lab().quarvoRoot());
        m_service.setProcessEnvironment(env);
        m_service.setProcessChannelMode(QProcess::MergedChannels);
        m_service.start(servicePath(), {});
        ASSERT_TRUE(m_service.waitForStarted(5000));
        ASSERT_TRUE(
            waitFor([this] { return m_cmd.connectTo(QStringLiteral("127.0.0.1"), 7800, 300ms); }, 10s))
            << "command port 7800 never opened: " << m_service.readAll().constData();
        ASSERT_FALSE(m_cmd.waitForLine(QStringLiteral("Welcome to Quarvo server"), 5s).isEmpty());
    }

    void TearDown() override
    {
        m_cmd.close();
        if (m_service.state() != QProcess::NotRunning) {
            m_service.terminate();
            if (!waitFor([this] { return m_service.state() == QProcess::NotRunning; }, 10s)) {
                m_service.kill();
                m_service.waitForFinished(5000);
            }
        }
        LabTest::TearDown();
    }

    // "start" as the service link sends it, then hold release and the account through "ovpn" commands.
    void startAndLogin(const QByteArray &user, const QByteArray &password)
    {
        m_cmd.send("start quarvo.ovpn,198.18.0.1,1194,TCP,none,443,,0,adaptive");
        const QString reply = m_cmd.waitForLine(QStringLiteral("OK"), 15s);
        ASSERT_EQ(reply, QStringLiteral("OK")) << qPrintable(m_cmd.lines().join(QLatin1Char('\n')));
        ASSERT_FALSE(
            m_cmd.waitForLine(QStringLiteral("MANAGEMENT >HOLD:Waiting for hold release"), 10s).isEmpty())
            << qPrintable(m_cmd.lines().join(QLatin1Char('\n')));
        m_cmd.send("ovpn state on");
        m_cmd.send("ovpn hold release");
        ASSERT_FALSE(
            m_cmd.waitForLine(QStringLiteral("MANAGEMENT >PASSWORD:Need 'Auth' username/password"), 10s)
                .isEmpty())
            << qPrintable(m_cmd.lines().join(QLatin1Char('\n')));
        m_cmd.send("ovpn username \"Auth\" \"" + user + "\"");
        m_cmd.send("ovpn password \"Auth\" \"" + password + "\"");
    }

    QProcess m_service;
    LineClient m_cmd;
};

TEST_F(ServiceInLab, TunnelPortalRouteAndStop)
{
    QElapsedTimer clock;
    clock.start();
    startAndLogin("tech1", "Lab-Pass-1");
    const QString connected = m_cmd.waitForLine(QStringLiteral(",CONNECTED,"), 30s);
    ASSERT_TRUE(connected.startsWith(QStringLiteral("MANAGEMENT >STATE:")))
        << qPrintable(m_cmd.lines().join(QLatin1Char('\n')));
    ASSERT_TRUE(connected.contains(QStringLiteral(",CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194")))
        << qPrintable(connected);
    std::cout << "tunnel up through the service " << clock.elapsed() << " ms after start\n";

    const HttpResult info =
        httpGet(QStringLiteral("10.0.1.1"), 80, QStringLiteral("/portal/getinfo.php?user=tech1"));
    ASSERT_TRUE(info.ok) << qPrintable(info.error);
    EXPECT_EQ(info.body, "1:1,192.168.60.10,\"Lab machine A\",255.255.255.0,192.168.50.0,10.0.1.1\n");

    // The machine network from the route answer, through the service's route command.
    EXPECT_FALSE(tcpConnects(QStringLiteral("192.168.50.10"), 80, 1s));
    m_cmd.send("route add 192.168.50.0 mask 255.255.255.0 10.0.1.1");
    const QString routed = m_cmd.waitForLine(QStringLiteral("OK, "), 10s);
    ASSERT_EQ(routed, QStringLiteral("OK, ")) << qPrintable(m_cmd.lines().join(QLatin1Char('\n')));
    const HttpResult machine = httpGet(QStringLiteral("192.168.50.10"), 80, QStringLiteral("/"));
    ASSERT_TRUE(machine.ok) << qPrintable(machine.error);
    EXPECT_EQ(machine.body, "lab host 192.168.50.10\n");

    // The same route again: the system refuses it, the service says so.
    m_cmd.send("route add 192.168.50.0 mask 255.255.255.0 10.0.1.1");
    EXPECT_FALSE(m_cmd.waitForLine(QStringLiteral("FAIL"), 10s).isEmpty());

    m_cmd.send("stop");
    EXPECT_EQ(m_cmd.waitForLine(QStringLiteral("OK"), 10s), QStringLiteral("OK"));
    EXPECT_TRUE(waitFor([] { return !tunDeviceExists(); }, 10s));
    EXPECT_FALSE(tcpConnects(QStringLiteral("192.168.50.10"), 80, 1s));
    m_cmd.send("ovpn state");
    EXPECT_FALSE(
        m_cmd.waitForLine(QStringLiteral("FAIL, not connected to openvpn management console"), 5s).isEmpty());
}

TEST_F(ServiceInLab, WrongPasswordGivesAuthFailure)
{
    startAndLogin("tech1", "not-the-password");
    EXPECT_FALSE(
        m_cmd.waitForLine(QStringLiteral("MANAGEMENT >PASSWORD:Verification Failed: 'Auth'"), 20s).isEmpty())
        << qPrintable(m_cmd.lines().join(QLatin1Char('\n')));
    EXPECT_FALSE(m_cmd.waitForLine(QStringLiteral(",EXITING,auth-failure"), 10s).isEmpty());
    EXPECT_FALSE(tunDeviceExists());
    // OpenVPN ends by itself; then stop finds nothing to terminate.
    ASSERT_TRUE(waitFor([] { return !openvpnRunsIn(lab().clientNs()); }, 10s));
    m_cmd.send("stop");
    EXPECT_EQ(m_cmd.waitForLine(QStringLiteral("FAIL"), 10s), QStringLiteral("FAIL"));
}

} // namespace
