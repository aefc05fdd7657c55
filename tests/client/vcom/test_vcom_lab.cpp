// The virtual ports through the tunnel in the network-namespace lab: the real Quarvoserv brings the tunnel
// up, a route leads to the machine network, and the portal's device answer names the router stand-in in
// the machine namespace (serial servers 7001/7002, claim service 25400/25401).
#include "client/connection/ovpnconnector.h"
#include "client/core/settings.h"
#include "client/vcom/vcombridge.h"
#include "platform/vcomlinks.h"
#include "tests/client/vcom/vcomtestkit.h"
#include "tests/support/labclient.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;

namespace {

class VcomLab : public LabTest
{
protected:
    static void SetUpTestSuite() { SetUpLab("v", {binDir() + "/Quarvoserv"}); }

    void SetUp() override
    {
        LabTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        useLabServer(linkSettings);
        qputenv("QUARVO_VCOM_FOLDER", QFile::encodeName(ports.path()));
    }

    void TearDown() override
    {
        bridge.reset();
        if (link)
            link->SendStop();
        service.stop();
        qunsetenv("QUARVO_VCOM_FOLDER");
        LabTest::TearDown();
    }

    // The service in the client namespace, the tunnel for tech1 and the route to the machine network.
    void tunnelUp()
    {
        QString why;
        ASSERT_TRUE(service.start(lab(), &why)) << why.toStdString();
        link = std::make_unique<TForm_ovpn_connector>(linkSettings);
        ASSERT_TRUE(link->ConnectService());
        ASSERT_EQ(link->StartTunnel("tech1", "Lab-Pass-1", "", ""), TunnelResult::Up)
            << link->Memo1().join('\n').toStdString();
        link->SendRouteCommand("route add 192.168.50.0 mask 255.255.255.0 10.0.1.1");
        ASSERT_TRUE(waitFor([] { return tcpConnects("192.168.50.10", 7001, 300ms); }, 10s));
    }

    // The portal's device answer: the router's address (field 0) and the virtual-COM flag (field 8).
    std::pair<QString, QString> deviceAnswer()
    {
        const HttpResult r =
            httpGet(LabInstance::portalAddress, 80, "/portal/getinfo.php?user=tech1&info=device");
        EXPECT_TRUE(r.ok) << r.error.toStdString();
        const QStringList fields = QString::fromUtf8(r.body).trimmed().section(':', 1).split(',');
        EXPECT_GE(fields.size(), 9) << r.body.constData();
        return {fields.value(0), fields.value(8)};
    }

    QByteArray routerLog() const { return readFile(lab().runFolder() + "/logs/router-requests.log"); }

    tGlobal linkSettings;
    QTemporaryDir ports;
    LabService service;
    std::unique_ptr<TForm_ovpn_connector> link;
    std::unique_ptr<TVcomPorts> bridge;
};

TEST_F(VcomLab, DeviceAnswerConnectsBothChannelsThroughTheTunnel)
{
    tunnelUp();
    if (HasFatalFailure())
        return;
    tGlobal settings = vcomSettings();
    settings.VCOM1_name = "COM61";
    settings.VCOM2_name = "COM62";
    QStringList errors;
    TVcomPorts::Questions hooks;
    hooks.portExists = [](int n) { return VirtualPortExists(n); };
    TVcomPorts::Timing timing; // the fixed claim ports of the router
    timing.recreatePauseMs = 0;
    timing.createSettleMs = 0;
    bridge = std::make_unique<TVcomPorts>(settings, hooks, timing);
    QObject::connect(bridge.get(), &TVcomPorts::errorMessage, [&](const QString &text) { errors << text; });
    bridge->CreateVcomPorts();

    const auto [address, flag] = deviceAnswer();
    EXPECT_EQ(address, "192.168.50.10");
    EXPECT_EQ(flag, "1");
    bridge->ConnectVcomPorts(address, flag);
    ASSERT_TRUE(waitFor([&] { return bridge->VcomLinkConnected(1) && bridge->VcomLinkConnected(2); }, 10s))
        << bridge->DebugList(1).Texts().join('\n').toStdString();
    const QByteArray log = routerLog();
    EXPECT_TRUE(log.contains("10.0.1.2 UDP 25400 C 01")) << log.constData();
    EXPECT_TRUE(log.contains("10.0.1.2 UDP 25401 C 01"));
    EXPECT_TRUE(log.contains("10.0.1.2 TCP 7001 connect"));

    // An application on VCOM1 talks to the echo device behind the router.
    const int app =
        ::open(QFile::encodeName(VirtualPortPath("COM61")).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(app, 0);
    ASSERT_TRUE(waitFor([&] { return bridge->Channel(1).Port().PortOpen(); }, 5s));
    const QByteArray ping = "ping through the tunnel\r\n";
    ASSERT_EQ(::write(app, ping.constData(), size_t(ping.size())), ping.size());
    QByteArray back;
    EXPECT_TRUE(waitFor(
        [&] {
            char buffer[256];
            const ssize_t n = ::read(app, buffer, sizeof buffer);
            if (n > 0)
                back.append(buffer, n);
            return back.size() >= ping.size();
        },
        10s));
    EXPECT_EQ(back, ping);
    ::close(app);

    // Logout: the links close and the router sees both interfaces released.
    bridge->DisconnectVcomPorts();
    EXPECT_TRUE(waitFor(
        [&] {
            const QByteArray l = routerLog();
            return l.contains("10.0.1.2 UDP 25400 C 00") && l.contains("10.0.1.2 UDP 25401 C 00");
        },
        10s))
        << routerLog().constData();
    EXPECT_FALSE(bridge->VcomLinkConnected(1));

    // The machine offers no virtual COM: nothing is claimed or connected.
    QByteArray answers = readFile(lab().portalAnswers());
    const QByteArray offered = "\"Lab router A\",router,0,0,0,0,1,0";
    ASSERT_TRUE(answers.contains(offered)) << answers.constData();
    answers.replace(offered, "\"Lab router A\",router,0,0,0,0,0,0");
    ASSERT_TRUE(writeFile(lab().portalAnswers(), answers));
    const auto [address0, flag0] = deviceAnswer();
    EXPECT_EQ(flag0, "0");
    const qsizetype linesBefore = routerLog().count('\n');
    bridge->ConnectVcomPorts(address0, flag0);
    waitFor([&] { return routerLog().count('\n') > linesBefore; }, 1s);
    EXPECT_EQ(routerLog().count('\n'), linesBefore);
    EXPECT_FALSE(bridge->VcomLinkConnected(1));
    EXPECT_FALSE(bridge->VcomLinkConnected(2));
    EXPECT_TRUE(errors.isEmpty()) << errors.join('|').toStdString();
}

} // namespace
