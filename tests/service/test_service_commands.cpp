// The command interface and OpenVPN supervision of an in-process service on real loopback sockets, with a
// script standing in for openvpn and a fake management console (the real openvpn is in the peer test).
#include "platform/registry.h"
#include "platform/servicecontrol.h"
#include "service/quarvoservice.h"
#include "shared/diaglog.h"
#include "shared/osinfo.h"
#include "tests/support/servicetestkit.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

using namespace quarvo;
using namespace quarvo::service;
using namespace quarvo::test;
using namespace std::chrono_literals;

namespace {

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    // Port 0 lets the system pick a free port; closing the server straight away leaves that port
    // with no listener, so connecting there is refused.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 port = s.serverPort();
    s.close();
    return port;
}

// Each test gets a scoped root (so the registry store and pid file land under it), a program
// folder, a config folder, a fake management console and, once startService is called, an
// in-process service. The service is declared last, so it is destroyed before the folders and
// console it uses.
class ServiceTest : public ::testing::Test
{
protected:
    // This runs once for the whole suite, before any test, so every service log line uses the
    // service flavor.
    static void SetUpTestSuite() { ConfigureProcessLog(DiagnosticLog::Flavor::Service); }

    void SetUp() override
    {
        // isValid is false when a temporary folder could not be created, and every later path
        // depends on both folders.
        ASSERT_TRUE(prog.isValid() && cfg.isValid());
        // Stands in for openvpn: records its arguments, folder and nice level, then waits to be killed.
        fakeOvpn = cfg.path() + "/fake-openvpn";
        // Each argument goes on its own line of args.txt, the script then records its working
        // folder and nice level, and exec makes sleep take over the same pid, so the process the
        // service started stays alive until it is killed.
        ASSERT_TRUE(writeScript(fakeOvpn, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt\n"
                                          "pwd > cwd.txt\nnice > nice.txt\nexec sleep 60"));
        // The priority class written here shows up later as PriorityClass 128 and as a nice level
        // of -10.
        writeServiceSettings(prog.path() + "/Quarvoserv", fakeOvpn, cfg.path(), "HIGH_PRIORITY_CLASS");
    }

    void TearDown() override
    {
        // Stopping before the reset lets the service stop openvpn and remove its pid file while
        // the fixture still exists; whether the stop succeeded is ignored.
        if (service) {
            bool stopped = false;
            service->ServiceStop(stopped);
        }
        service.reset();
    }

    // The adjust callback runs after the defaults are set, so a test can override any of them.
    // Command port 0 lets the system choose, and the chosen port is read back through commandPort.
    // A 100 ms management retry keeps the failure paths short.
    void startService(const std::function<void(ServiceOptions &)> &adjust = {})
    {
        ServiceOptions o;
        o.baseName = "Quarvoserv";
        o.programFolder = prog.path();
        o.commandPort = 0;
        o.managementPort = console.port();
        o.managementRetryMs = 100;
        if (adjust)
            adjust(o);
        service = std::make_unique<TQuarvoservice>(o);
        bool started = false;
        service->ServiceStart(started);
        EXPECT_TRUE(started);
    }

    // Every new connection gets the welcome line first; consuming it here keeps the test's later
    // reads lined up with the replies.
    std::unique_ptr<LineClient> connectClient()
    {
        auto c = std::make_unique<LineClient>();
        EXPECT_TRUE(c->connectTo(service->commandPort()));
        EXPECT_EQ(c->nextLine(), QByteArray("Welcome to Quarvo server"));
        return c;
    }

    QString logPath() const { return prog.path() + "/vpnservicelog.txt"; }
    QByteArray cfgFile(const char *name) const { return readFile(cfg.path() + "/" + name); }

    ScopedRoot root;
    QTemporaryDir prog;
    QTemporaryDir cfg;
    QString fakeOvpn;
    FakeConsole console;
    std::unique_ptr<TQuarvoservice> service;
};

TEST_F(ServiceTest, RepliesOfTheCommands)
{
    startService();
    auto c = connectClient();
    // Help text lines end in CR LF. Splitting at LF leaves a CR on each line, which chopped
    // removes, plus one empty piece after the final LF, which is dropped.
    QList<QByteArray> help = TQuarvoservice::HelpText().toLatin1().split('\n');
    help.removeLast(); // after the last line end
    QList<QByteArray> helpLines;
    for (const QByteArray &l : help)
        helpLines.append(l.chopped(1));

    // The cases show that command words ignore case, that extra CRs before the LF vanish, and that
    // a backspace removes the character before it ("hel\blp" becomes help). A trailing space is
    // kept, so "help " is unknown. A tab becomes spaces up to column 8: 'a' plus seven spaces.
    // Non-ASCII bytes are echoed back unchanged. Shell syntax in a route, and a start with a path
    // outside the config folder or an option-like server, are refused.
    const struct
    {
        QByteArray sent;
        QList<QByteArray> reply;
    } cases[] = {
        {"\xc3\xa4\r\n", {"Unknown command: '\xc3\xa4'"}},
        {"version\r\n", {"2.0.0"}},
        {"VERSION\r\n", {"2.0.0"}},
        {"help\r\n", helpLines},
        {"HELP\r\n", helpLines},
        {"Help\r\r\r\n", helpLines},
        {"hel\blp\r\n", helpLines},
        {"help \r\n", {"Unknown command: 'help '"}},
        {"\r\n", {"Unknown command: ''"}},
        {"Start p.ovpn\r\n", {"Unknown command: 'Start p.ovpn'"}},
        {"a\tb\r\n", {"Unknown command: 'a       b'"}},
        {"ovpn state\r\n", {"FAIL, not connected to openvpn management console"}},
        {"stop\r\n", {"FAIL"}},
        {"stopnow\r\n", {"FAIL"}},
        {"system\r\n", {OsDescription().toLatin1()}},
        {"route add 1.2.3.0 mask 255.255.255.0 1.1.1.1; reboot\r\n", {"FAIL"}},
        {"start ../../etc/x.ovpn,srv\r\n", {"FAIL, could not start"}},
        {"start p.ovpn,--up\r\n", {"FAIL, could not start"}},
    };
    // Each case reads exactly as many lines as it expects; a reply with extra lines would be
    // caught by the empty-buffer check below.
    for (const auto &k : cases) {
        c->send(k.sent);
        EXPECT_EQ(c->lines(k.reply.size()), k.reply) << k.sent.toStdString();
    }
    // The time is formatted both before and after the query, so the check still holds if the clock
    // moves on to the next formatted value in between.
    const QString before = TQuarvoservice::FormatTime(QDateTime::currentDateTime());
    c->sendLine("time");
    const QString time = QString::fromLocal8Bit(c->nextLine().value_or(""));
    EXPECT_TRUE(time == before || time == TQuarvoservice::FormatTime(QDateTime::currentDateTime()))
        << time.toStdString();
    // Nothing else was sent.
    c->sendLine("version");
    EXPECT_EQ(c->nextLine(), QByteArray("2.0.0"));
    // An empty buffer shows that no reply carried more lines than the cases expected.
    EXPECT_TRUE(c->pendingBytes().isEmpty());
    // The refused route and start cases above must each have left a log entry naming the refusal.
    EXPECT_FALSE(logLinesWith(logPath(), "[StartOVPNService], refused: ").isEmpty());
    EXPECT_FALSE(logLinesWith(logPath(), "[StartRouteCMD], refused: ").isEmpty());
}

// A framed answer of the diagnostic queries: "OK, <n> bytes", n bytes, an empty line. The bytes, or
// the "FAIL, ..." line.
QByteArray framedAnswer(LineClient &c)
{
    // A missing line becomes "(no answer)", so a timeout surfaces as a readable mismatch instead
    // of an empty header.
    const QByteArray header = c.nextLine().value_or("(no answer)");
    if (!header.startsWith("OK, ") || !header.endsWith(" bytes"))
        return header;
    // "OK, " is 4 bytes and " bytes" is 6, so for "OK, 12 bytes" (size 12) mid(4, 2) yields "12".
    const qsizetype size = header.mid(4, header.size() - 10).toLongLong();
    QByteArray data;
    // Lines are read and their CR LF restored until the data holds n bytes plus the 2 bytes of the
    // closing empty line; those 2 bytes are then chopped off.
    while (data.size() < size + 2) {
        const auto line = c.nextLine();
        // If the connection ends early, the partial body is returned marked as cut, so the
        // comparison shows how far it got.
        if (!line)
            return "(cut: " + data + ")";
        data += *line + "\r\n";
    }
    EXPECT_EQ(data.size(), size + 2);
    return data.chopped(2);
}

TEST_F(ServiceTest, LogQueryAnswersTheEndOfTheServiceLog)
{
    startService();
    auto c = connectClient();
    // Fifty time queries make the log grow past 1000 bytes, so a 300-byte tail is a real cut and
    // not the whole log.
    for (int i = 0; i < 50; ++i)
        c->sendLine("time");
    c->lines(50);
    const QByteArray log = readFile(logPath());
    ASSERT_GT(log.size(), 1000);

    c->sendLine("log");
    const QByteArray all = framedAnswer(*c);
    // Everything up to the query's own entry (written before the answer).
    EXPECT_TRUE(all.startsWith(log.left(200))) << all.left(200).toStdString();
    EXPECT_TRUE(all.contains("[telnet], log\r\n"));

    c->sendLine("log 300");
    const QByteArray tail = framedAnswer(*c);
    EXPECT_LE(tail.size(), 300);
    EXPECT_GT(tail.size(), 0);
    // The cut begins at a whole entry: the date of an entry's stamp.
    EXPECT_TRUE(readFile(logPath()).contains("\r\n" + tail));
    EXPECT_TRUE(tail.endsWith("[telnet], log 300\r\n")) << tail.toStdString();

    // Accepted sizes are 1 to 1048576; non-numbers, zero, negatives and 99999999 all get the same
    // refusal.
    for (const char *bad : {"log x", "log 0", "log -5", "log 99999999"}) {
        c->sendLine(bad);
        EXPECT_EQ(c->nextLine(), QByteArray("FAIL, the size must be a number from 1 to 1048576")) << bad;
    }
    c->sendLine("logs");
    EXPECT_EQ(c->nextLine(), QByteArray("Unknown command: 'logs'"));
}

TEST_F(ServiceTest, OpenvpnVersionQueryRunsTheConfiguredProgram)
{
    // Like openvpn: the version text on standard output, exit code 1.
    const QString versioned = cfg.path() + "/versioned-openvpn";
    // The script exits 3 unless its first argument is --version and otherwise exits 1, so an OK
    // reply shows that the nonzero exit of a version run is not treated as a failure.
    ASSERT_TRUE(writeScript(versioned,
                            "[ \"$1\" = --version ] || exit 3\n"
                            "printf 'OpenVPN 2.6.99 x86_64-pc-linux-gnu\\nbuilt for tests\\n'\nexit 1"));
    writeServiceSettings(prog.path() + "/Quarvoserv", versioned, cfg.path());
    startService();
    auto c = connectClient();
    c->sendLine("openvpn version");
    // The second command is sent before the first is answered, and its reply must still come after
    // the first one's.
    c->sendLine("version"); // answered after the first reply
    EXPECT_EQ(framedAnswer(*c), "OpenVPN 2.6.99 x86_64-pc-linux-gnu\nbuilt for tests\n");
    EXPECT_EQ(c->nextLine(), QByteArray("2.0.0"));
    // The service is destroyed so it can start again with settings that name a program that does
    // not exist.
    service.reset();

    writeServiceSettings(prog.path() + "/Quarvoserv", cfg.path() + "/missing-openvpn", cfg.path());
    startService();
    c = connectClient();
    c->sendLine("openvpn version");
    // The failure reply names the full path of the program that could not be run.
    EXPECT_EQ(c->nextLine(),
              QByteArray("FAIL, cannot start " + QFile::encodeName(cfg.path()) + "/missing-openvpn"));
}

TEST_F(ServiceTest, ADiagnosticQueryGivesTheRelayBack)
{
    startService();
    auto c = connectClient();
    c->sendLine("start p.ovpn,192.0.2.10");
    EXPECT_EQ(c->nextLine(), QByteArray("OK"));
    EXPECT_EQ(c->nextLine(), QByteArray("MANAGEMENT >INFO:fake console"));

    // A report's connection: it takes the relay when it connects, and gives it back with its first query;
    // its leaving takes nothing from the client.
    auto asking = connectClient();
    // A newly connected client is recorded as the last command client at once, before it sends
    // anything.
    EXPECT_EQ(service->LastCommandClient()->peerPort(), asking->socket().localPort());
    asking->sendLine("log 100");
    EXPECT_TRUE(asking->nextLine().value_or("").startsWith("OK, "));
    // After the asking client's query, console output is relayed to the client that started
    // openvpn again.
    console.sendLine(">STATE:1,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,");
    EXPECT_EQ(c->nextLine(), QByteArray("MANAGEMENT >STATE:1,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,"));
    // The asking client disconnects, and the relay stays with c.
    asking.reset();
    console.sendLine(">STATE:2,RECONNECTING,connection-reset,,,,,");
    EXPECT_EQ(c->nextLine(), QByteArray("MANAGEMENT >STATE:2,RECONNECTING,connection-reset,,,,,"));

    // Any other command leaves the relay with the client that connected last.
    auto other = connectClient();
    other->sendLine("version");
    EXPECT_EQ(other->nextLine(), QByteArray("2.0.0"));
    console.sendLine(">STATE:3,WAIT,,,,,,");
    EXPECT_EQ(other->nextLine(), QByteArray("MANAGEMENT >STATE:3,WAIT,,,,,,"));
    EXPECT_TRUE(c->pendingBytes().isEmpty());
}

TEST_F(ServiceTest, WhoListsNewestFirstAndExitCloses)
{
    startService();
    auto first = connectClient();
    auto second = connectClient();
    first->sendLine("who");
    // The reply is a count line and then one line per client, newest connection first, each
    // starting with its address and port.
    const QList<QByteArray> who = first->lines(3);
    ASSERT_EQ(who.size(), 3);
    EXPECT_EQ(who[0], "There are 2 connected users:");
    EXPECT_TRUE(who[1].startsWith("127.0.0.1:" + QByteArray::number(second->socket().localPort()) + " "))
        << who[1].toStdString();
    EXPECT_TRUE(who[2].startsWith("127.0.0.1:" + QByteArray::number(first->socket().localPort()) + " "))
        << who[2].toStdString();

    // exit: closed after pending output; lines behind it are not carried out.
    second->send("version\r\nexit\r\nversion\r\n");
    EXPECT_EQ(second->nextLine(), QByteArray("2.0.0"));
    EXPECT_TRUE(second->waitClosed());
    EXPECT_TRUE(second->pendingBytes().isEmpty());
    first->sendLine("who");
    // Only the count line and one entry are read, since one client is left.
    EXPECT_EQ(first->lines(2).value(0), "There are 1 connected users:");
}

TEST_F(ServiceTest, LineLimitClosesWithoutReply)
{
    startService();
    auto c = connectClient();
    // A 2048-byte line is still within the limit: the reply is the unknown-command prefix with all
    // 2048 bytes echoed inside the quotes.
    c->send(QByteArray(2048, 'a') + "\r\n");
    EXPECT_EQ(c->nextLine()->size(), QByteArray("Unknown command: ''").size() + 2048);
    // 3000 bytes with no line end exceed the limit, so the connection is closed without any reply.
    c->send(QByteArray(3000, 'x'));
    EXPECT_TRUE(c->waitClosed());
    EXPECT_TRUE(c->pendingBytes().isEmpty());
    // The lines before an over-long one in the same read are not answered either.
    auto d = connectClient();
    // The complete version line in the same read as the over-long data is dropped too.
    d->send("version\r\n" + QByteArray(3000, 'x'));
    EXPECT_TRUE(d->waitClosed());
    EXPECT_TRUE(d->pendingBytes().isEmpty());
    EXPECT_EQ(logLinesWith(logPath(), "[ClientLineLimitExceeded]").size(), 2);
}

TEST_F(ServiceTest, StartRelayOvpnStop)
{
    startService();
    auto c = connectClient();
    // The fields are config, server, port, protocol, an unchecked field, proxy port, proxy host,
    // another unchecked field and the ip-win32 method. TCP becomes tcp-client; proxy1 and 8080
    // become --http-proxy proxy1 8080 auto, and adaptive becomes --ip-win32 adaptive, preceded by
    // --ignore-unknown-option for ip-win32 and auto-proxy.
    c->sendLine("start p.ovpn,192.0.2.10,1194,TCP,static,8080,proxy1,1,adaptive");
    EXPECT_EQ(c->nextLine(), QByteArray("OK"));
    EXPECT_EQ(c->nextLine(), QByteArray("MANAGEMENT >INFO:fake console"));
    const qint64 pid = service->OvpnProcessId();
    ASSERT_GT(pid, 0);
    // nice.txt is the last file the script writes, so once it has content, args.txt and cwd.txt
    // are complete.
    ASSERT_TRUE(waitFor([&] { return !cfgFile("nice.txt").isEmpty(); }, 5s));
    EXPECT_EQ(
        cfgFile("args.txt"),
        "--config\n" + QFile::encodeName(cfg.path()) +
            "/p.ovpn\n--remote\n192.0.2.10\n--log-append\n../log/openvpn.log\n--port\n1194\n--proto\n"
            "tcp-client\n--ignore-unknown-option\nip-win32\nauto-proxy\n--ip-win32\nadaptive\n--http-proxy\n"
            "proxy1\n8080\nauto\n");
    // pwd prints the resolved folder, so it is compared with the canonical path of the config
    // folder.
    EXPECT_EQ(cfgFile("cwd.txt").trimmed(), QFile::encodeName(QDir(cfg.path()).canonicalPath()));
    EXPECT_EQ(cfgFile("nice.txt").trimmed(), "-10");
    // In the log the program and config folder come first, then the arguments, with paths in
    // double quotes.
    const QByteArray startLine = logLinesWith(logPath(), "[StartOVPNService], start ").value(0);
    EXPECT_EQ(startLine.mid(startLine.indexOf("[StartOVPNService]")),
              "[StartOVPNService], start " + QFile::encodeName(fakeOvpn + "," + cfg.path()) +
                  ", --config \"" + QFile::encodeName(cfg.path()) +
                  "/p.ovpn\" --remote 192.0.2.10 --log-append \"../log/openvpn.log\" --port 1194 --proto "
                  "tcp-client --ip-win32 adaptive --http-proxy proxy1 8080 auto");

    c->sendLine("start p.ovpn,192.0.2.10");
    EXPECT_EQ(c->nextLine(), QByteArray("FAIL, already running"));

    // Management commands go to the console unchanged; the password never reaches the log.
    c->sendLine("ovpn password 'Auth' s3cret");
    // Text after the first five characters is forwarded: "ovpn password ..." loses "ovpn ", and
    // "ovpnstate" loses "ovpns", which sends "tate".
    c->sendLine("ovpnstate");
    ASSERT_TRUE(waitFor([&] { return console.received.size() >= 2; }, 3s));
    EXPECT_EQ(console.received, QList<QByteArray>({"password 'Auth' s3cret", "tate"}));
    // The logged line has the quotes removed and the password masked, and no log line contains the
    // password.
    EXPECT_EQ(logLinesWith(logPath(), "[telnet], ovpn password Auth ********").size(), 1);
    EXPECT_TRUE(logLinesWith(logPath(), "s3cret").isEmpty());
    console.sendLine("SUCCESS: password is correct");
    EXPECT_EQ(c->nextLine(), QByteArray("MANAGEMENT SUCCESS: password is correct"));

    c->sendLine("stop");
    EXPECT_EQ(c->nextLine(), QByteArray("OK"));
    // kill with signal 0 only checks whether the pid exists; failing shows that the stop ended the
    // process.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
    c->sendLine("stop");
    // With nothing running, a second stop fails.
    EXPECT_EQ(c->nextLine(), QByteArray("FAIL"));
    c->sendLine("ovpn state");
    EXPECT_EQ(c->nextLine(), QByteArray("FAIL, not connected to openvpn management console"));
    EXPECT_EQ(logLinesWith(logPath(), "[StopOVPNService], openvpn service stopped.").size(), 1);
}

TEST_F(ServiceTest, RefusingConsoleGivesFourAttemptsWhileOtherCommandsGoOn)
{
    startService([](ServiceOptions &o) { o.managementPort = closedPort(); });
    auto c = connectClient();
    c->sendLine("start p.ovpn,192.0.2.10");
    c->sendLine("version");
    // The start reply waits; the version reply does not.
    EXPECT_EQ(c->nextLine(), QByteArray("2.0.0"));
    EXPECT_EQ(c->nextLine(), QByteArray("FAIL, could not connect to management console"));
    // Waiting 500 ms beyond the failure shows that no fifth attempt is logged.
    ASSERT_FALSE(
        waitFor([&] { return logLinesWith(logPath(), "could not connect to openvpn").size() > 4; }, 500ms));
    const auto attempts = logLinesWith(logPath(), "could not connect to openvpn management console (");
    EXPECT_EQ(attempts.size(), 4);
    // OpenVPN stays; the next start says so until a stop.
    c->sendLine("start p.ovpn,192.0.2.10");
    EXPECT_EQ(c->nextLine(), QByteArray("FAIL, already running"));
    c->sendLine("stop");
    EXPECT_EQ(c->nextLine(), QByteArray("OK"));
}

TEST_F(ServiceTest, ConsoleOpenedAfterTheFirstAttemptIsTakenBeforeTheRetry)
{
    // As OpenVPN does: the console opens a little after the process started, so the first attempt is
    // refused. The start is answered once the console listens, not at the (here 5 s) retry, and the log
    // shows the one failed attempt only.
    const quint16 port = closedPort();
    startService([port](ServiceOptions &o) {
        o.managementPort = port;
        o.managementRetryMs = 5000;
    });
    auto c = connectClient();
    c->sendLine("start p.ovpn,192.0.2.10");
    ASSERT_TRUE(
        waitFor([&] { return logLinesWith(logPath(), "could not connect to openvpn").size() == 1; }, 3s));
    QTcpServer late;
    QList<QTcpSocket *> accepted;
    QObject::connect(&late, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = late.nextPendingConnection()) {
            accepted.append(s);
            s->write(">INFO:late console\r\n");
        }
    });
    ASSERT_TRUE(late.listen(QHostAddress::LocalHost, port));
    // A 3000 ms wait against a 5000 ms retry shows the start was answered when the console began
    // listening, not at the next retry.
    EXPECT_EQ(c->nextLine(3000), QByteArray("OK"));
    EXPECT_EQ(c->nextLine(), QByteArray("MANAGEMENT >INFO:late console"));
    // A single accepted connection shows that one attempt reached the late console.
    EXPECT_EQ(accepted.size(), 1);
    EXPECT_EQ(logLinesWith(logPath(), "could not connect to openvpn").size(), 1);
    EXPECT_TRUE(service->ManagementConnected());
    c->sendLine("stop");
    EXPECT_EQ(c->nextLine(), QByteArray("OK"));
}

TEST_F(ServiceTest, StopWhileStartWaitsAnswersTheWaitingStart)
{
    startService([](ServiceOptions &o) {
        o.managementPort = closedPort();
        o.managementRetryMs = 5000;
    });
    auto c = connectClient();
    c->sendLine("start p.ovpn,192.0.2.10");
    ASSERT_TRUE(
        waitFor([&] { return logLinesWith(logPath(), "could not connect to openvpn").size() == 1; }, 3s));
    auto other = connectClient();
    // A stop from another client ends the wait, and the waiting start is answered with the console
    // failure.
    other->sendLine("stop");
    EXPECT_EQ(other->nextLine(), QByteArray("OK"));
    EXPECT_EQ(c->nextLine(1000), QByteArray("FAIL, could not connect to management console"));
}

TEST_F(ServiceTest, ClientGoneWhileStartWaitsLosesOnlyItsReply)
{
    startService();
    auto older = connectClient();
    {
        auto leaving = connectClient();
        leaving->sendLine("start p.ovpn,192.0.2.10");
        // abort drops the connection without a clean close while the start is still pending.
        leaving->socket().abort();
    }
    ASSERT_TRUE(waitFor([&] { return service->ManagementConnected(); }, 3s));
    ASSERT_TRUE(
        waitFor([&] { return !logLinesWith(logPath(), "[MANAGEMENT], >INFO:fake console").isEmpty(); }, 3s));
    // The relay goes to the client that connected last; it left, so the older one gets nothing.
    older->sendLine("ovpn hold release");
    ASSERT_TRUE(waitFor([&] { return console.received.contains("hold release"); }, 3s));
    older->sendLine("version");
    EXPECT_EQ(older->nextLine(), QByteArray("2.0.0"));
}

TEST_F(ServiceTest, FloodOfManagementLinesArrivesCompleteAndInOrder)
{
    startService();
    auto c = connectClient();
    c->sendLine("start p.ovpn,192.0.2.10");
    ASSERT_EQ(c->nextLine(), QByteArray("OK"));
    ASSERT_EQ(c->nextLine(), QByteArray("MANAGEMENT >INFO:fake console"));
    // One hundred thousand lines are written in a single write; each must reach the client,
    // prefixed with MANAGEMENT and in order.
    constexpr int count = 100000;
    QByteArray flood;
    for (int i = 0; i < count; ++i)
        flood += ">LOG:" + QByteArray::number(i) + ",I,line of the flood\r\n";
    console.connection()->write(flood);
    int received = 0;
    bool inOrder = true;
    while (received < count) {
        // A 10 s gap ends the loop early, and the count check then reports how many lines arrived.
        const auto line = c->nextLine(10000);
        if (!line)
            break;
        inOrder =
            inOrder && *line == "MANAGEMENT >LOG:" + QByteArray::number(received) + ",I,line of the flood";
        ++received;
    }
    EXPECT_EQ(received, count);
    EXPECT_TRUE(inOrder);
}

TEST_F(ServiceTest, ManagementLineOverLimitClosesTheConsoleConnection)
{
    startService();
    auto c = connectClient();
    c->sendLine("start p.ovpn,192.0.2.10");
    ASSERT_EQ(c->nextLine(), QByteArray("OK"));
    ASSERT_EQ(c->nextLine(), QByteArray("MANAGEMENT >INFO:fake console"));
    // The complete line before the 3000 bytes with no line end is still relayed; then the console
    // connection is closed.
    console.connection()->write(">INFO:before\r\n" + QByteArray(3000, 'x'));
    EXPECT_EQ(c->nextLine(), QByteArray("MANAGEMENT >INFO:before"));
    ASSERT_TRUE(
        waitFor([&] { return console.connection()->state() == QAbstractSocket::UnconnectedState; }, 3s));
    // With the console gone, management commands fail again.
    c->sendLine("ovpn state");
    EXPECT_EQ(c->nextLine(), QByteArray("FAIL, not connected to openvpn management console"));
}

TEST_F(ServiceTest, StartFailsWhenOpenvpnCannotBeStarted)
{
    writeServiceSettings(prog.path() + "/Quarvoserv", cfg.path() + "/missing-openvpn", cfg.path());
    startService();
    auto c = connectClient();
    c->sendLine("start p.ovpn,192.0.2.10");
    EXPECT_EQ(c->nextLine(), QByteArray("FAIL, could not start"));
    // A failed launch logs the failure and a started line with pid 0, once each.
    EXPECT_EQ(logLinesWith(logPath(), "[StartOVPNService], failure :").size(), 1);
    EXPECT_EQ(logLinesWith(logPath(), "[StartOVPNService], started 0").size(), 1);
}

TEST_F(ServiceTest, ConfigurationThatRunsAProgramIsRefusedBeforeOpenvpnStarts)
{
    ASSERT_TRUE(writeFile(cfg.path() + "/p.ovpn", "client\nscript-security 2\nup /bin/sh\n"));
    startService();
    auto c = connectClient();
    c->sendLine("start p.ovpn,192.0.2.10");
    EXPECT_EQ(c->nextLine(), QByteArray("FAIL, could not start"));
    const auto refused = logLinesWith(logPath(), "[StartOVPNService], refused: ");
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(
        refused[0].endsWith("refused: p.ovpn line 3: 'up' runs a program, which the service's sandbox "
                            "does not allow"))
        << refused[0].toStdString();
    // The refusal comes before any launch: there is no process id, and the script never wrote its
    // arguments.
    EXPECT_EQ(service->OvpnProcessId(), 0);
    EXPECT_FALSE(QFile::exists(cfg.path() + "/args.txt"));
}

TEST_F(ServiceTest, RouteCommandsRunTheProgramAndReportItsOutcome)
{
    const QString okProgram = cfg.path() + "/route-ok";
    const QString failProgram = cfg.path() + "/route-fail";
    const QString hangProgram = cfg.path() + "/route-hang";
    // The script prints "args:" and each argument, then "end", so the reply shows exactly how the
    // service turned the route command into arguments.
    ASSERT_TRUE(writeScript(
        okProgram, "printf 'args:'; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\nend\\n'"));
    ASSERT_TRUE(writeScript(failProgram, "echo 'RTNETLINK answers: File exists' >&2; exit 2"));
    ASSERT_TRUE(writeScript(hangProgram, "exec sleep 30"));

    startService([&](ServiceOptions &o) { o.routeProgram = okProgram; });
    auto c = connectClient();
    c->sendLine("route add 10.1.0.0 mask 255.255.0.0 10.8.0.1");
    EXPECT_EQ(c->lines(4),
              QList<QByteArray>({"OK, ", "args: route add 10.1.0.0/16 via 10.8.0.1", "end", ""}));
    c->sendLine("route print");
    EXPECT_EQ(c->lines(4), QList<QByteArray>({"OK, ", "args: -4 route show", "end", ""}));
    // A gateway with shell syntax is refused before any program runs.
    c->sendLine("route add 10.1.0.0 mask 255.255.0.0 $(reboot)");
    EXPECT_EQ(c->nextLine(), QByteArray("FAIL"));

    service.reset();
    startService([&](ServiceOptions &o) { o.routeProgram = failProgram; });
    c = connectClient();
    c->sendLine("route delete 10.1.0.0 mask 255.255.0.0");
    // A failing program's error output is reported between "FAIL, " and an empty line.
    EXPECT_EQ(c->lines(3), QList<QByteArray>({"FAIL, ", "RTNETLINK answers: File exists", ""}));

    service.reset();
    startService([&](ServiceOptions &o) {
        o.routeProgram = hangProgram;
        o.routeTimeoutMs = 500;
    });
    c = connectClient();
    auto other = connectClient();
    c->sendLine("route add 10.1.0.0 mask 255.255.0.0 10.8.0.1");
    c->sendLine("version");
    // The service goes on serving others while the route program hangs; this client's replies keep order.
    other->sendLine("version");
    // The other client is answered within 400 ms, before the 500 ms route timeout, so the hanging
    // program does not block other clients.
    EXPECT_EQ(other->nextLine(400), QByteArray("2.0.0"));
    // c's replies keep their order: the timed-out route first, then its version.
    EXPECT_EQ(c->nextLine(), QByteArray("FAIL"));
    EXPECT_EQ(c->nextLine(), QByteArray("2.0.0"));
    EXPECT_EQ(logLinesWith(logPath(), "[StartRouteCMD], failure :no end after 500 ms").size(), 1);
}

TEST_F(ServiceTest, ClientWhoseRouteCommandRunsIsNotReadMeanwhile)
{
    const QString hangProgram = cfg.path() + "/route-hang";
    ASSERT_TRUE(writeScript(hangProgram, "exec sleep 30"));
    startService([&](ServiceOptions &o) {
        o.routeProgram = hangProgram;
        o.routeTimeoutMs = 4000;
    });
    // A plain socket, so that what the kernel takes is counted; the service runs while the test waits.
    RawLineClient c;
    ASSERT_TRUE(c.connectTo(service->commandPort()));
    const auto nextLine = [&c] {
        std::optional<QByteArray> line;
        waitFor([&] { return (line = c.nextLine(1)).has_value(); }, 5s);
        return line;
    };
    ASSERT_EQ(nextLine(), QByteArray("Welcome to Quarvo server"));
    // sendSome returns how many bytes the kernel took; all 13 are taken here.
    ASSERT_EQ(c.sendSome("route print\r\n"), 13);
    // Lines sent while the route program runs wait in the socket buffers, not in the service: the client
    // can send only what those buffers hold (a few MiB), however long it tries (3 s here).
    const QByteArray requests = QByteArray("version\r\n").repeated(100000);
    qint64 sent = 0;
    // 300 rounds with 10 ms pauses give about 3 s of sending; a negative return ends the loop.
    for (int round = 0; round < 300; ++round) {
        const qint64 n = c.sendSome(requests);
        if (n < 0)
            break;
        sent += n;
        waitFor([] { return false; }, 10ms);
    }
    // Staying under 16 MiB shows the service stops reading this client while its route command
    // runs.
    EXPECT_LT(sent, 16 * 1024 * 1024);
    // After the 4000 ms timeout, the route fails and the first queued version is answered.
    EXPECT_EQ(nextLine(), QByteArray("FAIL"));
    EXPECT_EQ(nextLine(), QByteArray("2.0.0"));
}

TEST_F(ServiceTest, ConsoleThatTakesNothingHoldsBackTheClientsCommands)
{
    startService();
    auto starter = connectClient();
    starter->sendLine("start p.ovpn,192.0.2.10");
    ASSERT_EQ(starter->nextLine(), QByteArray("OK"));
    console.setReading(false);
    RawLineClient c; // a plain socket, so that what the kernel takes is counted
    ASSERT_TRUE(c.connectTo(service->commandPort()));
    // 64 MiB of commands offered for 3 s: the service keeps at most about its hold figure for the console,
    // the rest waits in the socket buffers.
    QByteArray requests;
    for (int i = 0; i < 1000; ++i)
        requests +=
            "ovpn echo " + QByteArray::number(i).rightJustified(6, '0') + QByteArray(1000, 'x') + "\r\n";
    qint64 sent = 0;
    qint64 mostWaiting = 0;
    for (int round = 0; round < 300 && sent < 64 * 1024 * 1024; ++round) {
        // Starting the slice at sent modulo the block size continues exactly where the kernel
        // stopped taking data, even mid-command.
        const qint64 n = c.sendSome(QByteArrayView(requests).sliced(sent % requests.size()));
        ASSERT_GE(n, 0);
        sent += n;
        waitFor([] { return false; }, 10ms);
        mostWaiting = std::max(mostWaiting, service->consoleBytesToWrite());
    }
    EXPECT_LT(sent, 16 * 1024 * 1024);
    // The service's pending output to the console never grows much beyond its hold figure; the
    // rest stays in the client's socket.
    EXPECT_LT(mostWaiting, TQuarvoservice::ConsoleHoldBytes + 2048);
    // Once the console reads again, every command arrives, in order.
    console.setReading(true);
    // Dividing the bytes sent by 1018 counts the whole commands sent; each reaches the console
    // without "ovpn ", with index i modulo 1000.
    const qint64 lines = sent / (requests.size() / 1000);
    ASSERT_TRUE(waitFor([&] { return console.received.size() >= lines; }, 20s)) << console.received.size();
    for (qint64 i = 0; i < lines; ++i)
        ASSERT_TRUE(
            console.received[i].startsWith("echo " + QByteArray::number(i % 1000).rightJustified(6, '0')))
            << i;
}

TEST_F(ServiceTest, SettingsLogAndPidFile)
{
    // application.ini without GENERAL: the default registry path.
    ASSERT_TRUE(writeFile(prog.path() + "/application.ini", "[OTHER]\r\nRegPath=\\Software\\X\r\n"));
    startService();
    EXPECT_TRUE(service->isListening());
    EXPECT_EQ(service->RegPath(), "\\Software\\Veltrana\\Vanterm");
    // The HIGH_PRIORITY_CLASS setting is reported as 128.
    EXPECT_EQ(service->PriorityClass(), 128u);
    // The pid file written at start holds this test process's pid, since the service runs
    // in-process.
    EXPECT_EQ(servicecontrol::runningPid("Quarvoserv"), QCoreApplication::applicationPid());
    bool stopped = false;
    service->ServiceStop(stopped);
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(QFile::exists(servicecontrol::pidFilePath("Quarvoserv")));

    // A second start appends; a registry path from application.ini that names a missing key: no port.
    ASSERT_TRUE(writeFile(prog.path() + "/application.ini", "[GENERAL]\r\nRegPath=\\Software\\Missing\r\n"));
    startService();
    // A registry path naming a missing key leaves the service without a command port.
    EXPECT_FALSE(service->isListening());
    bool again = false;
    service->ServiceStop(again);
    service.reset();

    // Each line is cut after its first ": " so that the time stamp drops out and only the entry
    // text is compared.
    const QList<QByteArray> lines = readFile(logPath()).split('\n');
    QList<QByteArray> texts;
    for (const QByteArray &l : lines)
        if (!l.trimmed().isEmpty())
            texts.append(l.mid(l.indexOf(": ") + 2).trimmed());
    const QList<QByteArray> expected = {
        DiagnosticLog::EncodeText(DiagnosticLog::OpeningText),
        "[GetServiceProgrammPath], " + QFile::encodeName(prog.path()),
        "[GetServiceRegistryPath], \\Software\\Veltrana\\Vanterm",
        "[GetRegistryInfo], " + QFile::encodeName(fakeOvpn + "," + cfg.path()) + ",HIGH_PRIORITY_CLASS",
        "service started (" + QFile::encodeName(prog.path()) + ")",
        "service stopping",
        "[IfOVPNClientConnect], disconnected from openvpn management console.",
        "service stopped",
        DiagnosticLog::EncodeText(DiagnosticLog::ClosingText),
        DiagnosticLog::EncodeText(DiagnosticLog::OpeningText),
        "[GetServiceProgrammPath], " + QFile::encodeName(prog.path()),
        "[GetServiceRegistryPath], \\Software\\Missing",
        "FAIL: [GetRegistryInfo], Could not open the Registry HKEY_LOCAL_MACHINE",
        "service stopping",
        "[IfOVPNClientConnect], disconnected from openvpn management console.",
        "service stopped",
        DiagnosticLog::EncodeText(DiagnosticLog::ClosingText),
    };
    EXPECT_EQ(texts, expected);
}

TEST_F(ServiceTest, MissingServiceEntryFallsBackToTheDefaultRegistryPath)
{
    // Deleting the service's own registry entry makes finding the program path fail.
    RegistryKey(Hive::LocalMachine).deleteKey(servicecontrol::serviceRegistryKey("Quarvoserv"));
    startService();
    // The service still starts its command port and falls back to the default registry path.
    EXPECT_TRUE(service->isListening());
    EXPECT_EQ(logLinesWith(logPath(),
                           "FAIL: [GetServiceProgrammPath], Could not open the Registry HKEY_LOCAL_MACHINE")
                  .size(),
              1);
    EXPECT_EQ(logLinesWith(logPath(), "[GetServiceRegistryPath], \\Software\\Veltrana\\Vanterm").size(), 1);
}

// Runs a tiny client as user nobody (another uid for the kernel) and returns what it received. A refused
// client is closed at once, so its write may meet a reset: it goes on to read what it was sent.
TEST_F(ServiceTest, OnlyRootAndTheAllowedGroupAreServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    startService();
    // Before a group is allowed, the other user gets only the refusal, without a welcome, and its
    // command is never logged.
    EXPECT_EQ(talkAsNobody(service->commandPort()), "FAIL, access denied\r\n");
    EXPECT_EQ(logLinesWith(logPath(), "access denied for user nobody").size(), 1);
    EXPECT_EQ(logLinesWith(logPath(), "[telnet], version").size(), 0);

    RegistryKey reg(Hive::LocalMachine);
    ASSERT_TRUE(reg.openKey("\\Software\\Veltrana\\Vanterm", false));
    // Writing allowed_group takes effect for the next connection without restarting the service.
    ASSERT_TRUE(reg.writeString("allowed_group", "nogroup"));
    EXPECT_EQ(talkAsNobody(service->commandPort()), "Welcome to Quarvo server\r\n2.0.0\r\n");
    // Root is always served.
    auto c = connectClient();
    c->sendLine("version");
    EXPECT_EQ(c->nextLine(), QByteArray("2.0.0"));
}

} // namespace
