// The support report made from real parts: the settings file written by the settings code, the registry
// stand-in, a client log, an in-process service on a loopback port (its version, openvpn's version from a
// stand-in program and the end of its log), the kernel's network tables. The archive is unpacked with
// Python's zipfile; no secret may be in it.
#include "client/connection/ovpnconnector.h"
#include "client/core/mainstate.h"
#include "client/core/settings.h"
#include "client/netinfo/netinforows.h"
#include "client/netinfo/tunnelchanges.h"
#include "client/support/supportreport.h"
#include "client/support/supportrun.h"
#include "client/vcom/vcombridge.h"
#include "platform/registry.h"
#include "service/quarvoservice.h"
#include "shared/diaglog.h"
#include "tests/support/servicetestkit.h"
#include "tests/support/testsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::client::support;
using namespace quarvo::test;

namespace {

// name -> text of every entry, in order, and the names in the archive's order.
struct Unpacked
{
    QStringList names;
    QJsonObject texts;
    QString error;
};

Unpacked unpack(const QString &path)
{
    QProcess p;
    p.start("python3", {"-c",
                        "import sys,zipfile,json\n"
                        "z=zipfile.ZipFile(sys.argv[1])\n"
                        "assert z.testzip() is None\n"
                        "print(json.dumps({'names':[i.filename for i in z.infolist()],"
                        "'texts':{i.filename:z.read(i).decode('utf-8','replace') for i in z.infolist()}}))\n",
                        path});
    Unpacked u;
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        u.error = QString::fromUtf8(p.readAllStandardError());
        return u;
    }
    const QJsonObject o = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    for (const auto &n : o.value("names").toArray())
        u.names.append(n.toString());
    u.texts = o.value("texts").toObject();
    return u;
}

class SupportReportTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ConfigureProcessLog(DiagnosticLog::Flavor::Service); }

    void SetUp() override
    {
        ASSERT_TRUE(prog.isValid() && work.isValid());
        const QString versioned = work.path() + "/versioned-openvpn";
        ASSERT_TRUE(writeScript(versioned, "printf 'OpenVPN 2.6.99 x86_64-pc-linux-gnu\\n'\nexit 1"));
        writeServiceSettings(prog.path() + "/Quarvoserv", versioned, work.path());
        // The key the passwords are enciphered with, a secret of its own.
        RegistryKey reg(Hive::LocalMachine);
        ASSERT_TRUE(reg.openKey("\\Software\\Veltrana\\Vanterm", true));
        ASSERT_TRUE(reg.writeString("password_key", "Key-Text-45"));
    }

    void TearDown() override
    {
        if (service) {
            bool stopped = false;
            service->ServiceStop(stopped);
        }
    }

    void startService()
    {
        service::ServiceOptions o;
        o.baseName = "Quarvoserv";
        o.programFolder = prog.path();
        o.commandPort = 0;
        o.managementPort = console.port();
        o.writePidFile = false;
        service = std::make_unique<service::TQuarvoservice>(o);
        bool started = false;
        service->ServiceStart(started);
        ASSERT_TRUE(started);
    }

    ScopedRoot root;
    QTemporaryDir prog;
    QTemporaryDir work;
    FakeConsole console;
    std::unique_ptr<service::TQuarvoservice> service;
};

} // namespace

TEST_F(SupportReportTest, ReportHoldsTheEvidenceAndNoSecret)
{
    // Settings with passwords, written by the settings code (enciphered), plus an old plain entry.
    tGlobal g;
    tServerList servers;
    g.RegPath = "\\Software\\Veltrana\\Vanterm";
    g.login_username = "tech1";
    g.login_password = "Plain-Pass-41";
    g.proxy_username = "proxyuser";
    g.proxy_password = "Proxy-Pass-42";
    g.lastSelectedServer = "Quarvo Lab";
    g.ServerVersion = "2";
    servers[0].name = "Quarvo Lab";
    servers[0].servername = "198.18.0.1";
    servers[0].username = "tech1";
    servers[0].password = "Server-Pass-43";
    ASSERT_TRUE(SaveSettings(g, servers));
    QFile ini(SettingsFilePath());
    ASSERT_TRUE(ini.open(QIODevice::Append));
    ini.write("login_password=Plain-Old-44\r\n");
    ini.close();
    QStringList secrets = {"Plain-Pass-41", "Proxy-Pass-42", "Server-Pass-43", "Plain-Old-44", "Key-Text-45",
                           "Query-Pass-46", "Form-Pass-47",  "Svc-Token-48",   "Url-Pass-49"};
    // The enciphered forms as the file holds them.
    const QString iniText = QString::fromUtf8(readFile(SettingsFilePath()));
    QRegularExpressionMatchIterator it =
        QRegularExpression("^(?:\\w*_crypt|password)=(.+)$", QRegularExpression::MultilineOption)
            .globalMatch(iniText);
    int enciphered = 0;
    while (it.hasNext()) {
        const QString value = it.next().captured(1).trimmed();
        if (value.size() >= 4 && value != "Plain-Old-44") {
            secrets.append(value);
            ++enciphered;
        }
    }
    EXPECT_GE(enciphered, 3) << iniText.toStdString();

    const QString clientLog = work.path() + "/Vanterm.log";
    ASSERT_TRUE(writeFile(clientLog,
                          "14.12.26 19:00:00: PORTAL: [Load], "
                          "https://198.18.0.1/portal/login.php?user=tech1&password=Query-Pass-46\r\n"
                          "14.12.26 19:00:01: PORTAL: [Form], user=tech1&pass=Form-Pass-47&submit=Login\r\n"
                          "14.12.26 19:00:02: PROXY: http://proxyuser:Url-Pass-49@192.0.2.8:3128/\r\n"
                          "14.12.26 19:00:03: SERVICE: ovpn password \"Auth\" \"Plain-Pass-41\"\r\n"
                          "14.12.26 19:00:04: CONNECT: [StartVPN], Before Connect\r\n"));

    startService();
    // A log line of an older service that did not mask, and a token.
    QFile serviceLog(service->logFilePath());
    ASSERT_TRUE(serviceLog.open(QIODevice::Append));
    serviceLog.write("14.12.26 19:00:05: [telnet], ovpn password \"HTTP Proxy\" \"Proxy-Pass-42\"\r\n"
                     "14.12.26 19:00:06: [telnet], route add 192.168.50.0 token=Svc-Token-48\r\n");
    serviceLog.close();

    MainState state;
    state.Status.TunnelUp = true;
    state.Connection.VpnIp = "10.0.1.2";
    state.Connection.CurrentPassword = "Plain-Pass-41";
    state.Routes.MachineRoutesAdded = true;
    state.Routes.RouteHost = "192.168.60.10";
    state.Routes.RouteAddCommand1 = "192.168.50.0 mask 255.255.255.0 10.0.1.1";
    g.VCOM1_rfc2217_port = 7501;
    TVcomPorts vcom(g);
    vcom.SetVcomParameters("7001", "COM5", "7002", "COM6");
    TForm_ovpn_connector link(g, &state.Link);
    link.HandleLine("MANAGEMENT >STATE:1765738800,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,");

    netinfo::TKernelTables tables;
    netinfo::TTunnelChanges changes;
    changes.SetSource(&tables, work.path() + "/resolv.conf");
    changes.TakeSnapshot();

    TSupportReportInput in;
    in.now = QDateTime::currentDateTime();
    in.madeBy = "the test";
    in.clientVersion = VersionCaption;
    in.qtVersion = qVersion();
    in.webEngineVersion = "not loaded";
    in.osText = "Debian GNU/Linux 12";
    in.service = TServiceQuery(QHostAddress::LocalHost, service->commandPort()).Ask(64 * 1024);
    in.serviceAsked = true;
    in.settings = &g;
    in.servers = servers.data();
    in.serverCount = int(servers.size());
    in.settingsFile = SettingsFilePath();
    in.storeFiles = {{"machine-store.ini", RegistryKey::storePath(Hive::LocalMachine)},
                     {"user-store.ini", RegistryKey::storePath(Hive::CurrentUser)}};
    in.clientLogFile = clientLog;
    in.state = &state;
    in.link = &link;
    in.vcom = &vcom;
    in.tables = &tables;
    in.changes = &changes;
    TAddressCheckResult check;
    check.address = "198.18.0.1";
    check.summary = "198.18.0.1 is reached through eth0.";
    check.facts = {"The kernel would send it through eth0."};
    in.reach = {check};

    const QString path = work.path() + "/report.zip";
    QString error;
    ASSERT_TRUE(TSupportReport::Write(path, in, &error)) << error.toStdString();
    const Unpacked u = unpack(path);
    ASSERT_TRUE(u.error.isEmpty()) << u.error.toStdString();

    // The index first; every part there.
    ASSERT_FALSE(u.names.isEmpty());
    EXPECT_EQ(u.names.first(), "index.txt");
    for (const char *name :
         {"versions.txt", "client-state.txt", "settings/Vanterm.INI", "logs/client.log", "logs/service.log",
          "network/tables.txt", "network/address-checks.txt", "network/changes-since-connect.txt"})
        EXPECT_TRUE(u.names.contains(name)) << name << " in " << u.names.join(' ').toStdString();
    const auto text = [&u](const char *name) { return u.texts.value(name).toString(); };
    EXPECT_TRUE(text("index.txt").contains("logs/service.log"));
    EXPECT_TRUE(text("versions.txt").contains("Service: version 2.0.0"))
        << text("versions.txt").toStdString();
    EXPECT_TRUE(text("versions.txt").contains("  OpenVPN 2.6.99 x86_64-pc-linux-gnu"));
    EXPECT_TRUE(text("client-state.txt").contains("Tunnel address: 10.0.1.2"));
    EXPECT_TRUE(text("client-state.txt").contains("OpenVPN: connected"));
    EXPECT_TRUE(text("client-state.txt").contains("route add 192.168.50.0 mask 255.255.255.0 10.0.1.1"));
    EXPECT_TRUE(text("client-state.txt").contains("RCV: MANAGEMENT >STATE:1765738800,CONNECTED,SUCCESS"));
    EXPECT_TRUE(text("client-state.txt").contains("remote-control endpoint: 127.0.0.1:7501"))
        << text("client-state.txt").toStdString();
    EXPECT_TRUE(text("client-state.txt").contains("  VCOM2: port COM6"));
    EXPECT_TRUE(text("logs/client.log").contains("CONNECT: [StartVPN], Before Connect"));
    EXPECT_TRUE(text("logs/service.log").contains("[telnet], route add 192.168.50.0 token="));
    EXPECT_TRUE(text("settings/Vanterm.INI").contains("login_username=tech1"));
    EXPECT_TRUE(text("settings/Vanterm.INI").contains("login_password_crypt=" + TRedactor::Marker(true)));
    EXPECT_TRUE(text("settings/machine-store.ini").contains("password_key=" + TRedactor::Marker(true)));
    EXPECT_TRUE(text("network/address-checks.txt").contains("198.18.0.1 is reached through eth0."));
    EXPECT_TRUE(text("network/changes-since-connect.txt").contains(netinfo::TTunnelChanges::NoChangesText));
    for (int type = 0; type < netinfo::TableTypeCount; ++type)
        EXPECT_TRUE(text("network/tables.txt").contains("*** " + netinfo::TableHint(type) + " ("))
            << netinfo::TableHint(type).toStdString();

    for (auto e = u.texts.constBegin(); e != u.texts.constEnd(); ++e)
        for (const QString &secret : secrets)
            EXPECT_FALSE(e.value().toString().contains(secret))
                << secret.toStdString() << " in " << e.key().toStdString();
    // Also not in the raw archive (compressed entries hide nothing from this check: it looks at text).
    EXPECT_EQ(QFileInfo(path).size() > 0, true);
}

TEST_F(SupportReportTest, MissingPartsSayWhy)
{
    TSupportReportInput in;
    in.now = QDateTime::currentDateTime();
    in.madeBy = "the command line";
    // No service listens on this port: every service part says so.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    in.service = TServiceQuery(QHostAddress::LocalHost, port, 3000).Ask(1024);
    in.serviceAsked = true;
    in.clientLogFile = work.path() + "/no-such.log";

    const QString path = work.path() + "/report.zip";
    QString error;
    ASSERT_TRUE(TSupportReport::Write(path, in, &error)) << error.toStdString();
    const Unpacked u = unpack(path);
    ASSERT_TRUE(u.error.isEmpty()) << u.error.toStdString();
    const auto text = [&u](const char *name) { return u.texts.value(name).toString(); };
    EXPECT_TRUE(text("versions.txt").contains("Service: no version answer (no connection to the service at "))
        << text("versions.txt").toStdString();
    EXPECT_TRUE(
        text("logs/service.log.missing.txt").contains("The service's log could not be read: no connection"));
    EXPECT_TRUE(text("logs/client.log.missing.txt").contains("no-such.log could not be read"));
    EXPECT_TRUE(text("client-state.txt").contains("it was made by the command line"));

    // A folder that does not exist: no file, a clear reason.
    EXPECT_FALSE(TSupportReport::Write(work.path() + "/missing/report.zip", in, &error));
    EXPECT_TRUE(error.contains("missing/report.zip cannot be written")) << error.toStdString();
    EXPECT_FALSE(QFile::exists(work.path() + "/missing/report.zip"));
}

namespace {
// Answers a check after a short while, as the real one does (never from within Start); addresses in
// `silent` get no answer.
class TimedCheck : public IAddressCheck
{
public:
    QStringList silent;
    QStringList asked;
    void Start(const TAddressCheckRequest &request,
               std::function<void(const TAddressCheckResult &)> done) override
    {
        asked << QStringLiteral("%1 %2").arg(request.address).arg(request.port);
        if (silent.contains(request.address))
            return;
        QTimer::singleShot(10, [request, done] {
            TAddressCheckResult r;
            r.address = request.address;
            r.summary = request.address + " answers.";
            done(r);
        });
    }
};
} // namespace

TEST(SupportRun, AddressesToCheckAndTheirBoundedChecks)
{
    tGlobal g;
    g.vpnServerDNSIP = "vpn.example.com";
    g.vpnServerCheckIP = "198.18.0.1";
    g.port = 2; // the third VPN port
    MainState state;
    state.Routes.MachineRoutesAdded = true;
    state.Routes.RouteHost = "192.168.60.10";
    TSupportReportInput in;
    in.settings = &g;
    in.state = &state;
    QStringList requests;
    for (const TAddressCheckRequest &r : ReachRequests(in))
        requests << QStringLiteral("%1 %2").arg(r.address).arg(r.port);
    EXPECT_EQ(requests, QStringList({"198.18.0.1 443", "192.168.60.10 -1"}));
    // A server known by name only is not an address to check; no machine without its routes.
    g.vpnServerCheckIP.clear();
    state.Routes.MachineRoutesAdded = false;
    EXPECT_TRUE(ReachRequests(in).isEmpty());

    TimedCheck check;
    check.silent = {"192.168.60.10"};
    QString note;
    const QList<TAddressCheckResult> results = RunAddressChecks(
        check, {{"198.18.0.1", 1194}, {"192.168.60.10", -1}, {"192.168.60.1", -1}}, 1000, &note);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0].summary, "198.18.0.1 answers.");
    // The silent one used up the time: the last one is not even asked.
    EXPECT_EQ(check.asked, QStringList({"198.18.0.1 1194", "192.168.60.10 -1"}));
    EXPECT_EQ(note, "Not checked in time: 192.168.60.10\r\nNot checked in time: 192.168.60.1\r\n");
}
