// What the tunnel changed: the differences of two snapshots as lines (a table of cases), the resolver
// file's name servers, and the whole snapshot against the kernel in a network namespace of this test's
// own, where a device stands in for the tunnel (its address and a machine route through it).
#include "client/netinfo/tunnelchanges.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/testsupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

using namespace quarvo;
using namespace quarvo::client::netinfo;

namespace {

// Receives the reason when the private namespace cannot be entered; the namespace test shows it
// when it skips.
QString g_whyNot;
// Before any thread starts: this process and its children live in a namespace of their own.
const bool g_privateNetwork = test::enterPrivateNetwork(&g_whyNot);

// Text to a version 4 address; inet_pton's result is not checked, so an unparsable text leaves the
// zeroed address.
netlink::IpAddress v4(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return netlink::IpAddress::fromBytes(AF_INET, &a);
}

// Only IFF_UP is set or left clear, so a link differs only in being up or down.
netlink::LinkRecord link(int index, const char *name, bool up)
{
    netlink::LinkRecord l;
    l.index = index;
    l.name = name;
    l.flags = up ? IFF_UP : 0;
    return l;
}

netlink::AddressRecord address(const char *a, int prefix, int index)
{
    netlink::AddressRecord r;
    r.address = v4(a);
    r.prefixLength = prefix;
    r.interfaceIndex = index;
    return r;
}

// prefix 0 gives an empty AF_INET destination, which shows as "default". A null gateway leaves
// none, giving "dev" lines with no "via". The default metric 0 shows no "metric" part: the tun0
// routes have none while the eth0 routes read "metric 100". Every route goes into the main table
// as unicast.
netlink::RouteRecord route(const char *destination, int prefix, const char *gateway, int index,
                           std::uint32_t metric = 0)
{
    netlink::RouteRecord r;
    r.destination = prefix ? v4(destination) : netlink::IpAddress{AF_INET, {}};
    r.prefixLength = prefix;
    if (gateway)
        r.gateway = v4(gateway);
    r.interfaceIndex = index;
    r.priority = metric;
    r.table = RT_TABLE_MAIN;
    r.type = RTN_UNICAST;
    return r;
}

// Runs ip with the command split on single spaces, waiting at most 10 seconds. Failure means a
// timeout, a crash or a non-zero exit; error then gets the command and ip's standard error.
bool ip(const QString &command, QString *error)
{
    QProcess p;
    p.start("ip", command.split(' '));
    const bool ok = p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        *error = "ip " + command + ": " + QString::fromLocal8Bit(p.readAllStandardError());
    return ok;
}

} // namespace

TEST(TunnelChanges, DifferencesOfTwoSnapshots)
{
    // One time for every snapshot.
    const QDateTime t = QDateTime::currentDateTime();
    const std::vector<netlink::LinkRecord> links = {link(1, "lo", true), link(2, "eth0", true)};
    const std::vector<netlink::AddressRecord> addresses = {address("127.0.0.1", 8, 1),
                                                           address("192.168.1.20", 24, 2)};
    const std::vector<netlink::RouteRecord> routes = {route("0.0.0.0", 0, "192.168.1.1", 2, 100),
                                                      route("192.168.1.0", 24, nullptr, 2, 100)};
    const TNetworkSnapshot before = TNetworkSnapshot::Make(links, addresses, routes, {"192.168.1.1"}, t);

    // Adds tun0 as index 7, its address and two routes through it. With redirectGateway it also
    // drops the first route, the eth0 default, and adds a default route via the tunnel.
    auto withTunnel = [&](bool redirectGateway, QStringList servers) {
        std::vector<netlink::LinkRecord> l = links;
        l.push_back(link(7, "tun0", true));
        std::vector<netlink::AddressRecord> a = addresses;
        a.push_back(address("10.0.1.2", 24, 7));
        std::vector<netlink::RouteRecord> r = routes;
        r.push_back(route("10.0.1.0", 24, nullptr, 7));
        r.push_back(route("192.168.50.0", 24, "10.0.1.1", 7));
        if (redirectGateway) {
            r.erase(r.begin());
            r.push_back(route("0.0.0.0", 0, "10.0.1.1", 7));
        }
        return TNetworkSnapshot::Make(l, a, r, servers, t);
    };
    // eth0 with its flags cleared, so it is down.
    std::vector<netlink::LinkRecord> ethDown = links;
    ethDown[1].flags = 0;

    // The expected lines show the order DescribeChanges keeps: interfaces, then addresses, then
    // added routes before removed ones, and name servers last.
    const struct
    {
        const char *name;
        TNetworkSnapshot after;
        QStringList lines;
    } cases[] = {
        {"nothing changed", TNetworkSnapshot::Make(links, addresses, routes, {"192.168.1.1"}, t), {}},
        {"tunnel with a machine route",
         withTunnel(false, {"192.168.1.1"}),
         {"Added interface: tun0 (up)", "Added address: 10.0.1.2/24 on tun0",
          "Added route: 10.0.1.0/24 dev tun0", "Added route: 192.168.50.0/24 via 10.0.1.1 dev tun0"}},
        {"tunnel that takes the default route and the name servers",
         withTunnel(true, {"10.0.1.1", "192.168.1.1"}),
         {"Added interface: tun0 (up)", "Added address: 10.0.1.2/24 on tun0",
          "Added route: 10.0.1.0/24 dev tun0", "Added route: 192.168.50.0/24 via 10.0.1.1 dev tun0",
          "Added route: default via 10.0.1.1 dev tun0",
          "Removed route: default via 192.168.1.1 dev eth0 metric 100",
          "Name servers: before 192.168.1.1; now 10.0.1.1, 192.168.1.1"}},
        {"network gone: interface down, its address and routes removed, no name server",
         TNetworkSnapshot::Make(ethDown, {address("127.0.0.1", 8, 1)}, {}, {}, t),
         {"Interface eth0: now down", "Removed address: 192.168.1.20/24 on eth0",
          "Removed route: default via 192.168.1.1 dev eth0 metric 100",
          "Removed route: 192.168.1.0/24 dev eth0 metric 100", "Name servers: before 192.168.1.1; now none"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DescribeChanges(before, c.after), c.lines) << c.name;
}

TEST(TunnelChanges, NameServersOfTheResolverFile)
{
    // Only lines whose first word is nameserver and that have a value count. Leading blanks, a tab
    // separator and a trailing comment are accepted. A line starting with ';' and a bare
    // "nameserver" are skipped, and search and options lines are ignored.
    EXPECT_EQ(NameServersOf("# generated\nnameserver 192.0.2.53\n  nameserver\t2001:db8::53 # second\n"
                            "search example.org\noptions edns0\n;nameserver 192.0.2.99\nnameserver\n"),
              QStringList({"192.0.2.53", "2001:db8::53"}));
    EXPECT_TRUE(NameServersOf("").isEmpty());
}

TEST(TunnelChanges, WithoutSnapshotNothingIsCompared)
{
    TTunnelChanges changes;
    EXPECT_FALSE(changes.HasSnapshot());
    // With no snapshot, ChangesNow is just NoSnapshotText, with no heading line.
    EXPECT_EQ(changes.ChangesNow(), QStringList{TTunnelChanges::NoSnapshotText});
}

TEST(TunnelChangesNetns, ADeviceWithAddressAndRouteIsWhatChanged)
{
    if (!g_privateNetwork)
        GTEST_SKIP() << g_whyNot.toStdString();
    QTemporaryDir dir;
    const QString resolver = dir.filePath("resolv.conf");
    // The resolver file exists before the snapshot, so its name server is part of what is compared
    // later.
    ASSERT_TRUE(test::writeFile(resolver, "nameserver 192.0.2.53\n"));
    TKernelTables kernel;
    TTunnelChanges changes;
    changes.SetSource(&kernel, resolver);
    changes.TakeSnapshot();
    ASSERT_TRUE(changes.HasSnapshot());
    // mid(1) drops the heading line, whose time varies.
    EXPECT_EQ(changes.ChangesNow().mid(1), QStringList{TTunnelChanges::NoChangesText});

    QString error;
    for (const char *command : {"tuntap add dev qtun9 mode tun", "addr add 10.9.0.2/24 dev qtun9",
                                "link set qtun9 up", "route add 192.168.77.0/24 via 10.9.0.1 dev qtun9"})
        ASSERT_TRUE(ip(command, &error)) << error.toStdString();
    // The name server changes as well, giving the "Name servers" line.
    ASSERT_TRUE(test::writeFile(resolver, "nameserver 10.9.0.1\n"));
    const QStringList now = changes.ChangesNow();
    EXPECT_TRUE(now.first().startsWith("Changes since the snapshot taken before the tunnel started ("));
    for (const char *line :
         {"Added interface: qtun9 (up)", "Added address: 10.9.0.2/24 on qtun9",
          "Added route: 10.9.0.0/24 dev qtun9", "Added route: 192.168.77.0/24 via 10.9.0.1 dev qtun9",
          "Name servers: before 192.0.2.53; now 10.9.0.1"})
        EXPECT_TRUE(now.contains(line)) << line << "\n" << now.join('\n').toStdString();
    // Nothing of the namespace's own setup was removed.
    EXPECT_FALSE(now.join('\n').contains("Removed")) << now.join('\n').toStdString();

    // The device gone, its routes and address go with it: only the name servers remain changed.
    ASSERT_TRUE(ip("link del qtun9", &error)) << error.toStdString();
    ASSERT_TRUE(test::writeFile(resolver, "nameserver 192.0.2.53\n"));
    EXPECT_EQ(changes.ChangesNow().mid(1), QStringList{TTunnelChanges::NoChangesText});
}
