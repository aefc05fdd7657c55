// The route guard against the kernel's own state in a network namespace of this test's own: veth
// interfaces with addresses, an on-link default gateway and host routes, set up with `ip` and read back
// the way the client reads the workstation.
#include "client/connection/routeguard.h"
#include "tests/support/privatenetwork.h"

#include <QProcess>
#include <gtest/gtest.h>

using namespace quarvo::client;

namespace {

QString g_whyNot;
// Before any thread starts: this process and its children live in a namespace of their own.
const bool g_privateNetwork = quarvo::test::enterPrivateNetwork(&g_whyNot);

bool ip(const QString &command, QString *error)
{
    QProcess p;
    p.start("ip", command.split(' '));
    const bool ok = p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        *error = "ip " + command + ": " + QString::fromLocal8Bit(p.readAllStandardError());
    return ok;
}

class RouteGuardNetns : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!g_privateNetwork)
            return;
        // qra0: the local network 192.168.77.0/24 with an on-link default gateway outside it; qrb0: a
        // second network 172.20.0.0/16 and a lone address; qrt0 stands for the tunnel; the VPN server
        // 198.18.0.1 has a host route of its own.
        for (const char *command :
             {"link add qra0 type veth peer name qra1", "link add qrb0 type veth peer name qrb1",
              "link add qrt0 type veth peer name qrt1", "addr add 192.168.77.5/24 dev qra0",
              "addr add 172.20.0.9/16 dev qrb0", "addr add 100.64.0.1/32 dev qrb0",
              "addr add 10.0.1.2/24 dev qrt0", "link set qra0 up", "link set qra1 up", "link set qrb0 up",
              "link set qrb1 up", "link set qrt0 up", "link set qrt1 up",
              "route add default via 198.51.100.1 dev qra0 onlink",
              "route add 198.18.0.1/32 via 198.51.100.1 dev qra0 onlink"}) {
            if (!ip(command, &s_setupError))
                return;
        }
        s_ready = true;
    }

    void SetUp() override
    {
        if (!g_privateNetwork)
            GTEST_SKIP() << g_whyNot.toStdString();
        ASSERT_TRUE(s_ready) << s_setupError.toStdString();
    }

    static inline bool s_ready = false;
    static inline QString s_setupError;
};

TEST_F(RouteGuardNetns, RefusesRoutesThatCutTheWorkstationOff)
{
    const WorkstationNetwork network = WorkstationNetwork::Current();
    const QStringList tunnel = TRouteGuard::InterfacesWithAddress(network, {"10.0.1.2"});
    EXPECT_EQ(tunnel, QStringList({"qrt0"}));
    const TRouteGuard guard(network, tunnel, {"203.0.113.10", "198.18.0.1", "vpn.example.com"});

    const struct
    {
        const char *network, *mask;
        const char *reason; // empty: allowed
    } cases[] = {
        {"192.168.77.0", "255.255.255.0",
         "it overlaps the local network 192.168.77.0/24 of the interface qra0"},
        {"192.168.0.0", "255.255.0.0", "it overlaps the local network 192.168.77.0/24 of the interface qra0"},
        {"192.168.77.128", "255.255.255.128",
         "it overlaps the local network 192.168.77.0/24 of the interface qra0"},
        {"172.20.5.0", "255.255.255.0", "it overlaps the local network 172.20.0.0/16 of the interface qrb0"},
        {"127.0.0.0", "255.0.0.0", "it overlaps the local network 127.0.0.0/8 of the interface lo"},
        {"198.51.100.0", "255.255.255.0",
         "it contains the default gateway 198.51.100.1 of the interface qra0"},
        {"100.64.0.0", "255.255.255.0", "it contains the address 100.64.0.1 of the interface qrb0"},
        {"203.0.113.0", "255.255.255.0", "it contains the address 203.0.113.10 of the VPN server"},
        {"203.0.113.10", "255.255.255.255", "it contains the address 203.0.113.10 of the VPN server"},
        {"198.18.0.1", "255.255.255.255", "it contains the address 198.18.0.1 of the VPN server"},
        // The server's own host route stays more specific than these.
        {"198.18.0.0", "255.255.0.0", ""},
        // Over the tunnel's own network only, and a machine network elsewhere: harmless.
        {"10.0.0.0", "255.255.0.0", ""},
        {"192.168.50.0", "255.255.255.0", ""},
        {"192.168.60.10", "255.255.255.255", ""},
    };
    for (const auto &c : cases) {
        const RouteGuardVerdict verdict = guard.Check(c.network, c.mask);
        EXPECT_EQ(verdict.allowed, *c.reason == 0) << c.network << " " << c.mask;
        EXPECT_EQ(verdict.reason.toStdString(), c.reason) << c.network << " " << c.mask;
        // Only the VPN server's address is not this computer's own network.
        EXPECT_EQ(verdict.localNetwork, *c.reason != 0 && !verdict.reason.contains("VPN server"))
            << c.network << " " << c.mask;
    }

    // Without the tunnel left out, its network counts as local.
    EXPECT_FALSE(TRouteGuard(network, {}, {}).Check("10.0.0.0", "255.255.0.0").allowed);
    // The tunnel found through the gateway when its address is not known.
    EXPECT_EQ(TRouteGuard::InterfacesReaching(network, "10.0.1.1"), QStringList({"qrt0"}));
}

} // namespace
