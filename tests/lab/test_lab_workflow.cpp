// The whole workflow from the real main window: the client's web view (offscreen) shows the lab portal's
// pages, the test fills and submits them as a user would, the real Quarvoserv starts the real OpenVPN
// against the lab's servers, and the test follows the tunnel, the portal's requests, the machine's routes
// and a TCP connection to the machine, through logout or failure back to the start page. Each case reads the
// client's and the service's logs for the lines the steps write.
//
// One lab for the whole program: it is made before the application object, and the program's main thread
// enters the lab's client namespace before any other thread exists, so the web engine, the service and
// every socket of the test live there. The engine trusts the lab CA through a certificate database in a
// home folder of the test's own.
#include "client/app/modalhook.h"
#include "client/app/programwindows.h"
#include "client/browser/enginesetup.h"
#include "client/browser/portalwebpage.h"
#include "client/core/clientpaths.h"
#include "client/core/settings.h"
#include "client/devconfig/devconfigwindows.h"
#include "platform/paths.h"
#include "shared/diaglog.h"
#include "shared/osinfo.h"
#include "tests/support/labsupport.h"
#include "tests/support/pagedriver.h"
#include "tests/support/testsupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTime>
#include <QWebEngineView>
#include <gtest/gtest.h>
#include <iostream>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;
using namespace std::chrono_literals;

namespace {

const QString DeviceList = QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvaj&view=devices");
const QString PortalLogin = QStringLiteral("https://198.18.0.1:1194/portal/index.php");

LabInstance *g_lab = nullptr;
QString g_skip;     // why the lab cannot run here
QString g_labError; // why it did not come up
QString g_home;     // the test's home with the certificate database

QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(15000))
        return QStringLiteral("(%1 did not finish)").arg(program);
    return QString::fromUtf8(p.readAll());
}

bool tunDeviceExists()
{
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        if (i.name().startsWith(QStringLiteral("tun")))
            return true;
    }
    return false;
}

QString routes()
{
    return run(QStringLiteral("ip"), {QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show")});
}

bool machineRoutesPresent()
{
    const QString r = routes();
    return r.contains(QStringLiteral("192.168.50.0/24 via 10.0.1.1")) &&
           r.contains(QStringLiteral("192.168.60.10 via 10.0.1.1"));
}

bool noMachineRoute()
{
    const QString r = routes();
    return !r.contains(QStringLiteral("192.168.50.0")) && !r.contains(QStringLiteral("192.168.60.10"));
}

// A file's text from a byte offset on (the logs of earlier cases stay out).
QString tail(const QString &path, qint64 from)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    f.seek(std::min(from, f.size()));
    return QString::fromUtf8(f.readAll());
}

qint64 sizeOf(const QString &path)
{
    return QFileInfo(path).size();
}

// One server entry of the settings file.
struct Entry
{
    QString name, version, user, password;
    QString host = QString::fromLatin1(LabInstance::serverAddress);
};

class Workflow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!g_skip.isEmpty())
            GTEST_SKIP() << qPrintable(g_skip);
        ASSERT_TRUE(g_labError.isEmpty()) << qPrintable(g_labError);
        m_clock.start();
        // Every case starts from the portal's scripted answers as shipped and no machine connected.
        ASSERT_TRUE(QFile::remove(g_lab->portalAnswers()) || !QFile::exists(g_lab->portalAnswers()));
        ASSERT_TRUE(
            QFile::copy(sourceDir() + QStringLiteral("/lab/portal-answers.ini"), g_lab->portalAnswers()));
        m_requestsFrom = sizeOf(g_lab->portalRequestLog());
        m_callsFrom = sizeOf(pageCalls());
        m_serviceLogFrom = sizeOf(serviceLog());
        m_messages.clear();
        SetModalHook([this](QDialog *window) {
            m_messages << ModalText(window);
            window->accept();
        });

        QString why;
        ASSERT_TRUE(m_service.start(*g_lab, &why, QProcess::MergedChannels)) << qPrintable(why);
    }

    void TearDown() override
    {
        closeClient();
        if (m_serverStopped) {
            EXPECT_TRUE(g_lab->startServer(1194)) << qPrintable(g_lab->error());
        }
        m_service.stop();
        SetModalHook({});
        if (!IsSkipped())
            std::cout << "case took " << m_clock.elapsed() << " ms\n";
    }

    static QString serviceLog() { return binDir() + QStringLiteral("/vpnservicelog.txt"); }
    static QString pageCalls() { return g_lab->runFolder() + QStringLiteral("/logs/page-calls.log"); }
    QString clientLog() const { return tail(m_clientLogPath, 0); }
    QString serviceLogText() const { return tail(serviceLog(), m_serviceLogFrom); }
    QString portalRequests() const { return tail(g_lab->portalRequestLog(), m_requestsFrom); }
    QString pageCallText() const { return tail(pageCalls(), m_callsFrom); }
    // The values the portal received and decoded, one object per request of the kind (getinfo, setinfo,
    // autologin, login), in their order.
    QList<QJsonObject> received(const QString &what) const
    {
        QList<QJsonObject> values;
        const QString marker = QStringLiteral(" RECEIVED ") + what + QLatin1Char(' ');
        for (const QString &line : portalRequests().split(QLatin1Char('\n'))) {
            if (const qsizetype at = line.indexOf(marker); at >= 0)
                values << QJsonDocument::fromJson(line.mid(at + marker.size()).toUtf8()).object();
        }
        return values;
    }
    std::string trace() const
    {
        return ("client log:\n" + clientLog() + "\nservice log:\n" + serviceLogText() + "\nportal:\n" +
                portalRequests() + "\nmessages:\n" + m_messages.join('\n') + "\nurl: " + url())
            .toStdString();
    }

    // The settings file of the client: the given entries, the first one selected, the log on.
    // readOnlyKeys: lines for [GENERAL] that the client reads but never writes.
    void writeSettings(const QList<Entry> &entries, const std::function<void(tGlobal &)> &adjust = {},
                       const QByteArray &readOnlyKeys = {})
    {
        ProgramName() = paths::programBaseName();
        QDir().mkpath(DataFolder());
        QFile::remove(SettingsFilePath());
        tGlobal g;
        tServerList servers;
        LoadSettings(g, servers); // the defaults
        g.extended_logging = true;
        g.lastSelectedServer = entries.first().name;
        // The active server values are those of the selected entry, as the client saved them last time.
        g.vpnServerDNSIP = entries.first().host;
        g.vpnServerCheckIP = entries.first().host;
        for (qsizetype i = 0; i < entries.size(); ++i) {
            tServer &s = servers[i];
            s.name = entries[i].name;
            s.servername = entries[i].host;
            s.checkip = s.servername;
            s.username = entries[i].user;
            s.password = entries[i].password;
            s.serverfile = QStringLiteral("quarvo.ovpn");
            s.version = entries[i].version;
        }
        if (adjust)
            adjust(g);
        ASSERT_TRUE(SaveSettings(g, servers));
        if (!readOnlyKeys.isEmpty()) {
            QByteArray file = readFile(SettingsFilePath());
            ASSERT_TRUE(file.contains("[GENERAL]\r\n"));
            file.replace("[GENERAL]\r\n", "[GENERAL]\r\n" + readOnlyKeys);
            ASSERT_TRUE(writeFile(SettingsFilePath(), file));
        }
        m_clientLogPath = DataFolder() + ProgramName() + QStringLiteral(".log");
        QFile::remove(m_clientLogPath);
    }

    // The program's windows, as the program makes them, and the main window shown.
    void startClient(const QStringList &parameters = {})
    {
        m_windows = std::make_unique<TProgramWindows>(parameters);
        m_main = &m_windows->main();
        m_main->resize(1000, 720);
        m_main->show();
    }

    // The close sequence, as closing the window runs it.
    void closeClient()
    {
        if (!m_main)
            return;
        if (m_main->isVisible()) {
            m_main->CloseMainWindow();
            EXPECT_TRUE(waitFor([this] { return !m_main->isVisible(); }, 30s)) << "the window did not close";
        }
        m_main = nullptr;
        m_windows.reset();
    }

    QString url() const { return m_main ? m_main->roles().browser.MainFrameUrl().toString() : QString(); }
    QVariant eval(const QString &script) { return runInPage(*m_main, script); }
    bool waitPage(const QString &contains, const QString &element, std::chrono::milliseconds deadline)
    {
        return waitForPage(*m_main, contains, element, deadline);
    }
    // A click on a button of the page, as the user's.
    void click(const QString &selector)
    {
        ASSERT_TRUE(clickInPage(*m_main, selector))
            << "no " << selector.toStdString() << " on " << url().toStdString();
    }

    QString field(const QString &name)
    {
        return eval(QStringLiteral("document.login.%1.value").arg(name)).toString();
    }

    void typeInto(const QString &name, const QString &value)
    {
        eval(QStringLiteral("document.login.%1.value = %2;")
                 .arg(name, QStringLiteral("decodeURIComponent('%1')")
                                .arg(QString::fromLatin1(QUrl::toPercentEncoding(value)))));
    }

    // The machine selected on the device list, its routes, and the machine reachable through them.
    void connectMachine()
    {
        ASSERT_TRUE(noMachineRoute()) << qPrintable(routes());
        EXPECT_FALSE(tcpConnects(QStringLiteral("192.168.50.10"), 80, 500ms));
        click(QStringLiteral("#machine-button"));
        ASSERT_TRUE(waitFor(machineRoutesPresent, 20s)) << routes().toStdString() << trace();
        EXPECT_TRUE(tcpConnects(QStringLiteral("192.168.50.10"), 80, 3s));
        const HttpResult page = httpGet(QStringLiteral("192.168.50.10"), 80, QStringLiteral("/"));
        EXPECT_EQ(page.body, "lab host 192.168.50.10\n") << qPrintable(page.error);
        // The status monitor tells the page that the machine's routes are there.
        EXPECT_TRUE(waitFor(
            [this] { return pageCallText().contains(QStringLiteral("SetEnvironment vpn_state 4")); }, 10s))
            << pageCallText().toStdString();
        const QString service = serviceLogText();
        EXPECT_TRUE(service.contains(
            QStringLiteral("[StartRouteCMD], route add 192.168.50.0 mask 255.255.255.0 10.0.1.1")))
            << service.toStdString();
    }

    // The version-2 connect brought the tunnel up and the portal took the client's report.
    bool version2Reported(std::chrono::seconds deadline)
    {
        return waitFor(
            [this] {
                return clientLog().contains(QStringLiteral("CONNECT V2: [SetInfoPortal], Result = 1"));
            },
            deadline);
    }

    // The local start page, the user's click on its button, the tunnel and the portal's device list.
    void loginVersion1()
    {
        ASSERT_TRUE(
            waitPage(QStringLiteral("/localsites/index.html"), QStringLiteral("form[name=login]"), 30s))
            << trace();
        ASSERT_TRUE(waitFor([this] { return !field(QStringLiteral("username")).isEmpty(); }, 10s));
        click(QStringLiteral("form[name=login] button"));
        ASSERT_TRUE(waitPage(DeviceList, QStringLiteral("#machine-button"), 60s)) << trace();
    }

    bool m_serverStopped = false;
    QElapsedTimer m_clock;
    LabService m_service;
    QStringList m_messages;
    QString m_clientLogPath;
    qint64 m_requestsFrom = 0, m_callsFrom = 0, m_serviceLogFrom = 0;
    std::unique_ptr<TProgramWindows> m_windows;
    TForm_Main *m_main = nullptr; // the windows' main window while they exist
};

// Version 1: the local login page, the tunnel opened by the client, the report, the in-tunnel login that
// the portal answers with its device list, a machine, and the logout that takes it all down again.
TEST_F(Workflow, Version1LoginMachineAndLogout)
{
    writeSettings({{"Lab V1", "1", "v1@lab.example", "Lab-V1-Pass"}});
    startClient();
    ASSERT_TRUE(waitPage(QStringLiteral("/localsites/index.html"), QStringLiteral("form[name=login]"), 30s))
        << trace();
    // The form shows the entry's account; the user presses the button.
    ASSERT_TRUE(waitFor(
        [this] { return field(QStringLiteral("username")) == QLatin1String("v1@lab.example"); }, 10s));
    EXPECT_EQ(field(QStringLiteral("passwd")), QStringLiteral("Lab-V1-Pass"));
    QElapsedTimer login;
    login.start();
    click(QStringLiteral("form[name=login] button"));

    ASSERT_TRUE(waitPage(DeviceList, QStringLiteral("#machine-button"), 60s)) << trace();
    std::cout << "device list " << login.elapsed() << " ms after the login post\n";
    EXPECT_EQ(url(), DeviceList);
    EXPECT_TRUE(tunDeviceExists());
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join('\n').toStdString();

    const QString portal = portalRequests();
    EXPECT_TRUE(portal.contains(
        QStringLiteral("GET /portal/setinfo.php?user=v1%40lab.example&version=V3.4%20R0.0&os=")))
        << portal.toStdString();
    // The report names this system as the info window and the service do: distribution, kernel, machine.
    const QList<QJsonObject> reports = received(QStringLiteral("setinfo"));
    ASSERT_EQ(reports.size(), 1) << portal.toStdString();
    EXPECT_EQ(reports[0].value("os").toString(), OsDescription());
    EXPECT_TRUE(reports[0].value("os").toString().startsWith(
        LinuxDistribution(readFile(QStringLiteral("/etc/os-release"))) + QLatin1Char(' ')))
        << portal.toStdString();
    EXPECT_EQ(reports[0].value("version").toString(), VersionCaption);
    EXPECT_TRUE(
        portal.contains(QStringLiteral("GET /portal/index.php?option=com_kelvaj&view=autologin&user=")))
        << portal.toStdString();
    const QString log = clientLog();
    for (const char *line :
         {"CONNECT: [Start], Account = v1@lab.example", "CONNECT: [CheckPorts], Port success = 1194",
          "CONNECT: [StartVPN], Before Connect",
          "CONNECT: [ConnectedVPN], Connection established, IP: 10.0.1.2",
          "CONNECT: [SetInfoPortal], Result = 1", "CONNECT: [Login2], Result = 0, Url = "})
        EXPECT_TRUE(log.contains(QLatin1String(line))) << line << "\n" << log.toStdString();
    // The password went into no log line, nor the autologin address into the log with it.
    EXPECT_FALSE(log.contains(QStringLiteral("Lab-V1-Pass"))) << log.toStdString();
    const QString service = serviceLogText();
    EXPECT_TRUE(service.contains(QStringLiteral("[StartOVPNService], started "))) << service.toStdString();
    EXPECT_FALSE(service.contains(QStringLiteral("Lab-V1-Pass"))) << service.toStdString();
    // The page was told who the client is (each call reaches the portal's record by a request of its own).
    const QString name = QStringLiteral("SetEnvironment name ") + ProgramName();
    EXPECT_TRUE(waitFor([&] { return pageCallText().contains(name); }, 10s)) << pageCallText().toStdString();
    EXPECT_TRUE(pageCallText().contains(QStringLiteral("SetEnvironment version 3.4.0")))
        << pageCallText().toStdString();

    connectMachine();

    // Logout: the client takes the tunnel down and shows its start page again.
    click(QStringLiteral("#logout-button"));
    ASSERT_TRUE(waitPage(QStringLiteral("/localsites/index.html"), QStringLiteral("form[name=login]"), 30s))
        << trace();
    EXPECT_TRUE(waitFor([] { return !tunDeviceExists(); }, 10s));
    EXPECT_TRUE(noMachineRoute()) << routes().toStdString();
    EXPECT_FALSE(tcpConnects(QStringLiteral("192.168.50.10"), 80, 500ms));
    EXPECT_TRUE(serviceLogText().contains(QStringLiteral("[StartRouteCMD], route delete 192.168.50.0")))
        << serviceLogText().toStdString();
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join('\n').toStdString();
}

// Version 2: the server's own login page over HTTPS (through OpenVPN's port-share, certificate of the lab
// CA), the SMS step, the tunnel asked for by the page, a machine, and the logout page taking it down.
TEST_F(Workflow, Version2LoginWithSmsMachineAndLogout)
{
    writeSettings({{"Lab V2", "2", "v2@lab.example", "Lab-V2-Pass"}});
    startClient();
    ASSERT_TRUE(waitPage(PortalLogin, QStringLiteral("input[name=passwd]"), 30s)) << trace();
    ASSERT_TRUE(waitFor(
        [this] { return field(QStringLiteral("username")) == QLatin1String("v2@lab.example"); }, 10s));
    click(QStringLiteral("form[name=login] button"));
    ASSERT_TRUE(waitPage(PortalLogin, QStringLiteral("input[name=smscode]"), 20s)) << trace();
    EXPECT_FALSE(tunDeviceExists());
    typeInto(QStringLiteral("smscode"), QStringLiteral("246810"));
    click(QStringLiteral("form[name=login] button"));

    // The page hands over the tunnel password and asks for the tunnel; the client reports itself.
    ASSERT_TRUE(version2Reported(60s)) << trace();
    EXPECT_TRUE(tunDeviceExists());
    const QString log = clientLog();
    for (const char *line :
         {"BROWSER: [LoadStartPage], host = https://198.18.0.1:1194/portal/index.php",
          "CONNECT V2: [Start], Account = v2@lab.example", "CONNECT V2: [CheckPorts], Port success = 1194",
          "CONNECT V2: [StartVPN], Before Connect",
          "CONNECT V2: [ConnectedVPN], Connection established, IP: 10.0.1.2"})
        EXPECT_TRUE(log.contains(QLatin1String(line))) << line << "\n" << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Lab-V2-Pass"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("246810"))) << log.toStdString();
    EXPECT_TRUE(portalRequests().contains(QStringLiteral("GET /portal/setinfo.php?user=v2%40lab.example&")))
        << portalRequests().toStdString();
    EXPECT_TRUE(waitFor(
        [this] { return pageCallText().contains(QStringLiteral("SetEnvironment vpn_state 3")); }, 10s))
        << pageCallText().toStdString();
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join('\n').toStdString();

    connectMachine();

    // The unit's configuration file: saved under the unit's names in the data folder without a dialog, and
    // the device configuration window opens for it; its device scan dims the page, hiding it clears it.
    const QString unitFile = DataFolder() + QStringLiteral("router.LAB-0001.LabRouterA.vkf");
    QFile::remove(unitFile);
    click(QStringLiteral("#download"));
    EXPECT_TRUE(waitFor(
        [&] {
            return QFile::exists(unitFile) && m_main->configUnitWindow() &&
                   m_main->configUnitWindow()->isVisible();
        },
        20s))
        << trace();
    EXPECT_TRUE(readFile(unitFile).contains("serial=LAB-0001\n"));
    EXPECT_TRUE(waitFor([this] { return pageCallText().contains(QStringLiteral(" makeTransparent ")); }, 20s))
        << pageCallText().toStdString();
    if (m_main->configUnitWindow())
        m_main->configUnitWindow()->hide();
    // The wizard's note on its first use (it picked an adapter for the scan) is the only message.
    m_messages.removeAll(QStringLiteral(
        "You are using this software the first time. We selected the first valid network adapter now!"));
    EXPECT_TRUE(
        waitFor([this] { return pageCallText().contains(QStringLiteral(" clearTransparent ")); }, 10s))
        << pageCallText().toStdString();

    // The posted logout loads the portal's answer, then the client disconnects and shows the login page.
    click(QStringLiteral("#logout-button"));
    EXPECT_TRUE(waitFor([] { return !tunDeviceExists(); }, 30s)) << trace();
    EXPECT_TRUE(noMachineRoute()) << routes().toStdString();
    ASSERT_TRUE(waitFor(
        [this] {
            return clientLog().contains(
                QStringLiteral("DISCONNECT V2: [LoadStartpage], Account = v2@lab.example"));
        },
        20s))
        << trace();
    EXPECT_TRUE(waitPage(PortalLogin, QStringLiteral("input[name=passwd]"), 20s)) << trace();
    EXPECT_FALSE(tcpConnects(QStringLiteral("192.168.50.10"), 80, 500ms));
    EXPECT_TRUE(serviceLogText().contains(QStringLiteral("[telnet], ovpn signal SIGTERM")))
        << serviceLogText().toStdString();
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join('\n').toStdString();
}

// A user name with letters beyond ASCII, "+", blanks and "&" reaches the VPN server and the portal as the
// user typed it: typed into the portal's own login page (version 2), and taken from the server entry into
// the local start page (version 1).
const QString OddName = QString::fromUtf8("J\u00fcrgen M+S & S\u00f6hne@lab.example");

TEST_F(Workflow, UserNameReachesServerAndPortalAsTypedVersion2)
{
    writeSettings({{"Lab V2", "2", QString(), QString()}});
    startClient();
    ASSERT_TRUE(waitPage(PortalLogin, QStringLiteral("input[name=passwd]"), 30s)) << trace();
    typeInto(QStringLiteral("username"), OddName);
    typeInto(QStringLiteral("passwd"), QStringLiteral("Lab-Name-Pass"));
    click(QStringLiteral("form[name=login] button"));
    // The VPN server took the name (its check compares it with the account), and so did the portal.
    ASSERT_TRUE(version2Reported(60s)) << trace();
    EXPECT_TRUE(tunDeviceExists());
    const QList<QJsonObject> logins = received(QStringLiteral("login"));
    ASSERT_FALSE(logins.isEmpty()) << trace();
    EXPECT_EQ(logins.first().value("username").toString(), OddName);
    const QList<QJsonObject> reports = received(QStringLiteral("setinfo"));
    ASSERT_EQ(reports.size(), 1) << trace();
    EXPECT_EQ(reports[0].value("user").toString(), OddName);
    EXPECT_EQ(reports[0].value("os").toString(), OsDescription());
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join('\n').toStdString();
}

TEST_F(Workflow, UserNameReachesServerAndPortalAsTypedVersion1)
{
    writeSettings({{"Lab V1", "1", OddName, QStringLiteral("Lab-Name-Pass")}});
    startClient();
    loginVersion1();
    EXPECT_TRUE(tunDeviceExists());
    for (const char *what : {"setinfo", "autologin"}) {
        const QList<QJsonObject> values = received(QLatin1String(what));
        ASSERT_EQ(values.size(), 1) << what << "\n" << trace();
        EXPECT_EQ(values[0].value("user").toString(), OddName) << what;
    }
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join('\n').toStdString();
}

// The in-tunnel login page fails at first (the portal closes the connection unanswered twice): the
// engine shows its error page, the client loads the page again and reaches the device list.
TEST_F(Workflow, Version1LoginRetriesAfterTheEnginesErrorPage)
{
    QByteArray answers = readFile(g_lab->portalAnswers());
    ASSERT_TRUE(answers.contains("[v1@lab.example]\n"));
    answers.replace("[v1@lab.example]\n", "[v1@lab.example]\nautologin_close = 2\n");
    ASSERT_TRUE(writeFile(g_lab->portalAnswers(), answers));
    writeSettings({{"Lab V1", "1", "v1@lab.example", "Lab-V1-Pass"}});
    startClient();
    loginVersion1();
    const QString log = clientLog();
    // The retry names the address that failed (the log line ends before the password).
    EXPECT_EQ(log.count(QStringLiteral("CONNECT: [LoginRetry], Url = http://10.0.1.1/portal/index.php?"
                                       "option=com_kelvaj&view=autologin&user=v1")),
              2)
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("CONNECT: [Login2], Result = 0, Url = ") + DeviceList))
        << log.toStdString();
    EXPECT_EQ(received(QStringLiteral("autologin")).size(), 3) << trace();
    EXPECT_TRUE(tunDeviceExists());
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join('\n').toStdString();
}

// connect_after_programstart on a version-2 entry: the client fills and submits the portal's form itself;
// closing the program logs out of the portal and stops the tunnel.
TEST_F(Workflow, AutomaticLoginAfterProgramStart)
{
    writeSettings({{"Lab auto", "2", "auto@lab.example", "Lab-Auto-Pass"}},
                  [](tGlobal &g) { g.connect_after_programstart = true; });
    startClient();
    ASSERT_TRUE(waitFor(
        [this] { return clientLog().contains(QStringLiteral("CONNECT V2: [SetInfoPortal], Result = 1")); },
        90s))
        << trace();
    EXPECT_TRUE(tunDeviceExists());
    EXPECT_TRUE(portalRequests().contains(QStringLiteral("POST /portal/index.php")))
        << portalRequests().toStdString();
    closeClient();
    EXPECT_FALSE(tunDeviceExists());
    EXPECT_TRUE(
        portalRequests().contains(QStringLiteral("GET /portal/index.php?option=com_user&task=logout")))
        << portalRequests().toStdString();
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join('\n').toStdString();
}

// A wrong password on a version-1 entry: OpenVPN's server refuses it, the client says so and is idle again.
TEST_F(Workflow, WrongPasswordIsReportedAndLeavesTheClientIdle)
{
    writeSettings({{"Lab V1", "1", "v1@lab.example", "not-the-password"}});
    startClient();
    ASSERT_TRUE(waitPage(QStringLiteral("/localsites/index.html"), QStringLiteral("form[name=login]"), 30s))
        << trace();
    ASSERT_TRUE(waitFor(
        [this] { return field(QStringLiteral("username")) == QLatin1String("v1@lab.example"); }, 10s));
    click(QStringLiteral("form[name=login] button"));
    ASSERT_TRUE(waitFor([this] { return !m_messages.isEmpty(); }, 60s)) << trace();
    EXPECT_TRUE(m_messages.first().startsWith(QStringLiteral("The Authentification failed."))) << trace();
    EXPECT_TRUE(waitPage(QStringLiteral("/localsites/index.html"), QStringLiteral("form[name=login]"), 20s));
    EXPECT_FALSE(tunDeviceExists());
    EXPECT_FALSE(m_main->state().Connection.ConnectRequested);
    EXPECT_FALSE(portalRequests().contains(QStringLiteral("setinfo.php"))) << portalRequests().toStdString();
    EXPECT_TRUE(clientLog().contains(QStringLiteral("CONNECT: [StartVPN], Before Connect"))) << trace();
    EXPECT_FALSE(serviceLogText().contains(QStringLiteral("not-the-password")))
        << serviceLogText().toStdString();
}

// The VPN server goes away while a version-1 tunnel with a machine is up: the client says so, and the
// tunnel and the machine's routes are gone.
TEST_F(Workflow, Version1ServerStoppedWhileConnected)
{
    writeSettings({{"Lab V1", "1", "v1@lab.example", "Lab-V1-Pass"}});
    startClient();
    loginVersion1();
    connectMachine();
    m_serverStopped = true;
    ASSERT_TRUE(g_lab->stopServer(1194)) << qPrintable(g_lab->error());
    ASSERT_TRUE(waitFor([this] { return !m_messages.isEmpty(); }, 60s)) << trace();
    EXPECT_TRUE(m_messages.first().contains(
        QStringLiteral(" server has been interrupted.\nPlease try to reconnect in 1 minute!")))
        << trace();
    EXPECT_TRUE(waitFor([] { return !tunDeviceExists(); }, 20s));
    EXPECT_TRUE(waitFor(noMachineRoute, 10s)) << routes().toStdString();
    EXPECT_TRUE(waitPage(QStringLiteral("/localsites/index.html"), QStringLiteral("form[name=login]"), 30s))
        << trace();
    EXPECT_FALSE(m_main->state().Connection.ConnectRequested);
}

// The same on a version-2 tunnel: no message; the client asks the portal for its logout page.
TEST_F(Workflow, Version2ServerStoppedWhileConnected)
{
    writeSettings({{"Lab auto", "2", "auto@lab.example", "Lab-Auto-Pass"}},
                  [](tGlobal &g) { g.connect_after_programstart = true; });
    startClient();
    ASSERT_TRUE(waitFor(
        [this] { return clientLog().contains(QStringLiteral("CONNECT V2: [SetInfoPortal], Result = 1")); },
        90s))
        << trace();
    m_serverStopped = true;
    ASSERT_TRUE(g_lab->stopServer(1194)) << qPrintable(g_lab->error());
    EXPECT_TRUE(waitFor(
        [this] {
            return clientLog().contains(
                QStringLiteral("BROWSER: [LoadStartPage], host = "
                               "https://198.18.0.1:1194/portal/index.php?option=com_user&task=logout"));
        },
        60s))
        << trace();
    EXPECT_TRUE(waitFor([] { return !tunDeviceExists(); }, 20s));
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join('\n').toStdString();
}

// The portal inside the tunnel stops answering the machine information: the client polls, counts, and says
// so at the fifth failure in a row, then stops asking.
TEST_F(Workflow, PortalNotAnsweringInfoIsReportedAtTheFifthFailure)
{
    QByteArray answers = readFile(g_lab->portalAnswers());
    const QByteArray shipped =
        "[v1@lab.example]\ngetinfo = 1:1,192.168.60.10,\"Lab machine A\",255.255.255.0,"
        "192.168.50.0,10.0.1.1\ngetinfo_idle = -3:\n";
    ASSERT_TRUE(answers.contains(shipped));
    answers.replace(shipped, "[v1@lab.example]\ngetinfo = !close\ngetinfo_idle = !close\n");
    ASSERT_TRUE(writeFile(g_lab->portalAnswers(), answers));
    writeSettings({{"Lab V1", "1", "v1@lab.example", "Lab-V1-Pass"}}, {}, "DisablePolling=0\r\n");
    startClient();
    loginVersion1();
    ASSERT_TRUE(waitFor([this] { return !m_messages.isEmpty(); }, 60s)) << trace();
    EXPECT_TRUE(
        m_messages.first().startsWith(QStringLiteral("An error occured while connecting to the machine.")))
        << trace();
    // The polls, 2 s apart. The HTTP client sends a request once more at once when the portal closed a
    // connection it reused, so requests less than a second after the previous one belong to its poll.
    const auto infoRequests = [this] {
        int polls = 0;
        QTime last;
        for (const QString &line : portalRequests().split(QLatin1Char('\n'))) {
            if (!line.endsWith(QLatin1String(" GET /portal/getinfo.php?user=v1%40lab.example")))
                continue;
            const QTime at = QTime::fromString(line.mid(11, 12), QStringLiteral("HH:mm:ss.zzz"));
            if (!last.isValid() || last.msecsTo(at) > 1000)
                ++polls;
            last = at;
        }
        return polls;
    };
    EXPECT_EQ(infoRequests(), 5) << portalRequests().toStdString();
    // Polling has stopped.
    waitFor([] { return false; }, 5s);
    EXPECT_EQ(infoRequests(), 5) << portalRequests().toStdString();
    EXPECT_TRUE(tunDeviceExists());
    EXPECT_TRUE(noMachineRoute()) << routes().toStdString();
}

// A portal whose certificate the lab CA did not sign is refused: the engine stops at the certificate, the
// client shows its local error page, and nothing reaches the server.
TEST_F(Workflow, UntrustedPortalCertificateIsRefused)
{
    QTemporaryDir dir;
    const QString cert = dir.path() + QStringLiteral("/c.pem"), key = dir.path() + QStringLiteral("/k.pem");
    run(QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
         QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
         QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"), key,
         QStringLiteral("-out"), cert});
    ASSERT_TRUE(QFile::exists(cert));
    const QString requests = dir.path() + QStringLiteral("/requests.log");
    QProcess portal;
    portal.setProcessChannelMode(QProcess::MergedChannels);
    portal.start(QStringLiteral("python3"),
                 {sourceDir() + QStringLiteral("/tools/portal_sim.py"), QStringLiteral("--bind"),
                  QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0"),
                  QStringLiteral("--accounts"), sourceDir() + QStringLiteral("/lab/accounts.txt"),
                  QStringLiteral("--log"), requests, QStringLiteral("--https"),
                  QStringLiteral("127.0.0.1:443"), QStringLiteral("--cert"), cert, QStringLiteral("--key"),
                  key});
    QByteArray out;
    ASSERT_TRUE(waitFor([&] { return (out += portal.readAll()).contains("HTTPS on"); }, 20s))
        << out.constData();

    writeSettings({{"Untrusted", "2", "v2@lab.example", "Lab-V2-Pass", QStringLiteral("127.0.0.1")}},
                  [](tGlobal &g) {
                      g.dont_portcheck = true;
                      g.port = 2; // 443
                  });
    startClient();
    EXPECT_TRUE(waitFor([this] { return url().contains(QStringLiteral("/localsites/error_v2.html")); }, 30s))
        << trace();
    const QString log = clientLog();
    EXPECT_TRUE(log.contains(
        QStringLiteral("BROWSER: [LoadStartPage], host = https://127.0.0.1:443/portal/index.php")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("#-202"))) << log.toStdString();
    EXPECT_TRUE(readFile(requests).isEmpty()) << readFile(requests).constData();
    portal.terminate();
    portal.waitForFinished(5000);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir home;
    std::unique_ptr<LabInstance> lab;
    std::unique_ptr<NetnsScope> inLab;
    {
        // The lab comes up before the application and its threads exist.
        QCoreApplication setup(argc, argv);
        QString why;
        if (!LabInstance::available(&why)) {
            g_skip = why;
        } else if (QStandardPaths::findExecutable(QStringLiteral("certutil")).isEmpty()) {
            g_skip = QStringLiteral("the workflow needs certutil (libnss3-tools)");
        } else {
            lab = std::make_unique<LabInstance>(QStringLiteral("w"));
            if (!lab->up()) {
                g_labError = QStringLiteral("lab did not come up: ") + lab->error();
            } else {
                g_lab = lab.get();
                // The engine's certificate database: the lab CA and nothing else.
                g_home = home.path();
                const QString db = QStringLiteral("sql:") + g_home + QStringLiteral("/.pki/nssdb");
                QDir().mkpath(g_home + QStringLiteral("/.pki/nssdb"));
                const QString out1 =
                    run(QStringLiteral("certutil"),
                        {QStringLiteral("-N"), QStringLiteral("-d"), db, QStringLiteral("--empty-password")});
                const QString out2 =
                    run(QStringLiteral("certutil"),
                        {QStringLiteral("-A"), QStringLiteral("-d"), db, QStringLiteral("-n"),
                         QStringLiteral("qlab-ca"), QStringLiteral("-t"), QStringLiteral("C,,"),
                         QStringLiteral("-i"), lab->runFolder() + QStringLiteral("/pki/ca.crt")});
                if (!out1.trimmed().isEmpty() || !out2.trimmed().isEmpty())
                    g_labError = QStringLiteral("certutil: ") + out1 + out2;
                // The client names the lab's configuration file when it starts a tunnel.
                const QString registry = lab->quarvoRoot() + QStringLiteral("/etc/quarvo/registry.ini");
                QByteArray store = readFile(registry);
                store.replace("ovpn_pri=", "ovpn_config_file=quarvo.ovpn\novpn_pri=");
                writeFile(registry, store);
                qputenv("HOME", QFile::encodeName(g_home));
                qputenv("QUARVO_ROOT", QFile::encodeName(lab->quarvoRoot()));
                inLab = std::make_unique<NetnsScope>(lab->clientNs());
                if (!inLab->ok())
                    g_labError = inLab->error();
            }
        }
    }
    // Names resolve nowhere; the addresses used are the lab's.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") +
                                              " --host-resolver-rules=\"MAP * ~NOTFOUND, EXCLUDE "
                                              "127.0.0.1, EXCLUDE 10.0.1.1, EXCLUDE 198.18.0.1\"");
    SetUpBrowserEngine();
    int rc = 0;
    {
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        // The client's log as the program configures it (written while extended_logging is on).
        ConfigureProcessLog(DiagnosticLog::Flavor::Client, [] { return Global().extended_logging; });
        rc = RUN_ALL_TESTS();
    }
    inLab.reset();
    if (lab) {
        QCoreApplication teardown(argc, argv);
        lab.reset();
    }
    return rc;
}
