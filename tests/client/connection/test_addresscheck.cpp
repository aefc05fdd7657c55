// The sentences of the address check, judged from kernel answers recorded in the namespace test's network
// (QUARVO_RECORD_ADDRESSCHECK=<folder> there writes them), and what the check makes of input and answers
// it cannot use.
#include "client/connection/addresscheck.h"
#include "tests/client/connection/addresscheckcase.h"

#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;

namespace {

// Loads a recording from the source tree named by QUARVO_SOURCE_DIR. When it cannot be read, the
// test is marked failed with the path, but the case is still returned so that the checks after it
// fail on their own values instead of stopping.
test::AddressCheckCase recorded(const char *name)
{
    test::AddressCheckCase c;
    const QString path = qEnvironmentVariable("QUARVO_SOURCE_DIR") +
                         "/tests/client/connection/data/addresscheck/" + name + ".json";
    EXPECT_TRUE(test::loadAddressCheckCase(path, c)) << path.toStdString();
    return c;
}

// JudgeAddress is given the recorded answers and connect outcomes in place of live look-ups, so
// these tests run without the namespace setup.
TAddressCheckResult judge(const test::AddressCheckCase &c)
{
    return JudgeAddress(c.request, c.context, c.answers, c.connects);
}

// For each recording of the namespace test, checks the verdict and the exact summary. It also
// checks that the expected facts occur among the result's facts in the listed order, with other
// facts allowed between them.
TEST(AddressCheck, SentencesOfRecordedKernelAnswers)
{
    const char *const TunnelRoute = "The kernel sends packets for 10.77.0.10 out of the interface qact0 to "
                                    "the gateway 10.8.0.1, from the "
                                    "source address 10.8.0.2 (table main).";
    // The local port of the socket differs from run to run, so it is left to a "...".
    const char *const Existing = "TCP sockets to 10.77.0.10: 10.8.0.2:... to port 5000, established.";
    const struct
    {
        const char *name;
        TAddressCheckResult::Verdict verdict;
        const char *summary;
        std::vector<const char *> facts; // each is a fact, or the start of one ending in "..."
    } cases[] = {
        {"tunnel_open",
         TAddressCheckResult::PortOpen,
         "10.77.0.10 answers on port 5000 through the tunnel (interface qact0).",
         {TunnelRoute, "This route goes through the tunnel (interface qact0).",
          "The route it matches is 10.77.0.0/16 via 10.8.0.1 on qact0 (table main, through the tunnel).",
          "The interface qact0 is up.",
          "After the connect, the neighbour entry of the next hop 10.8.0.1 is reachable, with the physical "
          "address ...",
          Existing, "A TCP connection to port 5000 was made in ..."}},
        {"tunnel_refused",
         TAddressCheckResult::PortRefused,
         "10.77.0.10 is reached through the tunnel (interface qact0), but nothing listens on port 5001: the "
         "connection was refused.",
         {TunnelRoute, "The connect to port 5001 was refused after ... ms: the address answers, but nothing "
                       "listens on that "
                       "port."}},
        {"router_ports",
         TAddressCheckResult::PortRefused,
         "10.77.0.10 is reached through the tunnel (interface qact0), but nothing listens on port 5001: the "
         "connection was refused. Port 5002 answers.",
         {TunnelRoute, "A TCP connection to port 5002 was made in ...",
          "The connect to port 5001 was refused ..."}},
        {"router_linked",
         TAddressCheckResult::Routed,
         "The kernel sends packets for 10.77.0.10 through the tunnel (interface qact0); no connection was "
         "tried.",
         {Existing, "The router's serial port 5000 was not tried: this computer is connected to it already "
                    "(the virtual "
                    "port's link), and a second connection could take it over."}},
        {"timed_out",
         TAddressCheckResult::PortTimedOut,
         "10.77.0.20 does not answer on port 5000 through the tunnel (interface qact0) within 1.5 s: the "
         "host may "
         "be off, or a firewall drops the packets.",
         {"No TCP socket of this computer goes to 10.77.0.20.",
          "The connect to port 5000 got no answer within 1.5 s."}},
        {"shadowed",
         TAddressCheckResult::Shadowed,
         "192.168.77.1 is not reached through the tunnel: the local network 192.168.77.0/24 of the interface "
         "qacw0 "
         "holds the same address, and the kernel sends the packets there.",
         {"The kernel sends packets for 192.168.77.1 out of the interface qacw0 directly, without a gateway, "
          "from "
          "the source address 192.168.77.5 (table main).",
          "This route does not go through the tunnel (the tunnel's interface is qact0).",
          "The route it matches is 192.168.77.0/24 directly connected on qacw0 (table main).",
          "Other routes that hold 192.168.77.1: 192.168.77.0/24 via 10.8.0.1 on qact0 (metric 100, table "
          "main, "
          "through the tunnel).",
          "The route guard would refuse a route to 192.168.77.1 through the tunnel: it overlaps the local "
          "network "
          "192.168.77.0/24 of the interface qacw0.",
          // Something answers, but it is a host of the local network.
          "A TCP connection to port 5000 was made in ..."}},
        {"no_route",
         TAddressCheckResult::NoRoute,
         "203.0.113.7 cannot be reached: this computer has no route to it.",
         {"The kernel's route look-up for 203.0.113.7 answers \"Network is unreachable\".",
          "No TCP socket of this computer goes to 203.0.113.7."}},
        {"neighbour_failed",
         TAddressCheckResult::NeighbourFailed,
         "10.99.0.5 cannot be reached: the gateway 192.168.77.99 on the interface qacw0 does not answer "
         "(neighbour entry failed).",
         {"The route it matches is 10.99.0.0/16 via 192.168.77.99 on qacw0 (table main).",
          "After the connect, the neighbour entry of the next hop 192.168.77.99 is failed, without a "
          "physical "
          "address.",
          "The connect to port 5000 failed after ... ms: Host unreachable."}},
        {"own_address",
         TAddressCheckResult::OwnAddress,
         "192.168.77.5 is an address of this computer itself.",
         {"192.168.77.5 is an address of this computer: the kernel delivers it locally.",
          "No port was tried: give a TCP port to try a connection."}},
        {"no_carrier",
         TAddressCheckResult::InterfaceDown,
         "192.168.88.1 cannot be reached: the interface qacd0 of its route is up, no carrier.",
         {"The kernel sends packets for 192.168.88.1 out of the interface qacd0 directly, without a gateway, "
          "from "
          "the source address 192.168.88.5 (table main).",
          "The interface qacd0 is up, no carrier."}},
        {"tunnel_open6",
         TAddressCheckResult::PortOpen,
         "fd00:77::10 answers on port 5000 through the tunnel (interface qact0).",
         {"The kernel sends packets for fd00:77::10 out of the interface qact0 to the gateway fd00:8::1, "
          "from the "
          "source address fd00:8::2 (table main).",
          "This route goes through the tunnel (interface qact0).",
          "The route it matches is fd00:77::/64 via fd00:8::1 on qact0 (metric 1024, table main, through the "
          "tunnel).",
          "After the connect, the neighbour entry of the next hop fd00:8::1 is reachable, with the physical "
          "address ...",
          "A TCP connection to port 5000 was made in ..."}},
        {"own_address6",
         TAddressCheckResult::OwnAddress,
         "::1 is an address of this computer itself.",
         {"::1 is an address of this computer: the kernel delivers it locally."}},
        {"existing",
         TAddressCheckResult::Routed,
         "The kernel sends packets for 10.77.0.10 through the tunnel (interface qact0); no connection was "
         "tried.",
         {Existing, "No port was tried: give a TCP port to try a connection."}},
    };
    for (const auto &c : cases) {
        // Names the case in every failure reported inside this iteration.
        SCOPED_TRACE(c.name);
        const TAddressCheckResult r = judge(recorded(c.name));
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.summary.toStdString(), c.summary);
        // The text form starts with the summary, and its first fact follows on the next line after
        // "- ".
        EXPECT_TRUE(r.toText().startsWith(r.summary + "\n- "));
        // The facts appear in this order.
        qsizetype at = 0;
        // at is shared by all facts of a case and ends one past the entry that matched. Each
        // expected fact is therefore sought only after the previous match, and two of them cannot
        // match the same entry.
        for (const char *fact : c.facts) {
            const QString text = QString::fromUtf8(fact);
            const QStringList parts = text.split("...");
            bool found = false;
            // The loop stops at the first entry that matches.
            for (; at < r.facts.size() && !found; ++at)
                found = r.facts[at].startsWith(parts.first()) && r.facts[at].endsWith(parts.last());
            // On a miss, prints the whole result text to show what was said instead.
            EXPECT_TRUE(found) << fact << "\n" << r.toText().toStdString();
        }
    }
}

// Starts each case from the tunnel_open recording and spoils one input, so every verdict below
// differs from PortOpen by that one change.
TEST(AddressCheck, InputAndAnswersItCannotUse)
{
    const test::AddressCheckCase open = recorded("tunnel_open");

    test::AddressCheckCase bad = open;
    // Three dotted parts are not an address in either family.
    bad.request.address = "10.77.0";
    TAddressCheckResult r = judge(bad);
    EXPECT_EQ(r.verdict, TAddressCheckResult::InvalidAddress);
    EXPECT_EQ(r.summary, "\"10.77.0\" is not an IPv4 or IPv6 address.");

    // A table the kernel would not give.
    bad = open;
    // The links answer carries the kernel's error number and no bytes, and the summary gives that
    // error's standard message.
    bad.answers.links = {EPERM, {}};
    r = judge(bad);
    EXPECT_EQ(r.verdict, TAddressCheckResult::LookupFailed);
    EXPECT_EQ(r.summary, "The network tables of this computer could not be read: Operation not permitted.");

    // A route answer cut short.
    bad = open;
    // Dropping the last three bytes of the route answer is reported with the message of EBADMSG.
    bad.answers.route.bytes.chop(3);
    r = judge(bad);
    EXPECT_EQ(r.verdict, TAddressCheckResult::LookupFailed);
    EXPECT_EQ(r.summary, "The route to 10.77.0.10 could not be looked up: Bad message.");
    // The recorded connect is still carried in the result, while no interface is named because the
    // route could not be read.
    EXPECT_TRUE(r.connects.size() == 1 && r.interfaceName.isEmpty());

    // Without a tunnel the same route is just a route.
    test::AddressCheckCase plain = open;
    // An empty context knows no tunnel address, so the qact0 route is named only as an interface
    // and tunnelKnown stays false.
    plain.context = {};
    r = judge(plain);
    EXPECT_EQ(r.summary, "10.77.0.10 answers on port 5000 on the interface qact0.");
    EXPECT_TRUE(r.facts.contains("No tunnel is open, so the route cannot go through it."));
    EXPECT_FALSE(r.tunnelKnown);
}

// ParseCheckAddress trims spaces and gives an IPv4-mapped IPv6 address as plain IPv4. It takes
// only literal addresses, so a host name, a short or out-of-range IPv4 address and a scoped
// link-local address all get family 0.
TEST(AddressCheck, AddressesAndPortsToTry)
{
    EXPECT_EQ(ParseCheckAddress(" 10.77.0.10 ").toString(), "10.77.0.10");
    EXPECT_EQ(ParseCheckAddress("::ffff:10.77.0.10").toString(), "10.77.0.10");
    EXPECT_EQ(ParseCheckAddress("fd00::10").toString(), "fd00::10");
    for (const char *text : {"", "router.example.com", "10.77.0", "10.77.0.256", "fe80::1%qacw0"})
        EXPECT_EQ(ParseCheckAddress(text).family, 0) << text;

    TAddressCheckContext context;
    context.routerAddress = "10.77.0.10";
    context.routerPorts = {7000, 7001};
    // Port -1 means that no port was given, so the router's own ports are tried in their order.
    EXPECT_EQ(PortsToTry({"10.77.0.10", -1}, context), (QList<quint16>{7000, 7001}));
    // An explicit port replaces the router's ports.
    EXPECT_EQ(PortsToTry({"10.77.0.10", 22}, context), (QList<quint16>{22}));
    // An address other than the router's, with no port, gets nothing to try.
    EXPECT_TRUE(PortsToTry({"10.77.0.11", -1}, context).isEmpty());
    // 0 and 70000 fall outside 1..65535 and give an empty list, not the router's ports.
    EXPECT_TRUE(PortsToTry({"10.77.0.10", 0}, context).isEmpty());
    EXPECT_TRUE(PortsToTry({"10.77.0.10", 70000}, context).isEmpty());
    // A serial port this computer is connected to is left alone (recorded: an established connection to
    // 10.77.0.10 port 5000).
    const test::AddressCheckCase linked = recorded("existing");
    context.routerPorts = {5000, 7001};
    // Given those answers, router port 5000 is dropped from the default list, while a port named
    // in the request is kept even though it is linked.
    EXPECT_EQ(PortsToTry({"10.77.0.10", -1}, context, linked.answers), QList<quint16>{7001});
    EXPECT_EQ(PortsToTry({"10.77.0.10", 5000}, context, linked.answers), QList<quint16>{5000});
    context.routerAddress.clear();
    // With no router address and no address asked, nothing is tried.
    EXPECT_TRUE(PortsToTry({"", -1}, context).isEmpty());
}

// FromState builds the context from the client's state and settings. The tunnel address comes from
// VpnIp, both VPN server settings follow in order, the router comes from RouteHost, and only the
// virtual port settings that parse as port numbers are kept.
TEST(AddressCheck, ContextFromTheClientsState)
{
    MainState state;
    tGlobal settings;
    state.Connection.VpnIp = "10.8.0.2";
    state.Link.LastStateLine = ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,198.51.100.20,1194,,";
    state.Routes.RouteHost = "10.77.0.10";
    settings.vpnServerDNSIP = "198.51.100.20";
    settings.vpnServerCheckIP = "198.51.100.21";
    settings.VCOM1_port = "7000";
    // A text that is not a number is left out of routerPorts rather than read as 0.
    settings.VCOM2_port = "not a port";
    const TAddressCheckContext c = TAddressCheckContext::FromState(state, settings);
    EXPECT_EQ(c.tunnelAddresses, QStringList{"10.8.0.2"});
    EXPECT_EQ(c.vpnServers, (QStringList{"198.51.100.20", "198.51.100.21"}));
    EXPECT_EQ(c.routerAddress, "10.77.0.10");
    EXPECT_EQ(c.routerPorts, QList<quint16>{7000});
    // The device the virtual ports connect to is the router, when known.
    EXPECT_EQ(TAddressCheckContext::FromState(state, settings, "10.77.0.1").routerAddress, "10.77.0.1");
}

} // namespace
