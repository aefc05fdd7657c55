// Tables of cases for the pure parts of the service: start parameters, command line, value checks,
// priorities, route line translation, line mode, reply texts that need no socket.
#include "service/linemode.h"
#include "service/ovpnparams.h"
#include "service/quarvoservice.h"
#include "service/routecmd.h"
#include "shared/linesplitter.h"

#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::service;

namespace {

// The previous parameters can be passed in so a test can see which fields carry over from an
// earlier start when a value is missing.
TOvpnStartParameters fromText(const QString &text, TOvpnStartParameters p = {})
{
    ApplyStartParameters(p, SplitStartParameters(text));
    return p;
}

} // namespace

// Everything from the first NUL on is dropped before splitting; a NUL in first position gives no
// values at all.
TEST(StartParameterSplit, TheSharedRuleUpToTheFirstNul)
{
    // The splitting rule's own cases are in shared_commavalues_test; the start command adds its end at NUL.
    const struct
    {
        QString text;
        QStringList values;
    } cases[] = {
        {"profile.ovpn,192.0.2.10,1194,TCP,none,8080,,1,adaptive",
         {"profile.ovpn", "192.0.2.10", "1194", "TCP", "none", "8080", "", "1", "adaptive"}},
        {"\"my file.ovpn\",srv", {"my file.ovpn", "srv"}},
        {QString("a") + QChar(0) + ",b", {"a"}}, // the text ends at a NUL
        {QString(QChar(0)) + "a", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SplitStartParameters(c.text), c.values) << c.text.toStdString();
}

// With only two values the rest take their defaults: port 1194, TCP, proxy port 443, logging off
// and no ip-win32 method.
TEST(StartParameterApply, DefaultsAndLoggingMemory)
{
    TOvpnStartParameters p = fromText("profile.ovpn,192.0.2.10");
    EXPECT_EQ(p.ConfigFile, "profile.ovpn");
    EXPECT_EQ(p.Server, "192.0.2.10");
    EXPECT_EQ(p.Port, "1194");
    EXPECT_EQ(p.Protocol, "TCP");
    EXPECT_EQ(p.ProxyUse, "");
    EXPECT_EQ(p.ProxyPort, "443");
    EXPECT_EQ(p.ProxyName, "");
    EXPECT_FALSE(p.Logging);
    EXPECT_EQ(p.IpWin32, "");

    // Empty text falls back to quarvo.ovpn and DefaultVpnServer.
    p = fromText("");
    EXPECT_EQ(p.ConfigFile, "quarvo.ovpn");
    EXPECT_EQ(p.Server, DefaultVpnServer);

    // Logging: "1" sets it, "0" clears it, a missing eighth value keeps the previous choice.
    p = fromText("a,b,1,TCP,,,,1", p);
    EXPECT_TRUE(p.Logging);
    // Only seven values (the last three empty), so the eighth is missing and logging stays on.
    p = fromText("a,b,1,TCP,,,", p);
    EXPECT_TRUE(p.Logging);
    // Any eighth value other than "1" clears logging, "yes" included.
    p = fromText("a,b,1,TCP,,,,yes", p);
    EXPECT_FALSE(p.Logging);
}

// Each case must first pass CheckStartParameters. Only upper-case "UDP" gives udp, and "udp" falls
// back to tcp-client. "static" adds --http-proxy even with an empty name (hence the double blank),
// "none" and "AUTO" add nothing, and only lower-case "auto" adds --auto-proxy. Logging "1" puts
// --log-append right after --remote.
TEST(OvpnCommandLine, ExampleAndEdgeCases)
{
    const struct
    {
        QString params;
        QString text;
    } cases[] = {
        {"profile.ovpn,192.0.2.10,1194,TCP,static,8080,proxy1,0,adaptive",
         " --config \"/vpn/config/profile.ovpn\" --remote 192.0.2.10 --port 1194 --proto tcp-client "
         "--ip-win32 adaptive --http-proxy proxy1 8080 auto"},
        {"p.ovpn,srv", " --config \"/vpn/config/p.ovpn\" --remote srv --port 1194 --proto tcp-client"},
        {"p.ovpn,srv,1194,udp",
         " --config \"/vpn/config/p.ovpn\" --remote srv --port 1194 --proto tcp-client"},
        {"p.ovpn,srv,1194,UDP", " --config \"/vpn/config/p.ovpn\" --remote srv --port 1194 --proto udp"},
        {"p.ovpn,srv,80,TCP,static,3128,,0", " --config \"/vpn/config/p.ovpn\" --remote srv --port 80 "
                                             "--proto tcp-client --http-proxy  3128 auto"},
        {"p.ovpn,srv,80,TCP,none,3128,px,0",
         " --config \"/vpn/config/p.ovpn\" --remote srv --port 80 --proto tcp-client"},
        {"p.ovpn,srv,80,TCP,AUTO,3128,px,0",
         " --config \"/vpn/config/p.ovpn\" --remote srv --port 80 --proto tcp-client"},
        {"p.ovpn,srv,80,TCP,auto,3128,px,0",
         " --config \"/vpn/config/p.ovpn\" --remote srv --port 80 --proto tcp-client --auto-proxy"},
        {"p.ovpn,srv,443,TCP,,,,1", " --config \"/vpn/config/p.ovpn\" --remote srv --log-append "
                                    "\"../log/openvpn.log\" --port 443 --proto "
                                    "tcp-client"},
        {"\"my profile.ovpn\",srv",
         " --config \"/vpn/config/my profile.ovpn\" --remote srv --port 1194 --proto tcp-client"},
    };
    for (const auto &c : cases) {
        const TOvpnStartParameters p = fromText(c.params);
        EXPECT_EQ(CheckStartParameters(p), "") << c.params.toStdString();
        EXPECT_EQ(BuildOvpnCommandLine(p, "/vpn/config").text, c.text) << c.params.toStdString();
    }
}

// Arguments are passed one value per entry with no quoting, so blanks stay inside a value and an
// empty proxy name stays an empty entry. --ignore-unknown-option with ip-win32 and auto-proxy
// comes before the first of those options when one is present.
TEST(OvpnCommandLine, ArgumentsAreOnePerValueAndUnknownWindowsOptionsAreIgnored)
{
    const TOvpnStartParameters p =
        fromText("\"my profile.ovpn\",192.0.2.10,1194,TCP,static,8080,,0,adaptive");
    EXPECT_EQ(BuildOvpnCommandLine(p, "/vpn/my config").arguments,
              QStringList({"--config", "/vpn/my config/my profile.ovpn", "--remote", "192.0.2.10", "--port",
                           "1194", "--proto", "tcp-client", "--ignore-unknown-option", "ip-win32",
                           "auto-proxy", "--ip-win32", "adaptive", "--http-proxy", "", "8080", "auto"}));
    const TOvpnStartParameters a = fromText("p.ovpn,srv,1194,TCP,auto");
    // The first eight entries are --config, the path, --remote, the server, --port, 1194, --proto
    // and tcp-client, so mid(8) leaves only the optional part.
    EXPECT_EQ(BuildOvpnCommandLine(a, "/c").arguments.mid(8),
              QStringList({"--ignore-unknown-option", "ip-win32", "auto-proxy", "--auto-proxy"}));
    const TOvpnStartParameters plain = fromText("p.ovpn,srv");
    EXPECT_FALSE(BuildOvpnCommandLine(plain, "/c").arguments.contains("--ignore-unknown-option"));
}

TEST(StartParameterCheck, RefusesSmuggledOptionsPathsAndShellSyntax)
{
    const QString ok = "p.ovpn,vpn.example.com,1194,TCP,static,8080,proxy-1.example.com,1,adaptive";
    EXPECT_EQ(CheckStartParameters(fromText(ok)), "");
    // An IPv6 server is accepted bare but refused in brackets.
    EXPECT_EQ(CheckStartParameters(fromText("p.ovpn,[2001:db8::1]")).isEmpty(), false); // brackets
    EXPECT_EQ(CheckStartParameters(fromText("p.ovpn,2001:db8::1")), "");

    const QStringList bad = {
        "../etc/passwd,srv",                                 // path in the file name
        "/etc/x.ovpn,srv",                                   // absolute path
        "\"a\\b.ovpn\",srv",                                 // backslash
        "c:x.ovpn,srv",                                      // colon
        "\"a\"\"b\",srv",                                    // double quote
        "..,srv",                                            // parent folder
        "p.ovpn,--up",                                       // an option through the server
        "p.ovpn,-x",                                         //
        "p.ovpn,\"srv --up /bin/sh\"",                       // blanks inside one value
        "p.ovpn,srv;reboot",                                 // shell syntax
        "p.ovpn,$(id)",                                      //
        "p.ovpn,`id`",                                       //
        "p.ovpn,srv|x",                                      //
        "p.ovpn,srv,0",                                      // port range
        "p.ovpn,srv,65536",                                  //
        "p.ovpn,srv,+80",                                    //
        "p.ovpn,srv,80a",                                    //
        "p.ovpn,srv,99999999999999999999",                   //
        "p.ovpn,srv,1194,TCP,static,0",                      // proxy port
        "p.ovpn,srv,1194,TCP,static,8080,--script-security", // option through the proxy name
        "p.ovpn,srv,1194,TCP,static,8080,\"a b\"",           //
        "p.ovpn,srv,1194,TCP,static,8080,px,1,--up",         // option through the address method
        "p.ovpn,srv,1194,TCP,static,8080,px,1,a_b",          // underscore not allowed there
        "p.ovpn,srv\u00e4",                                  // letters are ASCII letters
    };
    for (const QString &text : bad)
        EXPECT_NE(CheckStartParameters(fromText(text)), "") << text.toStdString();

    // Set directly, because the splitter treats a newline as a separator and the value could never
    // reach the check through the text.
    TOvpnStartParameters withNewline = fromText("p.ovpn,srv");
    withNewline.ConfigFile = "a\nb.ovpn";
    EXPECT_NE(CheckStartParameters(withNewline), "");
}

// Exact names map to the classes 64, 256, 32 and 128 and the nice levels 19, -20, 0 and -10. Lower
// case, a leading blank or an empty name falls back to 32 and nice 0.
TEST(Priority, ClassesAndNiceLevels)
{
    const struct
    {
        QString name;
        quint32 cls;
        int nice;
    } cases[] = {
        {"IDLE_PRIORITY_CLASS", 64, 19},  {"REALTIME_PRIORITY_CLASS", 256, -20},
        {"NORMAL_PRIORITY_CLASS", 32, 0}, {"HIGH_PRIORITY_CLASS", 128, -10},
        {"high_priority_class", 32, 0},   {"", 32, 0},
        {" HIGH_PRIORITY_CLASS", 32, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PriorityClassFromName(c.name), c.cls) << c.name.toStdString();
        EXPECT_EQ(NiceLevelForPriorityClass(PriorityClassFromName(c.name)), c.nice) << c.name.toStdString();
    }
}

TEST(RouteLine, Translation)
{
    const struct
    {
        QString line;
        QStringList args;
    } cases[] = {
        {"route add 192.168.1.0 mask 255.255.255.0 10.8.0.1",
         {"route", "add", "192.168.1.0/24", "via", "10.8.0.1"}},
        {"route add 10.1.2.3 mask 255.255.255.255 10.8.0.1",
         {"route", "add", "10.1.2.3/32", "via", "10.8.0.1"}},
        {"route add 0.0.0.0 mask 0.0.0.0 10.8.0.1", {"route", "add", "0.0.0.0/0", "via", "10.8.0.1"}},
        {"route ADD 10.0.0.0 MASK 255.0.0.0 10.8.0.1", {"route", "add", "10.0.0.0/8", "via", "10.8.0.1"}},
        {"route  add   010.001.0.0 mask 255.255.0.0 10.8.0.1",
         {"route", "add", "10.1.0.0/16", "via", "10.8.0.1"}},
        {"route delete 192.168.1.0 mask 255.255.255.0", {"route", "del", "192.168.1.0/24"}},
        {"route delete 192.168.1.0 mask 255.255.255.0 10.8.0.1",
         {"route", "del", "192.168.1.0/24", "via", "10.8.0.1"}},
        {"route print", {"-4", "route", "show"}},
        {"route PRINT", {"-4", "route", "show"}},
    };
    for (const auto &c : cases) {
        const RouteInvocation r = TranslateRouteLine(c.line);
        EXPECT_TRUE(r.ok()) << c.line.toStdString() << ": " << r.refusal.toStdString();
        EXPECT_EQ(r.arguments, c.args) << c.line.toStdString();
    }
}

// Each refusal also leaves the arguments empty, so no partial command can run; masks with gaps,
// extra words, CIDR text, host names, IPv6 gateways and tabs are all refused.
TEST(RouteLine, Refusals)
{
    const QStringList refused = {
        "route",
        "routeadd 1.2.3.0 mask 255.255.255.0 1.1.1.1",
        "route add 192.168.1.0 mask 255.255.255.0 10.8.0.1; reboot",
        "route add 192.168.1.0 mask 255.255.255.0 10.8.0.1 ; reboot",
        "route add 192.168.1.0 mask 255.255.255.0 $(reboot)",
        "route add 192.168.1.0 mask 255.255.255.0 `reboot`",
        "route add 192.168.1.0 mask 255.255.255.0 10.8.0.1 metric 5",
        "route -p add 192.168.1.0 mask 255.255.255.0 10.8.0.1",
        "route add 192.168.1.0 mask 255.255.255.0",
        "route add 192.168.1.0 255.255.255.0 10.8.0.1",
        "route add 192.168.1.0 mask 255.0.255.0 10.8.0.1",
        "route add 192.168.1.0 mask 255.255.255.1 10.8.0.1",
        "route add 192.168.1.0 mask 256.255.255.0 10.8.0.1",
        "route add 192.168.1 mask 255.255.255.0 10.8.0.1",
        "route add 192.168.1.0/24 mask 255.255.255.0 10.8.0.1",
        "route add -192.168.1.0 mask 255.255.255.0 10.8.0.1",
        "route add 192.168.1.0 mask 255.255.255.0 10.8.0.1.5",
        "route add 192.168.1.0 mask 255.255.255.0 vpn.example.com",
        "route add 1.2.3.4 mask 255.255.255.255 ::1",
        "route delete 192.168.1.0",
        "route delete 192.168.1.0 mask 255.255.255.0 10.8.0.1 extra",
        "route print all",
        "route change 192.168.1.0 mask 255.255.255.0 10.8.0.1",
        "route flush",
        "route add 192.168.1.0\tmask 255.255.255.0 10.8.0.1", // only blanks separate words
    };
    for (const QString &line : refused) {
        const RouteInvocation r = TranslateRouteLine(line);
        EXPECT_FALSE(r.ok()) << line.toStdString();
        EXPECT_TRUE(r.arguments.isEmpty()) << line.toStdString();
    }
}

TEST(LineMode, SplittingEditingAndLimit)
{
    // Lines end at CR LF, up to 2048 bytes, with editing on. "hel\blp" becomes "help", but a lone
    // CR does not end the line.
    LineSplitter framer({LineSplitter::LineEnd::CrLf, 2048, true});
    QList<QByteArray> lines;
    ASSERT_TRUE(framer.feed("hel\blp\r", lines));
    EXPECT_TRUE(lines.isEmpty());
    // Only the last CR before LF belongs to the line end, so "help\r\r\n" gives "help\r"; a
    // backspace at the start of a line has nothing to delete, so "\bx" gives "x".
    ASSERT_TRUE(framer.feed("\nhelp\r\r\n\r\n\bx\r\n", lines));
    EXPECT_EQ(lines, QList<QByteArray>({"help", "help\r", "", "x"}));

    // A tab fills to the next multiple of 8: after "a" (column 1) seven blanks reach column 8, and
    // after 8 characters it adds a full 8.
    EXPECT_EQ(LineSplitter::edit("a\tb"), QByteArray("a       b"));
    EXPECT_EQ(LineSplitter::edit("12345678\tb"), QByteArray("12345678        b"));
    EXPECT_EQ(LineSplitter::edit("\tb"), QByteArray("        b"));
    // The first two backspaces find nothing to delete, then "ab" loses its "b".
    EXPECT_EQ(LineSplitter::edit("\b\bab\b"), QByteArray("a"));
    // With editing off the tab stays in the line.
    EXPECT_EQ(LineSplitter({LineSplitter::LineEnd::CrLf, 2048, false}).feed("a\tb\r\n", lines), true);
    EXPECT_EQ(lines.last(), QByteArray("a\tb"));

    // Exactly the limit is fine; one byte more without a line end is not.
    LineSplitter limited({LineSplitter::LineEnd::CrLf, 2048, true});
    lines.clear();
    // 2048 bytes followed by CR is within the limit, and the LF can arrive in the next feed.
    EXPECT_TRUE(limited.feed(QByteArray(2048, 'x') + "\r", lines));
    EXPECT_TRUE(limited.feed("\n", lines));
    EXPECT_EQ(lines.size(), 1);
    EXPECT_TRUE(limited.feed(QByteArray(2048, 'y'), lines));
    // The 2049th byte with no line end fails the feed and throws away the pending bytes.
    EXPECT_FALSE(limited.feed("y", lines));
    EXPECT_EQ(limited.pending(), 0);
    LineSplitter longLine({LineSplitter::LineEnd::CrLf, 2048, true});
    // 3000 bytes fail even though a line end follows in the same feed.
    EXPECT_FALSE(longLine.feed(QByteArray(3000, 'z') + "\r\n", lines));
}

TEST(CommandTexts, HelpTimeAndNames)
{
    // The text must match byte for byte, CR LF line ends and the blank after "stop" included.
    EXPECT_EQ(TQuarvoservice::HelpText(),
              "Commands are:\r\n  exit\r\n  who\r\n  time\r\n  version\r\n  system\r\n  log [bytes]\r\n  "
              "openvpn version\r\n  start "
              "[configfile,server,port,protocol,proxy-use,proxyport,proxyname,logging]\r\n  stop \r\n  ovpn "
              "[command for management console]\r\n  route [command for route]\r\n");
    // At midnight the time is left out, so there is no blank; one second later " <time>" follows
    // the same date text.
    const QDateTime midnight(QDate(2024, 3, 5), QTime(0, 0));
    EXPECT_FALSE(TQuarvoservice::FormatTime(midnight).contains(' '));
    EXPECT_FALSE(TQuarvoservice::FormatTime(midnight).isEmpty());
    const QDateTime later(QDate(2024, 3, 5), QTime(0, 0, 1));
    EXPECT_EQ(TQuarvoservice::FormatTime(later),
              TQuarvoservice::FormatTime(midnight) + " " + TQuarvoservice::FormatTime(later).section(' ', 1));
    EXPECT_NE(TQuarvoservice::FormatTime(later).section(' ', 1), "");

    // Valid names start with a letter or an underscore and go on with letters, digits or
    // underscores; "Quärvo" shows that non-ASCII letters are refused.
    for (const char *good : {"Quarvoserv", "_x", "a1_B"})
        EXPECT_TRUE(TQuarvoservice::IsValidServiceName(good)) << good;
    for (const char *bad : {"", "1abc", "Quarvo-serv", "Quarvo serv", "Quarvo.serv", "Quärvo"})
        EXPECT_FALSE(TQuarvoservice::IsValidServiceName(QString::fromUtf8(bad))) << bad;
}
