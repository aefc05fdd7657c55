// The machine routes end to end in the network-namespace lab: the real Quarvoserv in the lab's client
// namespace runs the route lines, the tunnel is real, the portal stand-in at 10.0.1.1 answers as the test
// scripts it, and the machine 192.168.50.10 behind the server answers on port 80.
#include "client/connection/machineroutes.h"
#include "client/connection/ovpnconnector.h"
#include "client/connection/portalinfo.h"
#include "tests/support/fakeroles.h"
#include "tests/support/labclient.h"
#include "tests/support/testsupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;
using namespace std::chrono_literals;

namespace {

const char *const Machine = "192.168.50.10";

class RoutesLab : public LabTest
{
protected:
    static void SetUpTestSuite() { SetUpLab("r", {binDir() + "/Quarvoserv"}); }

    void SetUp() override
    {
        LabTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        useLabServer(settings);
        settings.ServerVersion = "1";
        settings.ErrorCountConnqvo = 3;
        settings.ManufacturerSupport = "support@example.com";
        settings.PortalPath = "/portal";
        connection.CurrentUser = "tech1";

        QString why;
        ASSERT_TRUE(service.start(lab(), &why)) << why.toStdString();
        link = std::make_unique<TForm_ovpn_connector>(settings, &linkState);
        ASSERT_TRUE(link->ConnectService());
        portal = std::make_unique<TPortalInfo>(settings);
        portal->setServerBase(QUrl(QStringLiteral("http://%1").arg(LabInstance::portalAddress)));
        portal->setTimeoutMs(5000);
        routes = std::make_unique<TMachineRoutes>(state, connection, linkState, settings,
                                                  TMachineRoutes::Parts{*portal, *link, vcom, messages});
    }

    void TearDown() override
    {
        if (link)
            link->SendStop();
        routes.reset();
        link.reset();
        service.stop();
        LabTest::TearDown();
    }

    // The portal's answers for tech1 (the rest of the lab's accounts answer -2).
    void script(const QString &getinfo)
    {
        ASSERT_TRUE(writeFile(
            lab().portalAnswers(),
            ("[DEFAULT]\ngetinfo = -2:\ngetinfo_device = -2:\nsetinfo = -2:\n\n[tech1]\ngetinfo = " +
             getinfo +
             "\ngetinfo_device = 1:192.168.50.10,LAB-0001,\"Lab router A\",router,0,0,0,0,1,0\n"
             "setinfo = 1:OK\n")
                .toUtf8()));
    }

    static QStringList routeTable()
    {
        QProcess ip;
        ip.start("ip", {"-4", "route", "show"});
        ip.waitForFinished(10000);
        return QString::fromLocal8Bit(ip.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }

    std::string trace() const { return (link ? link->Memo1().join('\n') : QString()).toStdString(); }

    QStringList calls;
    FakeVcomPorts vcom{calls};
    FakeMessages messages{calls};
    tGlobal settings;
    RoutesState state;
    ConnectionState connection;
    ServiceLinkState linkState;
    LabService service;
    std::unique_ptr<TForm_ovpn_connector> link;
    std::unique_ptr<TPortalInfo> portal;
    std::unique_ptr<TMachineRoutes> routes;
};

TEST_F(RoutesLab, RoutesFollowThePortalsAnswers)
{
    EXPECT_FALSE(tcpConnects(Machine, 80, 1s)) << "no way to the machine before its routes";
    ASSERT_EQ(link->StartTunnel("tech1", "Lab-Pass-1", "", ""), TunnelResult::Up) << trace();
    const QStringList before = routeTable();

    // Code 1: both routes through the tunnel, the machine answers, the router's ports are connected.
    script("1:1,192.168.60.10,\"Lab machine A\",255.255.255.0,192.168.50.0,10.0.1.1");
    EXPECT_EQ(routes->UpdateMachineRoutes(), 0) << calls.join('\n').toStdString() << trace();
    EXPECT_TRUE(state.MachineRoutesAdded);
    EXPECT_EQ(calls, QStringList({"ConnectVcomPorts: 192.168.50.10,1"}));
    QStringList table = routeTable();
    EXPECT_TRUE(table.filter(QRegularExpression("^192\\.168\\.50\\.0/24 via 10\\.0\\.1\\.1 dev ")).size() ==
                1)
        << table.join('\n').toStdString();
    EXPECT_TRUE(table.filter(QRegularExpression("^192\\.168\\.60\\.10 via 10\\.0\\.1\\.1 dev ")).size() == 1)
        << table.join('\n').toStdString();
    const HttpResult page = httpGet(Machine, 80, "/");
    EXPECT_TRUE(page.ok) << qPrintable(page.error);
    EXPECT_EQ(page.body, "lab host 192.168.50.10\n");

    // Code 2: the network route goes through another gateway of the tunnel; the machine still answers.
    script("2:255.255.255.0,192.168.50.0,10.0.1.99");
    EXPECT_EQ(routes->UpdateMachineRoutes(), 0) << calls.join('\n').toStdString() << trace();
    EXPECT_TRUE(state.RoutesReplaced);
    table = routeTable();
    EXPECT_EQ(table.filter(QRegularExpression("^192\\.168\\.50\\.0/24 via 10\\.0\\.1\\.99 dev ")).size(), 1)
        << table.join('\n').toStdString();
    EXPECT_TRUE(tcpConnects(Machine, 80, 3s));

    // Code -3: ports released, routes gone, the machine out of reach, the table as before.
    calls.clear();
    script("-3:");
    EXPECT_EQ(routes->UpdateMachineRoutes(), 0) << calls.join('\n').toStdString() << trace();
    EXPECT_EQ(calls, QStringList({"DisconnectVcomPorts"}));
    EXPECT_FALSE(state.MachineRoutesAdded);
    EXPECT_FALSE(tcpConnects(Machine, 80, 1s));
    EXPECT_EQ(routeTable(), before);

    // Chosen again, then the machine routes deleted as at a disconnect: the table as before.
    calls.clear();
    script("1:1,192.168.60.10,\"Lab machine A\",255.255.255.0,192.168.50.0,10.0.1.1");
    EXPECT_EQ(routes->UpdateMachineRoutes(), 0) << calls.join('\n').toStdString();
    EXPECT_TRUE(tcpConnects(Machine, 80, 3s));
    routes->DeleteMachineRoutes();
    EXPECT_TRUE(calls.filter("ShowError").isEmpty()) << calls.join('\n').toStdString();
    EXPECT_EQ(routeTable(), before);
}

TEST_F(RoutesLab, RefusedRoutesAndTheServicesFailure)
{
    ASSERT_EQ(link->StartTunnel("tech1", "Lab-Pass-1", "", ""), TunnelResult::Up) << trace();
    const QStringList before = routeTable();

    // Over the network the VPN server is reached through: the guard refuses, nothing is sent.
    script("1:1,192.168.60.10,x,255.255.0.0,198.18.0.0,10.0.1.1");
    EXPECT_EQ(routes->UpdateMachineRoutes(), 1);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_TRUE(
        calls[0].startsWith("ShowError: The route to the machine network 198.18.0.0 (mask 255.255.0.0) "
                            "was not added"))
        << calls[0].toStdString();
    EXPECT_FALSE(link->Memo1().join('\n').contains("SND: route add"));
    EXPECT_EQ(routeTable(), before);

    // A gateway the tunnel does not reach: the service's failure is shown and no second line goes out.
    calls.clear();
    script("1:1,192.168.60.10,x,255.255.255.0,192.168.50.0,10.9.9.9");
    EXPECT_EQ(routes->UpdateMachineRoutes(), 1);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_TRUE(
        calls[0].startsWith("ShowError: The networkroute to the machine network could not be added.\r\n"
                            "Please send the following errorcode to support@example.com. Error="))
        << calls[0].toStdString();
    EXPECT_TRUE(calls[0].contains("gateway")) << "the route program's own text: " << calls[0].toStdString();
    EXPECT_EQ(link->Memo1().filter("SND: route add").size(), 1) << trace();
    EXPECT_FALSE(state.MachineRoutesAdded);
    EXPECT_EQ(routeTable(), before);
}

// A machine network that overlaps this computer's own network (the lab client's 198.18.0.0/24, without
// the server's address): refused with the setting named, added once the user switched the check off; the
// VPN server's own address stays refused.
TEST_F(RoutesLab, LocalOverlapNamesItsSettingAndPassesWithIt)
{
    ASSERT_EQ(link->StartTunnel("tech1", "Lab-Pass-1", "", ""), TunnelResult::Up) << trace();
    const QStringList before = routeTable();
    script("1:1,192.168.60.10,x,255.255.255.128,198.18.0.128,10.0.1.1");
    EXPECT_EQ(routes->UpdateMachineRoutes(), 1);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_TRUE(calls[0].contains("it overlaps the local network 198.18.0.0/24 of the interface lab-srv"))
        << calls[0].toStdString();
    EXPECT_TRUE(calls[0].contains("switch on \"" + RouteCheckCaption +
                                  "\" on the Options tab of the settings (setting dont_routecheck)"))
        << calls[0].toStdString();
    EXPECT_EQ(routeTable(), before);

    calls.clear();
    settings.dont_routecheck = true;
    EXPECT_EQ(routes->UpdateMachineRoutes(), 0) << calls.join('\n').toStdString() << trace();
    EXPECT_TRUE(state.MachineRoutesAdded);
    const QStringList table = routeTable();
    EXPECT_EQ(table.filter(QRegularExpression("^198\\.18\\.0\\.128/25 via 10\\.0\\.1\\.1 dev ")).size(), 1)
        << table.join('\n').toStdString();
    EXPECT_TRUE(tcpConnects(LabInstance::portalAddress, 80, 3s)) << "the tunnel still carries";
    routes->DeleteMachineRoutes();
    EXPECT_EQ(routeTable(), before);

    calls.clear();
    script("1:1,192.168.60.10,x,255.255.255.255,198.18.0.1,10.0.1.1");
    EXPECT_EQ(routes->UpdateMachineRoutes(), 1);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_TRUE(calls[0].contains("it contains the address 198.18.0.1 of the VPN server"))
        << calls[0].toStdString();
    EXPECT_FALSE(calls[0].contains("dont_routecheck"));
    EXPECT_EQ(routeTable(), before);
}

} // namespace
