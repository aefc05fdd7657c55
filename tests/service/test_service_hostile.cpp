// The Quarvoserv program under a hostile or careless local user, on the fixed ports 7800 and 3334 inside a
// private network namespace that this test process enters before anything else runs: descriptor
// exhaustion, a flood of refused connections, a stranger's console on 3334, clients that do not read, and
// a relay flood with fast and pausing readers.
#include "tests/support/privatenetwork.h"
#include "tests/support/servicetestkit.h"

#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <set>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quarvo;
using namespace quarvo::test;
using namespace std::chrono_literals;

namespace {

QString g_whyNot;
const bool g_privateNetwork = enterPrivateNetwork(&g_whyNot);

#if defined(__SANITIZE_ADDRESS__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

// Under AddressSanitizer freed memory waits in a quarantine (256 MB by default) before it is used again, so
// a program's peak grows by up to that much whatever it keeps. The services this test starts (they inherit
// the environment) get a small one, so that the growth limits below still measure what the service holds.
const bool g_smallQuarantine = [] {
    if (Sanitized) {
        const QByteArray options = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS", options + (options.isEmpty() ? "" : ":") + "quarantine_size_mb=8");
    }
    return Sanitized;
}();

// Runs the event loop for a fixed time: the length of a scenario step, not a wait for a result.
void holdFor(std::chrono::milliseconds time)
{
    waitFor([] { return false; }, time);
}

// The numbers of the process's open descriptors (every kind: sockets, pipes, files, devices).
std::set<int> openDescriptors(qint64 pid)
{
    std::set<int> numbers;
    const QStringList names = QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                  .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names)
        numbers.insert(name.toInt());
    return numbers;
}

// The descriptor limit that leaves the process exactly `room` new descriptors, once the number of its
// descriptors has stood still for half a second (bounded), so that what it opens after it has started
// listening is counted too. The limit is on descriptor numbers: an inherited high number takes no room
// below it, and a gap gives room.
rlim_t limitLeavingRoom(qint64 pid, int room)
{
    std::set<int> open = openDescriptors(pid);
    for (int i = 0, still = 0; i < 50 && still < 5; ++i) {
        holdFor(100ms);
        std::set<int> now = openDescriptors(pid);
        still = now == open ? still + 1 : 0;
        open = std::move(now);
    }
    int number = 0;
    for (int free = 0;; ++number)
        if (!open.count(number) && ++free == room)
            break;
    return static_cast<rlim_t>(number + 1);
}

// Sets the soft limit only: the hard one stays, so the limit can be raised again.
bool setDescriptorLimit(qint64 pid, rlim_t limit)
{
    rlimit value{};
    if (::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, nullptr, &value) != 0)
        return false;
    value.rlim_cur = std::min(limit, value.rlim_max);
    return ::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &value, nullptr) == 0;
}

// A non-blocking connection attempt to 127.0.0.1:7800 (may still be in progress when returned).
int openWithoutWaiting()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7800);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

// Runs a Python script as user nobody (another uid for the kernel, not in the allowed group).
class AsNobody
{
public:
    void start(const QString &script, const QStringList &args = {})
    {
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start("setpriv", QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                               "/usr/bin/python3", "-c", script} +
                                       args);
        m_process.waitForStarted(5000);
    }
    bool waitFinished(std::chrono::milliseconds limit)
    {
        return waitFor([this] { return m_process.state() == QProcess::NotRunning; }, limit);
    }
    ~AsNobody()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

private:
    QProcess m_process;
};

class HostileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!g_privateNetwork)
            GTEST_SKIP() << g_whyNot.toStdString();
        ASSERT_TRUE(cfg.isValid());
        // The folder is shared with user nobody (the impostor's record).
        QFile::setPermissions(cfg.path(), QFile::permissions(cfg.path()) | QFile::WriteOther |
                                              QFile::ExeOther | QFile::ReadOther);
        fakeOpenvpn = cfg.path() + "/fake-openvpn";
        ASSERT_TRUE(writeScript(fakeOpenvpn, "exec sleep 600"));
    }

    void startService(const QString &openvpn, ServiceProgram::Ready ready = ServiceProgram::Ready::Greeting)
    {
        QString why;
        ASSERT_TRUE(service.start(openvpn, cfg.path(), &why, ready)) << why.toStdString();
        ASSERT_GT(service.pid(), 0);
    }

    std::unique_ptr<LineClient> connectClient()
    {
        auto c = std::make_unique<LineClient>();
        EXPECT_TRUE(c->connectTo(7800));
        EXPECT_EQ(c->nextLine(5000), QByteArray("Welcome to Quarvo server"));
        return c;
    }

    bool answersVersion(int timeoutMs = 5000)
    {
        LineClient c;
        if (!c.connectTo(7800, timeoutMs) || c.nextLine(timeoutMs) != QByteArray("Welcome to Quarvo server"))
            return false;
        c.sendLine("version");
        return c.nextLine(timeoutMs) == QByteArray("2.0.0");
    }

    ScopedRoot root;
    QTemporaryDir cfg;
    QString fakeOpenvpn;
    ServiceProgram service;
};

TEST_F(HostileTest, AcceptingResumesAfterDescriptorExhaustion)
{
    // Nobody has been served yet when the descriptors run out; the limit leaves room for a few connections,
    // or for the accepted connection alone (then the access check itself has no descriptor to spare).
    for (const int room : {3, 1}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " descriptors");
        ServiceProgram program;
        QString why;
        ASSERT_TRUE(program.start(fakeOpenvpn, cfg.path(), &why, ServiceProgram::Ready::Listening))
            << why.toStdString();
        const qint64 pid = program.pid();
        if (Sanitized) {
            // The sanitizer's type check needs a pipe (two descriptors) the first time it meets an object's
            // type: without one it reports "invalid vptr" for a live object and ends the program. Under the
            // sanitizer a client is served before the descriptors run out, so the check has met the
            // client's types; the access decision it leaves is outlived, so the check of the flood's
            // clients reads the user database short of descriptors as in the normal build.
            ASSERT_TRUE(answersVersion());
            holdFor(1100ms);
        }
        ASSERT_TRUE(setDescriptorLimit(pid, limitLeavingRoom(pid, room)));
        // Stopped, the service cannot accept: 60 connections wait at once when it continues.
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
        std::vector<int> flood;
        for (int i = 0; i < 60; ++i)
            flood.push_back(openWithoutWaiting());
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGCONT), 0);
        holdFor(1500ms);
        for (const int fd : flood)
            ::close(fd);
        EXPECT_TRUE(answersVersion(5000)) << "no banner after the descriptors were free again\n"
                                          << readFile(program.logPath()).toStdString();
        EXPECT_FALSE(logLinesWith(program.logPath(), "[CMDIfClientConnect], accepting paused").isEmpty())
            << readFile(program.logPath()).toStdString();
    }
}

TEST_F(HostileTest, CheckThatCannotBeMadeTurnsTheClientAwayAsBusy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    ASSERT_NO_FATAL_FAILURE(startService(fakeOpenvpn));
    RegistryKey reg(Hive::LocalMachine);
    ASSERT_TRUE(reg.openKey("\\Software\\Veltrana\\Vanterm", false));
    ASSERT_TRUE(reg.writeString("allowed_group", "nogroup"));
    ASSERT_EQ(talkAsNobody(7800), "Welcome to Quarvo server\r\n2.0.0\r\n");
    // Past the time a decision is kept: the next check of this member reads the user database again, and
    // the lowered limit leaves no descriptor for that.
    holdFor(1100ms);
    ASSERT_TRUE(setDescriptorLimit(service.pid(), limitLeavingRoom(service.pid(), 1)));
    EXPECT_EQ(talkAsNobody(7800), "Sorry, too many clients\r\n");
    EXPECT_FALSE(logLinesWith(service.logPath(), "could not check the client").isEmpty());
    EXPECT_TRUE(logLinesWith(service.logPath(), "access denied").isEmpty());
    // With descriptors to spare again the member is served.
    ASSERT_TRUE(setDescriptorLimit(service.pid(), 1024));
    EXPECT_EQ(talkAsNobody(7800), "Welcome to Quarvo server\r\n2.0.0\r\n")
        << readFile(service.logPath()).toStdString();
}

TEST_F(HostileTest, RefusedFloodLeavesTheServiceAnswering)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    ASSERT_NO_FATAL_FAILURE(startService(fakeOpenvpn));
    ASSERT_TRUE(answersVersion()); // a client was served before the flood
    ASSERT_TRUE(setDescriptorLimit(service.pid(), 32));
    // A stranger opens connections as fast as it can for two seconds, keeping up to 50 at a time.
    AsNobody flood;
    flood.start(R"(
import socket, time, collections
open_ = collections.deque()
end = time.monotonic() + 2.0
while time.monotonic() < end:
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", 7800))
    except BlockingIOError:
        pass
    open_.append(s)
    if len(open_) > 50:
        open_.popleft().close()
)");
    ASSERT_TRUE(flood.waitFinished(10s));
    EXPECT_TRUE(answersVersion(5000));
    EXPECT_FALSE(logLinesWith(service.logPath(), "access denied").isEmpty());
}

TEST_F(HostileTest, ForeignConsoleOnTheConsolePortGetsNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a console as another user";
    if (!QFile::exists("/usr/sbin/openvpn"))
        GTEST_SKIP() << "openvpn is not installed (/usr/sbin/openvpn)";
    ASSERT_TRUE(writeFile(cfg.path() + "/ca.crt", "not a certificate\n"));
    ASSERT_TRUE(writeFile(cfg.path() + "/hold.ovpn", HoldConfig));
    ASSERT_NO_FATAL_FAILURE(startService("/usr/sbin/openvpn"));
    auto c = connectClient();
    // A stranger listens on 127.0.0.1:3334 first, greets like OpenVPN and records what it receives; it
    // takes connections at once, or only after a while (until then a connection has no owner of its own).
    for (const char *acceptAfter : {"0", "2.5"}) {
        SCOPED_TRACE(std::string("accepting after ") + acceptAfter + " s");
        const QString record = cfg.path() + "/impostor-" + acceptAfter + ".txt";
        const qsizetype refusedBefore = logLinesWith(service.logPath(), "belongs to user nobody").size();
        AsNobody impostor;
        impostor.start(R"(
import socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 3334))
server.listen(8)
server.settimeout(30)
out = open(sys.argv[1], "ab", buffering=0)
out.write(b"LISTENING\n")
time.sleep(float(sys.argv[2]))
while True:
    try:
        c, _ = server.accept()
    except OSError:
        break
    out.write(b"ACCEPTED\n")
    try:
        c.sendall(b">INFO:OpenVPN Management Interface\r\n>HOLD:Waiting for hold release:0\r\n")
        c.settimeout(0.5)
        while True:
            data = c.recv(4096)
            if not data:
                break
            out.write(b"RECEIVED " + data + b"\n")
    except OSError:
        pass
)",
                       {record, acceptAfter});
        ASSERT_TRUE(waitFor([&] { return readFile(record).contains("LISTENING"); }, 10s));

        c->sendLine("start hold.ovpn,127.0.0.1,1");
        EXPECT_EQ(c->nextLine(10000), QByteArray("FAIL, could not connect to management console"));
        c->sendLine("ovpn username \"Auth\" \"tech1\"");
        EXPECT_EQ(c->nextLine(), QByteArray("FAIL, not connected to openvpn management console"));
        c->sendLine("ovpn password \"Auth\" \"Secret-1\"");
        EXPECT_EQ(c->nextLine(), QByteArray("FAIL, not connected to openvpn management console"));
        c->sendLine("stop");
        c->nextLine();
        // Whatever reached the stranger has been received once it has taken its connections.
        holdFor(1500ms);

        const QByteArray seen = readFile(record);
        EXPECT_FALSE(seen.contains("RECEIVED")) << seen.toStdString();
        EXPECT_EQ(logLinesWith(service.logPath(), "belongs to user nobody").size() - refusedBefore, 4)
            << "the service did not reach the stranger's console four times";
    }
    EXPECT_TRUE(logLinesWith(service.logPath(), "[MANAGEMENT], >HOLD").isEmpty());
}

TEST_F(HostileTest, ClientThatClosesBeforeTheCheckIsNotServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    ASSERT_NO_FATAL_FAILURE(startService(fakeOpenvpn));
    // A stranger's socket that is closed before the service looks has no owner in the socket table any
    // more (the kernel reports uid 0 for it): its commands must not be carried out.
    ASSERT_EQ(::kill(static_cast<pid_t>(service.pid()), SIGSTOP), 0);
    AsNobody stranger;
    stranger.start(R"(
import socket
s = socket.create_connection(("127.0.0.1", 7800))
s.sendall(b"version\r\nwho\r\n")
s.close()
)");
    const bool finished = stranger.waitFinished(10s);
    ASSERT_EQ(::kill(static_cast<pid_t>(service.pid()), SIGCONT), 0);
    ASSERT_TRUE(finished);
    ASSERT_TRUE(answersVersion()); // the service has handled the stranger's connection by now
    EXPECT_EQ(logLinesWith(service.logPath(), "[telnet], version").size(), 1); // only our own
    EXPECT_TRUE(logLinesWith(service.logPath(), "[telnet], who").isEmpty());
    EXPECT_EQ(logLinesWith(service.logPath(), "access denied for unknown user").size(), 1);
}

TEST_F(HostileTest, ConsoleOfTheStartedProcessIsUsedWhateverItsUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a console as another user";
    // The started program itself serves the console, but as user nobody (as OpenVPN may after dropping
    // its rights): the service finds the listening socket among that process's descriptors.
    const QString console = cfg.path() + "/own-console";
    ASSERT_TRUE(writeScript(
        console, R"(exec setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import socket, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 3334))
server.listen(1)
c, _ = server.accept()
c.sendall(b">INFO:own console\r\n")
time.sleep(60)
')"));
    ASSERT_NO_FATAL_FAILURE(startService(console));
    auto c = connectClient();
    c->sendLine("start quarvo.ovpn,127.0.0.1,1");
    EXPECT_EQ(c->nextLine(10000), QByteArray("OK")) << readFile(service.logPath()).toStdString();
    EXPECT_EQ(c->nextLine(), QByteArray("MANAGEMENT >INFO:own console"));
    EXPECT_TRUE(logLinesWith(service.logPath(), "not to the started openvpn").isEmpty());
    c->sendLine("stop");
    EXPECT_EQ(c->nextLine(), QByteArray("OK"));
}

// Starts OpenVPN's stand-in with a console on 3334 in this process; the relay goes to `target`.
class RelayTest : public HostileTest
{
protected:
    void startWithConsole()
    {
        ASSERT_TRUE(console.isListening());
        ASSERT_NO_FATAL_FAILURE(startService(fakeOpenvpn));
        baselineKiB = peakMemoryKiB(service.pid());
    }

    // Sends the start on a client of its own; a client that connects afterwards gets the relay.
    void startOpenvpn()
    {
        starter = connectClient();
        starter->sendLine("start quarvo.ovpn,127.0.0.1,1");
        ASSERT_EQ(starter->nextLine(5000), QByteArray("OK"));
        ASSERT_TRUE(console.waitConnected(5000));
        ASSERT_EQ(starter->nextLine(5000), QByteArray("MANAGEMENT >INFO:flood console"));
    }

    qint64 growthKiB() const { return peakMemoryKiB(service.pid()) - baselineKiB; }

    // Waits until the console's flood has finished or has stood still for a second (bounded).
    void waitFloodFinishedOrHeld()
    {
        qint64 last = -1;
        int still = 0;
        for (int i = 0; i < 300 && !console.finished() && still < 10; ++i) {
            holdFor(100ms);
            still = console.written() == last ? still + 1 : 0;
            last = console.written();
        }
    }

    FloodConsole console{3334};
    std::unique_ptr<LineClient> starter;
    qint64 baselineKiB = 0;
};

TEST_F(RelayTest, ClientThatReadsNothingIsDroppedAndOthersAreServed)
{
    ASSERT_NO_FATAL_FAILURE(startWithConsole());
    // This client asks for the help text again and again and never reads a reply.
    RawLineClient greedy;
    ASSERT_TRUE(greedy.connectTo(7800, 4096));
    QByteArray requests;
    for (int i = 0; i < 1000; ++i)
        requests += "help\r\n";
    for (int round = 0; round < 200 && greedy.sendSome(requests) >= 0; ++round)
        holdFor(5ms);
    ASSERT_TRUE(waitFor([&] { return !logLinesWith(service.logPath(), "reads nothing").isEmpty(); }, 20s));
    EXPECT_LT(growthKiB(), 24 * 1024);
    EXPECT_TRUE(answersVersion());
}

TEST_F(RelayTest, RelayTargetThatReadsNothingHoldsTheConsoleBack)
{
    ASSERT_NO_FATAL_FAILURE(startWithConsole());
    ASSERT_NO_FATAL_FAILURE(startOpenvpn());
    RawLineClient target; // connects last: the relay goes here
    ASSERT_TRUE(target.connectTo(7800, 4096));
    auto &other = starter;
    console.flood(1000000);
    waitFloodFinishedOrHeld();
    // The service stopped reading the console instead of keeping 60 MB for a client that takes nothing.
    EXPECT_FALSE(console.finished());
    EXPECT_LT(growthKiB(), 24 * 1024);
    other->sendLine("version");
    EXPECT_EQ(other->nextLine(), QByteArray("2.0.0"));
    // Once that client has gone, the console is read again (the lines are only logged now).
    target.close();
    EXPECT_TRUE(waitFor([&] { return console.finished(); }, 60s));
}

TEST_F(RelayTest, EveryLineArrivesInOrderWithAFastAndAPausingReader)
{
    ASSERT_NO_FATAL_FAILURE(startWithConsole());
    struct Reader
    {
        const char *name;
        int pauseAtLine; // -1: never
    };
    constexpr int count = 1000000;
    ASSERT_NO_FATAL_FAILURE(startOpenvpn());
    RawLineClient reader; // connects last: the relay goes here
    ASSERT_TRUE(reader.connectTo(7800));
    ASSERT_EQ(reader.nextLine(), QByteArray("Welcome to Quarvo server"));
    for (const Reader how : {Reader{"fast", -1}, Reader{"pausing", count / 3}}) {
        SCOPED_TRACE(how.name);
        const qint64 before = console.written();
        console.flood(count * (how.pauseAtLine < 0 ? 1 : 2)); // the second flood follows the first
        const int first = how.pauseAtLine < 0 ? 0 : count;
        int received = 0;
        bool inOrder = true;
        for (; received < count; ++received) {
            if (received == how.pauseAtLine)
                holdFor(3s);
            const auto line = reader.nextLine(20000);
            if (!line)
                break;
            if (inOrder && *line != "MANAGEMENT " + FloodConsole::floodLine(first + received)) {
                inOrder = false;
                ADD_FAILURE() << "line " << received << ": " << line->toStdString();
            }
        }
        EXPECT_EQ(received, count);
        EXPECT_TRUE(inOrder);
        EXPECT_EQ(console.written() - before, qint64(count) * 60);
        EXPECT_LT(growthKiB(), 48 * 1024);
    }
}

} // namespace
