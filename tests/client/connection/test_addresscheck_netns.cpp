// The address check against the kernel in network namespaces of this test's own. This process lives in a
// private namespace (the workstation); a named namespace of its own is the far side: the local network's
// router behind qacw0 and, behind qact0 (the stand-in of the tunnel device), the machine 10.77.0.10 with
// a listener on port 5000. Each case sets nothing up of its own: the cases differ by address and port.
// With QUARVO_RECORD_ADDRESSCHECK=<folder> the kernel's answers of each case are written there as the
// table test's data.
#include "client/connection/addresscheck.h"
#include "tests/client/connection/addresscheckcase.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace quarvo;
using namespace quarvo::client;

namespace {

QString g_whyNot;
// Before any thread starts: this process and its children live in a namespace of their own.
const bool g_privateNetwork = test::enterPrivateNetwork(&g_whyNot);

const QString FarSide = QStringLiteral("qacfar%1").arg(::getpid());

bool ip(const QString &command, QString *error)
{
    QProcess p;
    p.start("ip", command.split(' '));
    const bool ok = p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        *error = "ip " + command + ": " + QString::fromLocal8Bit(p.readAllStandardError());
    return ok;
}

// A listening TCP socket in the far-side namespace (made by a thread that joined it); the kernel completes
// the handshakes, nobody needs to accept.
int listenInFarSide(int family, const char *address, quint16 port)
{
    int fd = -1;
    std::thread([&] {
        const QByteArray path = ("/run/netns/" + FarSide).toLocal8Bit();
        const int ns = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0)
                ::close(ns);
            return;
        }
        ::close(ns);
        const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        const bool v6 = family == AF_INET6;
        ::inet_pton(family, address,
                    v6 ? static_cast<void *>(&a6.sin6_addr) : static_cast<void *>(&a.sin_addr));
        const int bound = v6 ? ::bind(s, reinterpret_cast<sockaddr *>(&a6), sizeof a6)
                             : ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        if (bound == 0 && ::listen(s, 16) == 0)
            fd = s;
        else
            ::close(s);
    }).join();
    return fd;
}

class AddressCheckNetns : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!g_privateNetwork)
            return;
        const QString far = FarSide;
        const QStringList commands = {
            "netns add " + far,
            // The local network 192.168.77.0/24 with its router .1 on the far side.
            "link add qacw0 type veth peer name qacw1 netns " + far,
            "addr add 192.168.77.5/24 dev qacw0",
            "link set qacw0 up",
            "-n " + far + " addr add 192.168.77.1/24 dev qacw1",
            "-n " + far + " link set qacw1 up",
            // The tunnel's stand-in: this side has the tunnel address 10.8.0.2, the far side the machine.
            "link add qact0 type veth peer name qact1 netns " + far,
            "addr add 10.8.0.2/24 dev qact0",
            "link set qact0 up",
            "-n " + far + " addr add 10.8.0.1/24 dev qact1",
            "-n " + far + " addr add 10.77.0.10/32 dev qact1",
            "-n " + far + " link set qact1 up",
            "-n " + far + " link set lo up",
            // The machine network through the tunnel; the same network as the local one, through the
            // tunnel with a worse metric (shadowed); a network behind a router that does not exist.
            "route add 10.77.0.0/16 via 10.8.0.1 dev qact0",
            "route add 192.168.77.0/24 via 10.8.0.1 dev qact0 metric 100",
            "route add 10.99.0.0/16 via 192.168.77.99 dev qacw0",
            // A network whose cable is out: the far end stays down.
            "link add qacd0 type veth peer name qacd1 netns " + far,
            "addr add 192.168.88.5/24 dev qacd0",
            "link set qacd0 up",
            // The same through the tunnel in IPv6 (no duplicate address detection: usable at once).
            "addr add fd00:8::2/64 dev qact0 nodad",
            "-n " + far + " addr add fd00:8::1/64 dev qact1 nodad",
            "-n " + far + " addr add fd00:77::10/128 dev qact1 nodad",
            "-6 route add fd00:77::/64 via fd00:8::1 dev qact0",
        };
        for (const QString &command : commands)
            if (!ip(command, &s_setupError))
                return;
        // Address resolution gives up after a few tenths of a second instead of three seconds.
        test::writeFile("/proc/sys/net/ipv4/neigh/qacw0/retrans_time_ms", "100");
        s_listeners << listenInFarSide(AF_INET, "10.77.0.10", 5000)
                    << listenInFarSide(AF_INET, "192.168.77.1", 5000)
                    << listenInFarSide(AF_INET6, "fd00:77::10", 5000)
                    << listenInFarSide(AF_INET, "10.77.0.10", 5002);
        if (s_listeners.contains(-1)) {
            s_setupError = "cannot listen in the far-side namespace";
            return;
        }
        s_ready = true;
    }

    static void TearDownTestSuite()
    {
        for (const int fd : s_listeners)
            if (fd >= 0)
                ::close(fd);
        s_listeners.clear();
        QString ignored;
        if (g_privateNetwork)
            ip("netns delete " + FarSide, &ignored);
    }

    void SetUp() override
    {
        if (!g_privateNetwork)
            GTEST_SKIP() << g_whyNot.toStdString();
        ASSERT_TRUE(s_ready) << s_setupError.toStdString();
    }

    // Runs one check to its end (bounded) and records it when asked to.
    TAddressCheckResult check(const QString &name, const TAddressCheckRequest &request,
                              const TAddressCheckContext &context)
    {
        TAddressCheck checker([context] { return context; });
        checker.setConnectTimeout(1500);
        std::optional<TAddressCheckResult> result;
        checker.Start(request, [&](const TAddressCheckResult &r) { result = r; });
        EXPECT_TRUE(test::waitFor([&] { return result.has_value(); }, std::chrono::seconds(15)))
            << name.toStdString();
        if (!result)
            return {};
        const QString folder = qEnvironmentVariable("QUARVO_RECORD_ADDRESSCHECK");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            test::writeFile(
                folder + "/" + name + ".json",
                test::saveAddressCheckCase({request, context, checker.LastAnswers(), result->connects}));
        }
        return *result;
    }

    static inline bool s_ready = false;
    static inline QString s_setupError;
    static inline QList<int> s_listeners;
};

TAddressCheckContext tunnelContext()
{
    TAddressCheckContext c;
    c.tunnelAddresses = {"10.8.0.2", "fd00:8::2"};
    c.vpnServers = {"198.51.100.20"};
    return c;
}

TEST_F(AddressCheckNetns, VerdictsOfTheKernelsAnswers)
{
    // An existing connection to the machine, which the check lists.
    QTcpSocket existing;
    existing.connectToHost(QHostAddress("10.77.0.10"), 5000);
    ASSERT_TRUE(existing.waitForConnected(3000));

    const TAddressCheckContext tunnel = tunnelContext();
    TAddressCheckContext router = tunnel;
    router.routerAddress = "10.77.0.10";
    router.routerPorts = {5002, 5001};
    TAddressCheckContext linked = router;
    linked.routerPorts = {5000};

    const struct
    {
        const char *name, *address;
        int port;
        const TAddressCheckContext &context;
        TAddressCheckResult::Verdict verdict;
        const char *interfaceName;
        bool throughTunnel;
        std::vector<TConnectAttempt::Outcome> connects;
    } cases[] = {
        {"tunnel_open",
         "10.77.0.10",
         5000,
         tunnel,
         TAddressCheckResult::PortOpen,
         "qact0",
         true,
         {TConnectAttempt::Connected}},
        {"tunnel_refused",
         "10.77.0.10",
         5001,
         tunnel,
         TAddressCheckResult::PortRefused,
         "qact0",
         true,
         {TConnectAttempt::Refused}},
        {"router_ports",
         "10.77.0.10",
         -1,
         router,
         TAddressCheckResult::PortRefused,
         "qact0",
         true,
         {TConnectAttempt::Connected, TConnectAttempt::Refused}},
        // The existing connection stands for a virtual port's link: that serial port is left alone.
        {"router_linked", "10.77.0.10", -1, linked, TAddressCheckResult::Routed, "qact0", true, {}},
        {"shadowed",
         "192.168.77.1",
         5000,
         tunnel,
         TAddressCheckResult::Shadowed,
         "qacw0",
         false,
         {TConnectAttempt::Connected}},
        // The far side does not forward: what is not its own is dropped without an answer.
        {"timed_out",
         "10.77.0.20",
         5000,
         tunnel,
         TAddressCheckResult::PortTimedOut,
         "qact0",
         true,
         {TConnectAttempt::TimedOut}},
        {"no_route", "203.0.113.7", 5000, tunnel, TAddressCheckResult::NoRoute, "", false, {}},
        {"neighbour_failed",
         "10.99.0.5",
         5000,
         tunnel,
         TAddressCheckResult::NeighbourFailed,
         "qacw0",
         false,
         {TConnectAttempt::Unreachable}},
        {"own_address", "192.168.77.5", -1, tunnel, TAddressCheckResult::OwnAddress, "lo", false, {}},
        {"no_carrier", "192.168.88.1", -1, tunnel, TAddressCheckResult::InterfaceDown, "qacd0", false, {}},
        {"tunnel_open6",
         "fd00:77::10",
         5000,
         tunnel,
         TAddressCheckResult::PortOpen,
         "qact0",
         true,
         {TConnectAttempt::Connected}},
        {"own_address6", "::1", -1, tunnel, TAddressCheckResult::OwnAddress, "lo", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TAddressCheckResult r = check(c.name, {c.address, c.port}, c.context);
        EXPECT_EQ(r.verdict, c.verdict) << r.toText().toStdString();
        EXPECT_EQ(r.interfaceName.toStdString(), c.interfaceName);
        EXPECT_EQ(r.throughTunnel, c.throughTunnel);
        ASSERT_EQ(r.connects.size(), static_cast<qsizetype>(c.connects.size())) << r.toText().toStdString();
        for (std::size_t i = 0; i < c.connects.size(); ++i)
            EXPECT_EQ(r.connects[static_cast<qsizetype>(i)].outcome, c.connects[i])
                << r.toText().toStdString();
    }

    // The existing connection is among the facts of the machine; the local router's entry is resolved.
    const TAddressCheckResult machine = check("existing", {"10.77.0.10", -1}, tunnel);
    // The check's own connects are gone: they end with a reset.
    EXPECT_EQ(machine.sockets.size(), 1) << machine.toText().toStdString();
    EXPECT_TRUE(machine.sockets.value(0).endsWith("to port 5000, established"));
    EXPECT_EQ(machine.verdict, TAddressCheckResult::Routed);
    EXPECT_FALSE(machine.neighbourState.isEmpty());
    EXPECT_NE(machine.neighbourState, "failed");
    EXPECT_FALSE(machine.neighbourLinkAddress.isEmpty());

    // The look-ups alone, at once (the support report's way): the same facts, no connect.
    TAddressCheck checker([tunnel] { return tunnel; });
    const TAddressCheckResult inspected = checker.Inspect({"10.77.0.10", 5000});
    EXPECT_EQ(inspected.verdict, TAddressCheckResult::Routed);
    EXPECT_TRUE(inspected.connects.isEmpty());
    EXPECT_TRUE(inspected.throughTunnel);
    EXPECT_EQ(inspected.sockets.size(), 1);
}

} // namespace
