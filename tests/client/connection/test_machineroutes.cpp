// The machine routes against recording fakes of the portal, the service link, the virtual ports and the
// messages: the answer splitter, each portal code with its route lines, flags and messages, the failure
// count, the service's refusals and the route guard's.
#include "client/connection/machineroutes.h"
#include "client/connection/routeanswer.h"
#include "shared/commavalues.h"
#include "tests/support/fakeroles.h"

#include <QHostAddress>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;

// gtest calls this to print QString values in failure messages. Carriage returns and line feeds
// are escaped, so an expected message ending in "\r\n" shows on one line. The copy is needed
// because replace works in place and s is const.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << QString(s).replace("\r", "\\r").replace("\n", "\\n").toStdString() << '"';
}

namespace {

// The route answer has six fields: a leading field, then host, label, mask, network and gateway. A
// trailing carriage return, as the portal sends it, is accepted.
TEST(AnswerFields, FieldCountsAndAddresses)
{
    const QString good = "1,192.168.60.10,\"Lab machine A\",255.255.255.0,192.168.50.0,10.0.1.1\r";
    const RouteAnswer r = ParseRouteAnswer(good);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.host, "192.168.60.10");
    EXPECT_EQ(r.label, "Lab machine A");
    EXPECT_EQ(r.mask, "255.255.255.0");
    EXPECT_EQ(r.network, "192.168.50.0");
    EXPECT_EQ(r.gateway, "10.0.1.1");
    // Five and seven fields; an unquoted label with a blank makes seven.
    EXPECT_FALSE(ParseRouteAnswer("1,192.168.60.10,255.255.255.0,192.168.50.0,10.0.1.1").valid);
    EXPECT_FALSE(ParseRouteAnswer("1,192.168.60.10,A,255.255.255.0,192.168.50.0,10.0.1.1,x").valid);
    EXPECT_FALSE(ParseRouteAnswer("1,192.168.60.10,Lab A,255.255.255.0,192.168.50.0,10.0.1.1").valid);
    // A field that is no dotted IPv4 address in each position that goes into a route.
    QStringList fields = SplitCommaValues(good);
    // SplitCommaValues drops the quotes around the label. They are put back before the fields are
    // joined again, because otherwise the blank in "Lab machine A" would make every rejoined line
    // invalid, whatever address is being tested.
    fields[2] = "\"" + fields[2] + "\"";
    // Positions 1, 3, 4 and 5 are host, mask, network and gateway. "10.0.1" has three octets and
    // "host.example" is a name, so both must fail in each of these positions.
    for (int position : {1, 3, 4, 5}) {
        QStringList bad = fields;
        bad[position] = "10.0.1";
        EXPECT_FALSE(ParseRouteAnswer(bad.join(',')).valid) << position;
        bad[position] = "host.example";
        EXPECT_FALSE(ParseRouteAnswer(bad.join(',')).valid) << position;
    }
    fields[0] = "not-an-address"; // read, not used
    EXPECT_TRUE(ParseRouteAnswer(fields.join(',')).valid);

    // The replacement answer has exactly three fields: mask, network and gateway. Two fields or
    // four fields fail.
    EXPECT_TRUE(ParseReplacementAnswer("255.255.255.0,192.168.60.0,10.0.1.1\r").valid);
    EXPECT_FALSE(ParseReplacementAnswer("255.255.255.0,192.168.60.0").valid);
    EXPECT_FALSE(ParseReplacementAnswer("255.255.255.0,192.168.60.0,10.0.1.1,x").valid);
    for (int position : {0, 1, 2}) {
        QStringList bad = {"255.255.255.0", "192.168.60.0", "10.0.1.1"};
        bad[position] = "256.1.1.1";
        EXPECT_FALSE(ParseReplacementAnswer(bad.join(',')).valid) << position;
    }

    // The device answer has ten fields. The address is field 0 and vcomFlag is field 8, which is
    // "1" here.
    const DeviceAnswer d = ParseDeviceAnswer("192.168.50.10,LAB-0001,\"Lab router A\",router,0,0,0,0,1,0\r");
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.address, "192.168.50.10");
    EXPECT_EQ(d.vcomFlag, "1");
    // Nine fields are refused even though the address in field 0 is valid.
    EXPECT_FALSE(ParseDeviceAnswer("192.168.50.10,a,b,c,d,e,f,g,1").valid); // nine fields
}

// Turns dotted text into a host-order 32-bit value through QHostAddress. Text that is not IPv4
// gives 0.
quint32 ip(const char *dotted)
{
    return QHostAddress(QString::fromLatin1(dotted)).toIPv4Address();
}

// A workstation on 192.168.1.0/24 (gateway .1) with the tunnel tun0 at 10.0.1.2/24.
WorkstationNetwork Workstation()
{
    WorkstationNetwork w;
    // Each entry is an interface, its address and its mask.
    w.addresses = {{"lo", ip("127.0.0.1"), ip("255.0.0.0")},
                   {"eth0", ip("192.168.1.5"), ip("255.255.255.0")},
                   {"tun0", ip("10.0.1.2"), ip("255.255.255.0")}};
    w.routes = {{"eth0", 0, 0, ip("192.168.1.1")},
                {"eth0", ip("192.168.1.0"), ip("255.255.255.0"), 0},
                {"tun0", ip("10.0.1.0"), ip("255.255.255.0"), 0}};
    return w;
}

// Every fake appends to the one calls list, so a test can compare the exact order of portal,
// service, port and message calls across all fakes as lines such as "GetInfo: tech1".
class MachineRoutes : public ::testing::Test
{
protected:
    MachineRoutes()
    {
        settings.ErrorCountConnqvo = 3;
        settings.ManufacturerSupport = "support@example.com";
        // With "1" the portal is asked at once; VersionTwoServerBeforeItsConnectAsksNothing shows
        // that "2" also needs V2Connected.
        settings.ServerVersion = "1";
        settings.vpnServerDNSIP = "198.18.0.1";
        connection.CurrentUser = "tech1";
        connection.VpnIp = "10.0.1.2";
        portal.getInfoAnswer = {1, "1,192.168.60.10,\"Lab machine A\",255.255.255.0,192.168.50.0,10.0.1.1\r"};
        portal.deviceInfoAnswer = {1, "192.168.50.10,LAB-0001,\"Lab router A\",router,0,0,0,0,1,0\r"};
        routes.setNetworkSource([] { return Workstation(); });
    }

    // Returns the calls made since the last take and empties the list, so each check sees only new
    // calls.
    QStringList takeCalls() { return std::exchange(calls, {}); }

    // Declared before the fakes because members are built in declaration order and each fake is
    // given a reference to this list.
    QStringList calls;
    test::FakePortalInfo portal{calls};
    test::FakeServiceLink link{calls};
    test::FakeVcomPorts vcom{calls};
    test::FakeMessages messages{calls};
    RoutesState state;
    ConnectionState connection;
    ServiceLinkState linkState;
    tGlobal settings;
    // Declared last, so it is built after every state record and fake it refers to, and destroyed
    // before them.
    TMachineRoutes routes{state, connection, linkState, settings, {portal, link, vcom, messages}};
};

const QString AddNet = "SendRouteCommand: route add 192.168.50.0 mask 255.255.255.0 10.0.1.1";
const QString AddHost = "SendRouteCommand: route add 192.168.60.10 mask 255.255.255.255 10.0.1.1";
// Every connection error message starts with this text, and it is compared character for
// character.
const QString Machine = "An error occured while connecting to the machine.\r\n";

TEST_F(MachineRoutes, EachCodeWithItsRouteLinesFlagsAndMessages)
{
    // Portal codes covered: 1 names a machine, 2 is a route replacement, -3 means no machine, 0 is
    // an error, -1 means the tunnel address differs and -2 means the user is unknown. Any other
    // code is ignored. For codes 1 and 2, an answer that fails parsing adds nothing and shows
    // nothing.
    const struct
    {
        const char *name;
        PortalAnswer answer;
        bool routesBefore, vcomBefore, replacedBefore;
        int result;
        QStringList calls;
        bool routesAfter, vcomAfter, replacedAfter;
    } cases[] = {
        {"machine selected",
         portal.getInfoAnswer,
         false,
         false,
         false,
         0,
         {"GetInfo: tech1", AddNet, AddHost, "GetDeviceInfo: tech1", "ConnectVcomPorts: 192.168.50.10,1"},
         true,
         true,
         false},
        {"again: nothing to add",
         portal.getInfoAnswer,
         true,
         true,
         false,
         0,
         {"GetInfo: tech1"},
         true,
         true,
         false},
        {"again, ports not active: only the ports",
         portal.getInfoAnswer,
         true,
         false,
         false,
         0,
         {"GetInfo: tech1", "GetDeviceInfo: tech1", "ConnectVcomPorts: 192.168.50.10,1"},
         true,
         true,
         false},
        {"five fields: no route",
         {1, "192.168.60.10,Lab,255.255.255.0,192.168.50.0,10.0.1.1\r"},
         false,
         true,
         false,
         0,
         {"GetInfo: tech1"},
         false,
         true,
         false},
        {"gateway no address: no route",
         {1, "1,192.168.60.10,Lab,255.255.255.0,192.168.50.0,gw.example\r"},
         false,
         true,
         false,
         0,
         {"GetInfo: tech1"},
         false,
         true,
         false},
        {"replacement",
         {2, "255.255.255.0,192.168.60.0,10.0.1.9\r"},
         false,
         false,
         false,
         0,
         {"GetInfo: tech1", "SendRouteCommand: route delete 192.168.60.0 mask 255.255.255.0",
          "SendRouteCommand: route add 192.168.60.0 mask 255.255.255.0 10.0.1.9"},
         false,
         false,
         true},
        {"replacement already done",
         {2, "255.255.255.0,192.168.60.0,10.0.1.9\r"},
         false,
         false,
         true,
         0,
         {"GetInfo: tech1"},
         false,
         false,
         true},
        {"replacement with two fields",
         {2, "255.255.255.0,192.168.60.0\r"},
         false,
         false,
         false,
         0,
         {"GetInfo: tech1"},
         false,
         false,
         false},
        {"no machine any more",
         {-3, "\r"},
         true,
         true,
         true,
         0,
         {"GetInfo: tech1", "DisconnectVcomPorts",
          "SendRouteCommand: route delete 192.168.50.0 mask 255.255.255.0 10.0.1.1",
          "SendRouteCommand: route delete 192.168.60.10 mask 255.255.255.255 10.0.1.1"},
         false,
         false,
         true},
        {"error",
         {0, "\r"},
         true,
         true,
         false,
         0,
         {"GetInfo: tech1", "ShowError: " + Machine},
         true,
         true,
         false},
        {"tunnel address differs",
         {-1, "\r"},
         false,
         false,
         false,
         -1,
         {"GetInfo: tech1",
          "ShowError: " + Machine +
              "The IP-address of your vpn connection is not equal to the stored VPN-IP-addres "
              "in your account."},
         false,
         false,
         false},
        {"user not found",
         {-2, "\r"},
         false,
         false,
         false,
         -2,
         {"GetInfo: tech1", "ShowError: " + Machine + "Your username is not found in that account."},
         false,
         false,
         false},
        {"other code", {7, "x\r"}, false, false, false, 0, {"GetInfo: tech1"}, false, false, false},
    };
    // The state record carries over from row to row, so each row sets every flag it depends on
    // before the call.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state.MachineRoutesAdded = c.routesBefore;
        // Stored add commands are set only when routes count as added. The -3 row builds its
        // delete lines as "route delete " plus each stored command, and does so after the ports
        // are disconnected.
        if (c.routesBefore) {
            state.RouteAddCommand1 = "192.168.50.0 mask 255.255.255.0 10.0.1.1";
            state.RouteAddCommand2 = "192.168.60.10 mask 255.255.255.255 10.0.1.1";
        }
        state.VcomActive = c.vcomBefore;
        state.RoutesReplaced = c.replacedBefore;
        // Starting at 2 shows that each handled code, the error codes included, resets the failure
        // count to 0, while the unknown code 7 leaves it at 2.
        state.InfoFailures = 2;
        portal.getInfoAnswer = c.answer;
        // Codes -1 and -2 are returned as they came. Every other row returns 0.
        EXPECT_EQ(routes.UpdateMachineRoutes(), c.result);
        EXPECT_EQ(takeCalls(), c.calls);
        EXPECT_EQ(state.MachineRoutesAdded, c.routesAfter);
        EXPECT_EQ(state.VcomActive, c.vcomAfter);
        EXPECT_EQ(state.RoutesReplaced, c.replacedAfter);
        EXPECT_EQ(state.InfoFailures, c.answer.code == 7 ? 2 : 0) << "other codes change nothing";
    }
}

// After a code-1 answer the state keeps host, label and both add commands, each being the part
// after "route add".
TEST_F(MachineRoutes, AddedRoutesAreDeletedExactly)
{
    EXPECT_EQ(routes.UpdateMachineRoutes(), 0);
    EXPECT_EQ(state.RouteHost, "192.168.60.10");
    EXPECT_EQ(state.RouteLabel, "Lab machine A");
    EXPECT_EQ(state.RouteAddCommand1, "192.168.50.0 mask 255.255.255.0 10.0.1.1");
    EXPECT_EQ(state.RouteAddCommand2, "192.168.60.10 mask 255.255.255.255 10.0.1.1");
    // A replacement of the machine's network route: deleting the machine's routes removes the new one.
    portal.getInfoAnswer = {2, "255.255.255.0,192.168.50.0,10.0.1.7\r"};
    EXPECT_EQ(routes.UpdateMachineRoutes(), 0);
    takeCalls();
    routes.DeleteMachineRoutes();
    EXPECT_EQ(takeCalls(),
              QStringList({"SendRouteCommand: route delete 192.168.50.0 mask 255.255.255.0 10.0.1.7",
                           "SendRouteCommand: route delete 192.168.60.10 mask 255.255.255.255 10.0.1.1"}));
    EXPECT_FALSE(state.MachineRoutesAdded);
    // MachineRoutesAdded is already false, so a second delete sends nothing.
    routes.DeleteMachineRoutes();
    EXPECT_TRUE(takeCalls().isEmpty());
}

TEST_F(MachineRoutes, FailedRequestsAreReportedTheFifthTimeInARow)
{
    portal.getInfoAnswer = {-255, ""};
    // The timer is found by its object name. Its interval is 2000 ms before setTiming changes it.
    EXPECT_EQ(routes.findChild<QTimer *>("TimerGetSetQRVInfo")->interval(), 2000) << "the product's interval";
    // Both intervals are 60 s so the timers do not fire on their own; the test drives each tick by
    // calling the slot.
    routes.setTiming({.routePollMs = 60000, .infoExchangeMs = 60000});
    routes.StartInfoExchange();
    // Ticks 1 to 4 only raise the count; no message appears and the exchange keeps running.
    for (int i = 1; i <= 4; ++i) {
        routes.TimerGetSetQRVInfoTimer();
        EXPECT_EQ(state.InfoFailures, i);
        EXPECT_TRUE(routes.InfoExchanging()) << "repeated while the requests fail unreported";
    }
    EXPECT_EQ(takeCalls().filter("ShowError").size(), 0);
    // The fifth tick shows the message, resets the count to 0 and stops the exchange.
    routes.TimerGetSetQRVInfoTimer();
    EXPECT_EQ(takeCalls(),
              QStringList(
                  {"GetInfo: tech1", "ShowError: " + Machine +
                                         "The vpn connection to the server is not established. Please check "
                                         "your firewall settings on your computer and your internet "
                                         "connection."}));
    EXPECT_EQ(state.InfoFailures, 0);
    EXPECT_FALSE(routes.InfoExchanging());
    // A success in between starts the count again.
    state.InfoFailures = 3;
    portal.getInfoAnswer = {-3, "\r"};
    // Code -3 is a handled answer, so it resets a count of 3 to 0.
    routes.UpdateMachineRoutes();
    EXPECT_EQ(state.InfoFailures, 0);
}

TEST_F(MachineRoutes, PollingGoesOnUntilAnErrorIsReported)
{
    routes.setTiming({.routePollMs = 60000, .infoExchangeMs = 60000});
    routes.StartRoutePolling();
    // The default code-1 answer keeps polling running.
    routes.TimerqvoTimer();
    EXPECT_TRUE(routes.RoutePolling());
    portal.getInfoAnswer = {-3, "\r"};
    routes.TimerqvoTimer();
    EXPECT_TRUE(routes.RoutePolling()) << "no machine: polling notices when one is chosen";
    // Code 0 is reported too: polling stops rather than showing the message every two seconds.
    portal.getInfoAnswer = {0, "\r"};
    // Code 0 shows exactly one message and then stops polling.
    routes.TimerqvoTimer();
    EXPECT_FALSE(routes.RoutePolling());
    EXPECT_EQ(takeCalls().filter("ShowError").size(), 1);
}

TEST_F(MachineRoutes, VersionTwoServerBeforeItsConnectAsksNothing)
{
    settings.ServerVersion = "2";
    // Server version 2 before V2Connected returns 0 without a single call to any fake.
    EXPECT_EQ(routes.UpdateMachineRoutes(), 0);
    EXPECT_TRUE(takeCalls().isEmpty());
    connection.V2Connected = true;
    EXPECT_EQ(routes.UpdateMachineRoutes(), 0);
    EXPECT_EQ(takeCalls().value(0), "GetInfo: tech1");
}

TEST_F(MachineRoutes, ServiceRefusals)
{
    // Both prefixes carry ManufacturerSupport from the settings. The service's text follows
    // "Error=".
    const QString added = "ShowError: The networkroute to the machine network could not be added.\r\n"
                          "Please send the following errorcode to support@example.com. Error=";
    const QString deleted = "ShowError: The networkroute to the machine network could not be deleted.\r\n"
                            "Please send the following errorcode to support@example.com. Error=";
    // The first route fails: no second line, no ports, polling stops.
    link.routeAnswer = [](const QString &) {
        // Every route line is refused with this text.
        return RouteCommandResult{false, "RTNETLINK answers: File exists"};
    };
    routes.setTiming({.routePollMs = 60000, .infoExchangeMs = 60000});
    routes.StartRoutePolling();
    routes.TimerqvoTimer();
    // The network route fails first, so neither the host route nor the device query goes out; the
    // return value is 1.
    EXPECT_EQ(takeCalls(), QStringList({"GetInfo: tech1", AddNet, added + "RTNETLINK answers: File exists"}));
    EXPECT_FALSE(state.MachineRoutesAdded);
    EXPECT_FALSE(routes.RoutePolling());

    // The second fails: the first is taken back.
    link.routeAnswer = [](const QString &line) {
        // Only the /32 host route is refused. The network route that was already added is deleted
        // again, gateway included, before the message, and the return value is 1.
        return RouteCommandResult{!line.contains("255.255.255.255"), "Error: Nexthop has invalid gateway."};
    };
    EXPECT_EQ(routes.UpdateMachineRoutes(), 1);
    EXPECT_EQ(takeCalls(),
              QStringList({"GetInfo: tech1", AddNet, AddHost,
                           "SendRouteCommand: route delete 192.168.50.0 mask 255.255.255.0 10.0.1.1",
                           added + "Error: Nexthop has invalid gateway."}));
    EXPECT_FALSE(state.MachineRoutesAdded);

    // A replacement whose delete fails adds nothing.
    link.routeAnswer = [](const QString &line) {
        // Deletes are refused. The replacement's delete comes first, and when it fails the add is
        // skipped and the code 2 is returned.
        return RouteCommandResult{!line.contains("delete"), "FAIL"};
    };
    portal.getInfoAnswer = {2, "255.255.255.0,192.168.60.0,10.0.1.9\r"};
    EXPECT_EQ(routes.UpdateMachineRoutes(), 2);
    EXPECT_EQ(takeCalls(),
              QStringList({"GetInfo: tech1", "SendRouteCommand: route delete 192.168.60.0 mask 255.255.255.0",
                           deleted + "FAIL"}));
    EXPECT_FALSE(state.RoutesReplaced);

    // Deleting: both lines go out, one message.
    state.MachineRoutesAdded = true;
    // Each delete line is "route delete " plus the stored text as it stands. Both lines are sent
    // even though each fails, one message covers both, and the flag is cleared anyway.
    state.RouteAddCommand1 = "a";
    state.RouteAddCommand2 = "b";
    routes.DeleteMachineRoutes();
    EXPECT_EQ(takeCalls(), QStringList({"SendRouteCommand: route delete a",
                                        "SendRouteCommand: route delete b", deleted + "FAIL"}));
    EXPECT_FALSE(state.MachineRoutesAdded);
}

TEST_F(MachineRoutes, GuardRefusesRoutesOverTheLocalNetwork)
{
    portal.getInfoAnswer = {1, "1,10.9.9.9,x,255.255.0.0,192.168.0.0,10.0.1.1\r"};
    EXPECT_EQ(routes.UpdateMachineRoutes(), 1);
    const QStringList seen = takeCalls();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0], "GetInfo: tech1");
    EXPECT_EQ(seen[1],
              "ShowError: " +
                  TRouteGuard::RefusalMessage(
                      "192.168.0.0", "255.255.0.0",
                      {false, "it overlaps the local network 192.168.1.0/24 of the interface eth0", true}));
    EXPECT_FALSE(state.MachineRoutesAdded);
    // The host route is guarded too.
    portal.getInfoAnswer = {1, "1,192.168.1.7,x,255.255.255.0,192.168.50.0,10.0.1.1\r"};
    EXPECT_EQ(routes.UpdateMachineRoutes(), 1);
    EXPECT_TRUE(takeCalls().filter("SendRouteCommand").isEmpty());
    // The tunnel's own network is not the workstation's: a route over it passes.
    portal.getInfoAnswer = {1, "1,10.0.1.50,x,255.255.0.0,10.0.0.0,10.0.1.1\r"};
    EXPECT_EQ(routes.UpdateMachineRoutes(), 0);
    EXPECT_TRUE(state.MachineRoutesAdded);
}

} // namespace
