// The network information window's logic against the real kernel, inside a network namespace this test
// builds (qni-<pid>: veth qnia 192.0.2.1/24 and its peer qnib 192.0.2.2/24 and 192.0.2.3/24): refresh in
// place, "All Endpoints", "By Name" with name look-ups (an injected resolver; no name server is asked),
// and closing a connection as root and as the user nobody.
#include "client/netinfo/netinfo.h"
#include "tests/support/labsupport.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace quarvo;
using namespace quarvo::client::netinfo;

// gtest uses this overload to print QString values in failed expectations as quoted text.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// The child process learns its connection's local port from this variable. Its presence is also
// the only thing that lets NetinfoAsNobody run.
const char *const NobodyVariable = "QNI_NOBODY_PORT";

// Output is merged and read even when the command fails, so callers can report it. The result is
// true only for a normal exit with code 0 within 20 seconds.
bool run(const QStringList &args, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(args.first(), args.mid(1));
    const bool ok = p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return ok;
}

// Plain sockets of the namespace; closed at the end of the test.
class Sockets
{
public:
    // Every socket still held is closed with a reset, so none is left in time-wait in the
    // namespace that the whole suite shares.
    ~Sockets()
    {
        for (const int fd : m_fds)
            abortive(fd);
    }
    int listenOn(const char *address, quint16 port)
    {
        const int fd = socketFor(SOCK_STREAM);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = addressOf(address, port);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << address << ':' << port;
        EXPECT_EQ(::listen(fd, 16), 0);
        return fd;
    }
    int udpOn(const char *address, quint16 port)
    {
        const int fd = socketFor(SOCK_DGRAM);
        sockaddr_in a = addressOf(address, port);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return fd;
    }
    // A connection from `from`:fromPort to a listener; returns {client, accepted}.
    std::pair<int, int> connectTo(int listener, const char *from, quint16 fromPort, const char *to,
                                  quint16 port)
    {
        const int fd = socketFor(SOCK_STREAM);
        sockaddr_in local = addressOf(from, fromPort);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        sockaddr_in remote = addressOf(to, port);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote), 0);
        // The blocking connect returns once the handshake is done, so the connection is already
        // queued on the listener. The accepted socket is tracked as well, so the destructor resets
        // both ends.
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(accepted, 0);
        m_fds.push_back(accepted);
        return {fd, accepted};
    }
    void close(int fd)
    {
        // The fd is removed from the list before it is closed, so the destructor never closes a
        // number that may by then belong to another file.
        std::erase(m_fds, fd);
        ::close(fd);
    }
    // Closed with a reset: nothing of the connection stays behind (no time-wait).
    void abort(int fd)
    {
        std::erase(m_fds, fd);
        abortive(fd);
    }

private:
    static void abortive(int fd)
    {
        // Linger on with zero seconds makes close send a reset instead of a FIN.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    int socketFor(int type)
    {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        m_fds.push_back(fd);
        return fd;
    }
    static sockaddr_in addressOf(const char *address, quint16 port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        return a;
    }
    std::vector<int> m_fds;
};

// A resolver the test controls: answers from a table, and can hold every answer until released.
class TestResolver
{
public:
    std::optional<QString> operator()(const netlink::IpAddress &address)
    {
        std::unique_lock lock(m_mutex);
        // The call is counted and waiters are woken before the hold wait, so calls() already sees
        // a look-up that is still held. While hold is on, every resolver call blocks here. An
        // address with no name answers std::nullopt, which counts as a failed look-up.
        ++m_calls[address.toString()];
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_hold; });
        const auto i = m_names.find(address.toString());
        return i == m_names.end() ? std::nullopt : std::optional<QString>(i->second);
    }
    void setName(const QString &address, const QString &name)
    {
        std::lock_guard lock(m_mutex);
        m_names[address] = name;
    }
    void hold(bool on)
    {
        std::lock_guard lock(m_mutex);
        m_hold = on;
        // The notify wakes every held call once hold is turned off.
        m_changed.notify_all();
    }
    int calls(const QString &address)
    {
        std::lock_guard lock(m_mutex);
        // operator[] inserts 0 for an address that was never asked, so the answer is then 0.
        return m_calls[address];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold = false;
    std::map<QString, QString> m_names;
    std::map<QString, int> m_calls;
};

class NetinfoNetns : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // When the namespace cannot be used, s_skip holds the reason and every test skips in
        // SetUp.
        if (!test::canUseNetns(&s_skip))
            return;
        // The pid in the name keeps parallel runs apart. Deleting a namespace of the same name
        // first may fail, and that failure is ignored.
        s_ns = QStringLiteral("qni-%1").arg(::getpid());
        run({"ip", "netns", "del", s_ns}); // a crashed run with the same id
        // No IPv6 on the test's links: its multicast neighbours would come and go on their own.
        const QStringList setup = {
            "netns add " + s_ns,
            "netns exec " + s_ns + " sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
            "-n " + s_ns + " link set lo up",
            "-n " + s_ns + " link add qnia type veth peer name qnib",
            "-n " + s_ns + " addr add 192.0.2.1/24 dev qnia",
            "-n " + s_ns + " addr add 192.0.2.2/24 dev qnib",
            "-n " + s_ns + " addr add 192.0.2.3/24 dev qnib",
            "-n " + s_ns + " link set qnia up",
            "-n " + s_ns + " link set qnib up",
        };
        for (const QString &command : setup) {
            QString out;
            // Each command is split at spaces, so no argument here may contain one. The first
            // failure stops setup, and its output goes into s_failure, which SetUp turns into a
            // failed assertion for every test.
            if (!run(QStringList{"ip"} + command.split(' '), &out)) {
                s_failure = "ip " + command + ": " + out;
                return;
            }
        }
    }
    static void TearDownTestSuite()
    {
        if (!s_ns.isEmpty())
            run({"ip", "netns", "del", s_ns});
    }
    void SetUp() override
    {
        if (!s_skip.isEmpty())
            GTEST_SKIP() << s_skip.toStdString();
        ASSERT_TRUE(s_failure.isEmpty()) << s_failure.toStdString();
        // Each test holds its own NetnsScope for s_ns, and that scope must report ok() before the
        // test body runs.
        m_scope = std::make_unique<test::NetnsScope>(s_ns);
        ASSERT_TRUE(m_scope->ok()) << m_scope->error().toStdString();
    }
    void TearDown() override
    {
        // The window goes first, because its resolver lambda captures this. The sockets are reset
        // next and the scope goes last.
        m_info.reset();
        m_sockets.reset();
        m_scope.reset();
    }

    // A later call replaces the earlier window. Errors go to m_errors instead of being shown, so
    // tests can assert that none occurred.
    TNetworkInfo &window(bool byName = false)
    {
        TNetInfoEnvironment env;
        env.tables = &m_tables;
        env.resolver = [this](const netlink::IpAddress &a) { return m_resolver(a); };
        env.hostName = QStringLiteral("ws1");
        env.serviceName = [](quint16, bool) { return QString(); };
        env.locale = QLocale(QLocale::English, QLocale::UnitedStates);
        env.showError = [this](const QString &text) { m_errors << text; };
        m_info = std::make_unique<TNetworkInfo>(env);
        m_info->SetByName(byName);
        return *m_info;
    }
    // This returns the first row whose cell in column equals text, or -1 if there is none.
    int rowWith(int column, const QString &text) const
    {
        for (int i = 0; i < m_info->List().Count(); ++i)
            if (m_info->List().Row(i).cells.value(column) == text)
                return i;
        return -1;
    }
    QStringList rows() const
    {
        QStringList out;
        for (int i = 0; i < m_info->List().Count(); ++i)
            out << m_info->List().Row(i).cells.join('|');
        return out;
    }
    QStringList column(int c) const
    {
        QStringList out;
        for (int i = 0; i < m_info->List().Count(); ++i)
            out << m_info->List().Row(i).cells.value(c);
        return out;
    }
    bool nsIp(const QString &command) { return run(QStringList{"ip", "-n", s_ns} + command.split(' ')); }

    static QString s_ns, s_skip, s_failure;
    std::unique_ptr<test::NetnsScope> m_scope;
    std::unique_ptr<Sockets> m_sockets = std::make_unique<Sockets>();
    TKernelTables m_tables;
    TestResolver m_resolver;
    std::unique_ptr<TNetworkInfo> m_info;
    QStringList m_errors;
};

QString NetinfoNetns::s_ns, NetinfoNetns::s_skip, NetinfoNetns::s_failure;

} // namespace

TEST_F(NetinfoNetns, AChangedNeighbourStateUpdatesItsOwnRow)
{
    // Permanent entries are not aged out by the kernel, so only the test's own changes alter them
    // between refreshes.
    ASSERT_TRUE(nsIp("neigh replace 192.0.2.20 lladdr 02:00:5e:00:00:20 dev qnia nud permanent"));
    ASSERT_TRUE(nsIp("neigh replace 192.0.2.21 lladdr 02:00:5e:00:00:21 dev qnia nud permanent"));
    TNetworkInfo &info = window();
    ASSERT_TRUE(info.ActionExecute(TypeARP));
    const int row = rowWith(1, "192.0.2.21");
    ASSERT_GE(row, 0);
    EXPECT_EQ(info.List().Row(row).cells.value(3), "Permanent");
    EXPECT_EQ(info.List().Row(row).cells.value(2), "02-00-5e-00-00-21");
    const int count = info.List().Count();

    ASSERT_TRUE(nsIp("neigh replace 192.0.2.21 lladdr 02:00:5e:00:00:21 dev qnia nud stale"));
    // The spies start after the first load, so they count only what Refresh changes.
    QSignalSpy changed(&info.List(), &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&info.List(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&info.List(), &QAbstractItemModel::rowsRemoved);
    ASSERT_TRUE(info.Refresh());
    EXPECT_EQ(info.List().Row(row).cells.value(1), "192.0.2.21") << "the row keeps its place";
    EXPECT_EQ(info.List().Row(row).cells.value(3), "Stale");
    ASSERT_EQ(changed.size(), 1);
    // Exactly one dataChanged, for the state cell alone, shows the row was updated in place rather
    // than replaced.
    EXPECT_EQ(changed.at(0).at(0).toModelIndex(), info.List().index(row, 3));
    EXPECT_EQ(inserted.size(), 0);
    EXPECT_EQ(removed.size(), 0);
    EXPECT_EQ(info.List().Count(), count);

    // A deleted neighbour's row goes at the next refresh.
    ASSERT_TRUE(nsIp("neigh del 192.0.2.21 dev qnia"));
    ASSERT_TRUE(info.Refresh());
    EXPECT_EQ(rowWith(1, "192.0.2.21"), -1);
    EXPECT_GE(rowWith(1, "192.0.2.20"), 0);
}

TEST_F(NetinfoNetns, ConnectionsRefreshInPlace)
{
    Sockets &s = *m_sockets;
    const int listener = s.listenOn("192.0.2.2", 7001);
    const auto [client, server] = s.connectTo(listener, "192.0.2.1", 41001, "192.0.2.2", 7001);
    Q_UNUSED(server);
    s.udpOn("192.0.2.1", 7002);

    TNetworkInfo &info = window();
    ASSERT_TRUE(info.ActionExecute(TypeConnections));
    // Every row names this process as owner. The kernel lists sockets in an order of its own.
    const QString owner =
        QStringLiteral("%1:%2").arg(QCoreApplication::applicationFilePath()).arg(::getpid());
    QStringList rows = this->rows();
    rows.sort();
    // The rows are sorted because the kernel's order is its own. A row reads
    // protocol|local|remote|state|owner. A UDP row has "*:*" as its remote and an empty state.
    EXPECT_EQ(rows, QStringList({"TCPv4|192.0.2.1:41001|192.0.2.2:7001|ESTABLISHED|" + owner,
                                 "TCPv4|192.0.2.2:7001|0.0.0.0:0|LISTENING|" + owner,
                                 "TCPv4|192.0.2.2:7001|192.0.2.1:41001|ESTABLISHED|" + owner,
                                 "UDPv4|192.0.2.1:7002|*:*||" + owner}));

    // A new socket adds a row at the end; the others keep their places.
    const QStringList before = this->rows();
    const int second = s.listenOn("192.0.2.1", 7003);
    ASSERT_TRUE(info.Refresh());
    // before keeps the window's unsorted order, so the new row must be appended after all of it.
    EXPECT_EQ(this->rows(), before + QStringList{"TCPv4|192.0.2.1:7003|0.0.0.0:0|LISTENING|" + owner});

    // A closed one is removed.
    s.close(second);
    ASSERT_TRUE(info.Refresh());
    EXPECT_EQ(this->rows(), before);

    // Without "All Endpoints" listening and UDP rows go; the connections stay in their order.
    QStringList established;
    for (const QString &r : before)
        if (r.contains("ESTABLISHED"))
            established << r;
    info.SetAllEndpoints(false);
    ASSERT_TRUE(info.Refresh());
    EXPECT_EQ(this->rows(), established);
    info.SetAllEndpoints(true);
    ASSERT_TRUE(info.Refresh());
    // With All Endpoints back on, the two connections keep the first places and the listener and
    // UDP rows follow, four rows in all.
    EXPECT_EQ(this->rows().mid(0, 2), established);
    EXPECT_EQ(info.List().Count(), 4);

    // A state change is written into the row: the client closes, its side waits for the peer's FIN.
    ::shutdown(client, SHUT_WR);
    ASSERT_TRUE(test::waitFor(
        [&] {
            info.Refresh();
            const int row = rowWith(1, "192.0.2.1:41001");
            return row >= 0 && info.List().Row(row).cells.value(3) == "FIN_WAIT_2";
        },
        std::chrono::seconds(5)));
    // The connection's row index is the same as in the established list, so the state change did
    // not move it.
    EXPECT_EQ(rowWith(1, "192.0.2.1:41001"),
              established.indexOf(QRegularExpression("^TCPv4\\|192.0.2.1:41001.*")));
    EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

TEST_F(NetinfoNetns, ByNameRewritesTheAddressesAndLookupsReachOnlyLivingRows)
{
    Sockets &s = *m_sockets;
    const int listener = s.listenOn("192.0.2.1", 7010);
    const auto toB = s.connectTo(listener, "192.0.2.2", 42002, "192.0.2.1", 7010);
    const auto toC = s.connectTo(listener, "192.0.2.3", 42003, "192.0.2.1", 7010);
    m_resolver.setName("192.0.2.2", "peer-b.example");
    m_resolver.setName("192.0.2.3", "peer-c.example");
    // Holding makes every look-up block, so a connection can end while its look-up is still
    // running.
    m_resolver.hold(true);

    TNetworkInfo &info = window(false);
    info.SetAllEndpoints(false);
    ASSERT_TRUE(info.ActionExecute(TypeConnections));
    EXPECT_EQ(info.Lookups().running(), 0) << "no look-ups while names are off";
    EXPECT_TRUE(column(2).contains("192.0.2.2:42002"));
    EXPECT_TRUE(column(2).contains("192.0.2.3:42003"));

    // Names on: the next refresh rewrites both addresses; look-ups start for the remote hosts.
    info.SetByName(true);
    // NamesChanged stays true until the next refresh applies the new setting.
    EXPECT_TRUE(info.NamesChanged());
    ASSERT_TRUE(info.Refresh());
    EXPECT_FALSE(info.NamesChanged());
    // With names on, local addresses show the injected host name ws1.
    for (const QString &local : column(1))
        EXPECT_TRUE(local.startsWith("ws1:")) << local.toStdString();
    EXPECT_TRUE(test::waitFor(
        [&] { return m_resolver.calls("192.0.2.2") == 1 && m_resolver.calls("192.0.2.3") == 1; },
        std::chrono::seconds(5)));

    // The connection from 192.0.2.3 ends while its look-up runs: its row goes, its look-up is stopped.
    m_sockets->abort(toC.first);
    m_sockets->abort(toC.second);
    ASSERT_TRUE(info.Refresh());
    ASSERT_EQ(rowWith(2, "192.0.2.3:42003"), -1);
    m_resolver.hold(false);
    ASSERT_TRUE(
        test::waitFor([&] { return column(2).contains("peer-b.example:42002"); }, std::chrono::seconds(5)))
        << column(2).join(' ').toStdString();
    // Processing events gives any late result a chance to be delivered before the test checks that
    // none arrived.
    QCoreApplication::processEvents();
    EXPECT_FALSE(column(2).join(' ').contains("peer-c")) << "a stopped look-up delivers nothing";
    // The stopped look-up leaves no entry for the ended peer's address: its state is None, not
    // Failed or Resolved.
    EXPECT_EQ(info.Lookups().state(netlink::IpAddress::fromBytes(AF_INET, "\xc0\x00\x02\x03")),
              TNameLookups::State::None);

    // Names off: the numbers come back at the next refresh.
    info.SetByName(false);
    ASSERT_TRUE(info.Refresh());
    EXPECT_TRUE(column(2).contains("192.0.2.2:42002"));
    EXPECT_FALSE(column(2).join(' ').contains("example"));
    Q_UNUSED(toB);
}

TEST_F(NetinfoNetns, AFailedLookupIsNotRepeatedAndAnIpv6NameKeepsOnlyThePort)
{
    Sockets &s = *m_sockets;
    const int listener = s.listenOn("192.0.2.1", 7020);
    s.connectTo(listener, "192.0.2.2", 42012, "192.0.2.1", 7020);
    TNetworkInfo &info = window(true);
    info.SetAllEndpoints(false);
    ASSERT_TRUE(info.ActionExecute(TypeConnections)); // 192.0.2.2 has no name in the resolver
    ASSERT_TRUE(test::waitFor(
        [&] {
            return info.Lookups().state(netlink::IpAddress::fromBytes(AF_INET, "\xc0\x00\x02\x02")) ==
                   TNameLookups::State::Failed;
        },
        std::chrono::seconds(5)));
    // Two more refreshes and an event pass after the failure still leave the resolver with one
    // call, so a failed name is remembered and not asked again.
    ASSERT_TRUE(info.Refresh());
    ASSERT_TRUE(info.Refresh());
    QCoreApplication::processEvents();
    EXPECT_EQ(m_resolver.calls("192.0.2.2"), 1);
    EXPECT_TRUE(column(2).contains("192.0.2.2:42012"));

    // A resolved IPv6 remote address: the name and the port, nothing of the numeric address.
    sockdiag::InetSocket six;
    six.family = AF_INET6;
    six.protocol = IPPROTO_TCP;
    six.remote = netlink::IpAddress::fromBytes(AF_INET6, "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x05");
    six.remotePort = 443;
    TEndpointNames names;
    names.byName = true;
    names.resolved = [](const netlink::IpAddress &) { return QStringLiteral("host6.example"); };
    EXPECT_EQ(RemoteAddressText(six, names), "host6.example:443");
    names.byName = false;
    EXPECT_EQ(RemoteAddressText(six, names), "[2001:db8::5]:443");
}

TEST_F(NetinfoNetns, CloseConnectionAsRootRemovesTheRowAndAbortsTheSocket)
{
    Sockets &s = *m_sockets;
    const int listener = s.listenOn("192.0.2.2", 7030);
    const auto [client, server] = s.connectTo(listener, "192.0.2.1", 43001, "192.0.2.2", 7030);
    TNetworkInfo &info = window();
    ASSERT_TRUE(info.ActionExecute(TypeConnections));
    const int row = rowWith(1, "192.0.2.1:43001");
    ASSERT_GE(row, 0);
    // Only established TCPv4 rows can be closed.
    EXPECT_FALSE(info.CanCloseConnection(rowWith(3, "LISTENING")));
    EXPECT_TRUE(info.CanCloseConnection(row));

    ASSERT_TRUE(info.CloseConnection(row));
    EXPECT_EQ(rowWith(1, "192.0.2.1:43001"), -1);
    EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
    char byte;
    errno = 0;
    // MSG_DONTWAIT keeps recv from blocking. ECONNABORTED shows the kernel ended the client's
    // socket, not just the row.
    EXPECT_EQ(::recv(client, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNABORTED);
    // The kernel agrees: the socket is closed (this process still holds it, so it is listed as closed
    // with all endpoints, and not at all without).
    ASSERT_TRUE(info.Refresh());
    const int closed = rowWith(1, "192.0.2.1:43001");
    ASSERT_GE(closed, 0);
    EXPECT_EQ(info.List().Row(closed).cells.value(3), "CLOSED");
    info.SetAllEndpoints(false);
    ASSERT_TRUE(info.Refresh());
    EXPECT_EQ(rowWith(1, "192.0.2.1:43001"), -1) << rows().join('\n').toStdString();
    Q_UNUSED(server);
}

// Runs as nobody inside the namespace (started by the test below): the close is refused with the
// system's text and the row stays.
TEST(NetinfoAsNobody, CloseConnectionIsRefused)
{
    // Normal runs skip this test. Only the child started below sets the variable.
    if (!qEnvironmentVariableIsSet(NobodyVariable))
        GTEST_SKIP() << "only runs as nobody inside the test's namespace";
    // A nonzero effective uid shows that setpriv dropped root before the test started.
    ASSERT_NE(::geteuid(), 0u);
    TKernelTables tables;
    QStringList errors;
    TNetInfoEnvironment env;
    env.tables = &tables;
    env.resolver = {};
    env.showError = [&](const QString &text) { errors << text; };
    TNetworkInfo info(env);
    info.SetByName(false);
    ASSERT_TRUE(info.ActionExecute(TypeConnections));
    const QString local = "192.0.2.1:" + qEnvironmentVariable(NobodyVariable);
    auto find = [&] {
        for (int i = 0; i < info.List().Count(); ++i)
            if (info.List().Row(i).cells.value(1) == local)
                return i;
        return -1;
    };
    const int row = find();
    ASSERT_GE(row, 0);
    EXPECT_TRUE(info.CanCloseConnection(row));
    EXPECT_FALSE(info.CloseConnection(row));
    // The refused close must report the system's text for EPERM, and it must report it only once.
    EXPECT_EQ(errors, QStringList{"Operation not permitted"});
    EXPECT_EQ(find(), row) << "the row stays";
    ASSERT_TRUE(info.Refresh());
    EXPECT_GE(find(), 0);
    // A skipped test also exits 0, so the parent looks for this marker to know the refusal was
    // really checked.
    std::printf("NOBODY-REFUSED\n");
}

TEST_F(NetinfoNetns, CloseConnectionAsNobodyShowsTheSystemsErrorAndTheRowStays)
{
    Sockets &s = *m_sockets;
    const int listener = s.listenOn("192.0.2.2", 7040);
    const auto [client, server] = s.connectTo(listener, "192.0.2.1", 44001, "192.0.2.2", 7040);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(NobodyVariable, "44001");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // setpriv runs the same test binary inside the namespace as nobody and nogroup, with no
    // supplementary groups and no inheritable capabilities. The gtest filter selects only the
    // refusal test.
    child.start("ip", {"netns", "exec", s_ns, "setpriv", "--reuid=nobody", "--regid=nogroup",
                       "--clear-groups", "--inh-caps=-all", QCoreApplication::applicationFilePath(),
                       "--gtest_filter=NetinfoAsNobody.CloseConnectionIsRefused"});
    // The child gets 30 seconds to finish, and its merged output is kept for the failure messages.
    ASSERT_TRUE(child.waitForFinished(30000));
    const QString out = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("NOBODY-REFUSED")) << out.toStdString();
    // The connection is still there and works.
    ASSERT_EQ(::send(client, "x", 1, 0), 1);
    char byte = 0;
    ASSERT_TRUE(
        test::waitFor([&] { return ::recv(server, &byte, 1, MSG_DONTWAIT) == 1; }, std::chrono::seconds(2)));
    EXPECT_EQ(byte, 'x');
}

// The kernel's exact look-up of one socket (what the service's peer check needs: the owner's uid).
TEST_F(NetinfoNetns, ExactSocketLookup)
{
    Sockets &s = *m_sockets;
    const int listener = s.listenOn("192.0.2.2", 7050);
    s.connectTo(listener, "192.0.2.1", 45001, "192.0.2.2", 7050);
    const auto a = [](const char *text) {
        in_addr address{};
        ::inet_pton(AF_INET, text, &address);
        return netlink::IpAddress::fromBytes(AF_INET, &address);
    };
    // The look-up names both endpoints exactly. The answer's uid must be this process's effective
    // uid.
    const auto found = sockdiag::find(AF_INET, IPPROTO_TCP, a("192.0.2.1"), 45001, a("192.0.2.2"), 7050);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->uid, ::geteuid());
    EXPECT_EQ(found->state, sockdiag::TcpEstablished);
    EXPECT_NE(found->inode, 0u);
    EXPECT_NE(found->cookie, 0u);
    // Changing only the local port by one finds nothing, so the match is exact and not by address
    // alone.
    EXPECT_FALSE(
        sockdiag::find(AF_INET, IPPROTO_TCP, a("192.0.2.1"), 45002, a("192.0.2.2"), 7050).has_value());
}
