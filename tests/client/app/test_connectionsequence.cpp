/*
 * Drives TConnectionSequence through its version-1 path (state machine ticks and ConnectV1) and
 * its version-2 path (ConnectV2 and the V2 disconnect). The window, portal, route, VCOM and status
 * parts are recording fakes, while a real TForm_ovpn_connector talks over loopback to a
 * FakeService whose answers Rig::reply scripts per Outcome, and a real TReachability runs the port
 * checks. Every fake built on Rig::calls appends to one shared list, so tests check the window
 * calls in order, the commands the service received, the sequence's logged lines and the MainState
 * flags. Each test builds a fresh Rig, whose constructor must finish before any connect.
 */
#include "client/app/connectionsequence.h"
#include "client/core/clientpaths.h"
#include "shared/osinfo.h"
#include "tests/support/fakeroles.h"
#include "tests/support/fakeservice.h"
#include "tests/support/testsupport.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

using namespace quarvo;
using namespace quarvo::client;

namespace {

// The address the browser fake reports once the autologin has landed. Rig's default autologin hook
// sets it at once, so ConnectV1 logs in on its first load. PageAddresses shows that
// IsDeviceListPage accepts it with extra query items.
const QString DeviceList = QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvaj&view=devices");
// The engine keeps the address of a load that failed as the page's address while its error page shows;
// the failure itself arrives as a load error, which the portal pages note (PortalState::EngineErrorPage).
const QString AutoLogin =
    QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvaj&view=autologin&user=bob");

// How the OpenVPN behind the scripted service answers a tunnel start.
enum class Outcome
{
    // Full answer sequence: hold, password query, then AUTH, ASSIGN_IP and CONNECTED,SUCCESS in
    // one burst after the password.
    Up,
    NoHold,             // OpenVPN never reaches its hold: StartTunnel -1
    AuthFailed,         // event 3
    TlsError,           // event 6
    ConnectedWithError, // event 2
    ProxyStartupError,  // event 4
    NoTunnelInTime,     // event 5
    Silent,             // no password query: the start waits until it is cancelled or times out
};

// One connection sequence on the recording window fakes, the real service link against a scripted
// service on loopback, and a real reachability check.
struct Rig
{
    // Shared record of the fakes: each one built on it appends its call names, e.g.
    // "LoadStartPage" or "ShowError: <text>". Members are initialized in declaration order, so
    // this list must come before the fakes, and state, settings, link and reach must come before
    // seq, which takes references to them.
    QStringList calls;
    test::FakeRoles window{calls};
    test::FakePortalPages portal{calls};
    test::FakePortalInfo info{calls};
    test::FakeMachineRoutes routes{calls};
    test::FakeVcomPorts vcom{calls};
    test::FakeStatusPolling status;
    MainState state;
    tGlobal settings;
    // reply reads this on every command, so it decides each answer for the whole run. It is
    // declared before service, whose handler calls reply through this.
    Outcome outcome = Outcome::Up;
    // Every command line the link sends reaches reply, and the fake keeps the lines in
    // service.commands, which tunnelStopped and the start-command checks search.
    test::FakeService service{[this](const QString &c) { return reply(c); }};
    // The real service link, writing its OVPN state into state.Link. Its endpoint and timing are
    // set in the constructor before any connect.
    TForm_ovpn_connector link{settings, &state.Link};
    TReachability reach{settings};
    TConnectionSequence seq{state,
                            settings,
                            {window.messages, window.progress, window.tray, window.browser, window.frame},
                            {portal, info, routes, vcom, link, reach, status}};
    // The sequence's own timers, found by name.
    QTimer &timerout = timer("Timerout");
    // Held as references, so tests can read isActive() or interval() and change intervals on the
    // sequence's own timers.
    QTimer &stateMachine = timer("TimerConnectStateMachine");
    QTimer &disconnectV2 = timer("TimerDisConnect2VPN_V2");
    // Set by the serviceLinkResetting signal; the reset test expects it true after
    // ResetServiceLink.
    bool startWorkDropped = false;
    // Every line of the sequence's logged signal, in order; tests match exact log texts such as
    // "CONNECT: [SetInfoPortal], Result = 1".
    QStringList log;
    // Answer to the sequence's "is the service running" question, set at construction;
    // StartServiceLink's first case sets it false.
    bool serviceRunning = true;

    // With connect false, the link is left unconnected so StartServiceLink can be seen making the
    // first connection itself.
    explicit Rig(Outcome o = Outcome::Up, bool connect = true) : outcome(o)
    {
        // These names show up in the expected messages: Vanterm in "Vanterm could not send...",
        // Quarvo in "local service Quarvo", Quarvoserv in "the service Quarvoserv is running".
        ProgramName() = QStringLiteral("Vanterm");
        settings.ApplicationName = QStringLiteral("Quarvo");
        settings.DisplayName = QStringLiteral("Quarvo");
        settings.ServiceName = QStringLiteral("Quarvoserv");
        settings.ServerVersion = QStringLiteral("1");
        // A non-empty server keeps the progress text from turning into "Please select a server
        // from the list!" (see ProgressText).
        settings.lastSelectedServer = QStringLiteral("Lab");
        settings.OvpnConfigFile = QStringLiteral("lab.ovpn");
        settings.vpnServerDNSIP = QStringLiteral("127.0.0.1");
        settings.use_proxy = QStringLiteral("none");
        // Port check off by default; PortCheckBeforeTheTunnel turns it on where needed.
        settings.dont_portcheck = true;
        settings.RetryPortCheck = 1;
        // Both pairs reach the VCOM fake as "SetVcomParameters: 7001,COM5,7002,COM6" when the
        // service link starts.
        settings.VCOM1_port = "7001", settings.VCOM1_name = "COM5";
        settings.VCOM2_port = "7002", settings.VCOM2_name = "COM6";
        // bob appears in the SetInfo report and in log lines; clearing either value gives
        // CredentialsMissing.
        state.Connection.CurrentUser = QStringLiteral("bob");
        state.Connection.CurrentPassword = QStringLiteral("good");

        // Points the link at the scripted service's loopback port.
        link.setServiceEndpoint(QHostAddress::LocalHost, service.port());
        // Short waits keep the failing outcomes quick. NoTunnelInTime gets a 300 ms tunnel wait,
        // which its answers never satisfy, so the wait runs out. The other outcomes get 5000 ms,
        // which their answers arrive well within, and holdWaitMs bounds how long NoHold waits for
        // a hold that never comes.
        link.setTiming({.connectPauseMs = 100,
                        .replyWaitMs = 2000,
                        .holdWaitMs = 300,
                        .tunnelWaitMs = o == Outcome::NoTunnelInTime ? 300 : 5000,
                        .statePauseMs = 10,
                        .credentialPauseMs = 10,
                        .passwordPauseMs = 10});
        // Tests that exercise the login waits call setTiming again with their own autologin and
        // device-list waits.
        seq.setTiming(
            {.disconnectPauseMs = 10, .autoLoginWaitMs = 2000, .deviceListWaitMs = 2000, .loginPollMs = 20});
        seq.setQuestions({[this] { return serviceRunning; }});
        QObject::connect(&seq, &TConnectionSequence::logged, [this](const QString &t) { log << t; });
        // Routes reachability errors into the message fake, so errors() counts the port check's
        // failure message as well.
        QObject::connect(&reach, &TReachability::errorMessage,
                         [this](const QString &t) { window.messages.ShowError(t); });
        // The login test with a device-list wait shows that this interval is later overwritten to
        // 400.
        reach.setTimeroutInterval(500);
        QObject::connect(&seq, &TConnectionSequence::serviceLinkResetting,
                         [this] { startWorkDropped = true; });
        // Default login: the first autologin load lands on the device list, so no retry is needed.
        portal.onLoadAutoLoginPage = [this] { window.browser.url = QUrl(DeviceList); };
        // Code 1 is the report's success answer; SetInfoAnswers swaps in the failing codes.
        info.setInfoAnswer = {1, QStringLiteral("OK")};
        if (connect) {
            // ConnectService sends "ovpn state on" and "ovpn state" (as the reset case shows); a
            // failure here marks the test as failed but still builds the Rig.
            EXPECT_TRUE(link.ConnectService());
        }
    }

    // Finds a sequence timer by object name. Throwing on a missing name makes Rig construction,
    // and so every test, fail if a timer is renamed.
    QTimer &timer(const char *name)
    {
        auto *found = seq.findChild<QTimer *>(QLatin1String(name));
        if (!found)
            throw std::logic_error(name);
        return *found;
    }

    // Scripted service: maps one command to the lines it sends back. Lines prefixed "MANAGEMENT "
    // carry the OpenVPN management output, and plain "OK"/"FAIL" are the service's own answer. For
    // example, "start ..." yields OK plus a hold line except for NoHold, and hold release yields
    // the password query except for NoTunnelInTime and Silent, which then wait.
    QStringList reply(const QString &c)
    {
        const QString m = QStringLiteral("MANAGEMENT ");
        if (c.startsWith("start "))
            return outcome == Outcome::NoHold ? QStringList{"OK"}
                                              : QStringList{"OK", m + ">HOLD:Waiting for hold release:0"};
        if (c == "ovpn hold release") {
            if (outcome == Outcome::NoTunnelInTime || outcome == Outcome::Silent)
                return {m + "SUCCESS: hold release succeeded"};
            return {m + "SUCCESS: hold release succeeded", m + ">PASSWORD:Need 'Auth' username/password"};
        }
        if (c.startsWith("ovpn password Auth ")) {
            const QString ok = m + "SUCCESS: 'Auth' password entered, but not yet verified";
            switch (outcome) {
            case Outcome::AuthFailed:
                return {ok, m + ">PASSWORD:Verification Failed: 'Auth'",
                        m + ">STATE:1,EXITING,auth-failure,,,,,"};
            case Outcome::TlsError:
                return {ok, m + ">STATE:1,RECONNECTING,tls-error,,,,,"};
            case Outcome::ConnectedWithError:
                // The CONNECTED,ERROR state is pushed 100 ms later as a separate unsolicited
                // message, so the sequence first sees only TCP_CONNECT.
                QTimer::singleShot(100, &service, [this, m] {
                    service.send(m + ">STATE:1,CONNECTED,ERROR,10.0.1.2,198.18.0.1,1194,,");
                });
                return {ok, m + ">STATE:1,TCP_CONNECT,,,,,,"};
            case Outcome::ProxyStartupError:
                return {ok, m + ">STATE:1,TCP_CONNECT,,,,,,",
                        m + ">PASSWORD:Need 'HTTP Proxy' username/password"};
            default:
                return {ok, m + ">STATE:1,AUTH,,,,,,", m + ">STATE:1,ASSIGN_IP,,10.0.1.2,,,,",
                        m + ">STATE:1,CONNECTED,SUCCESS,10.0.1.2,198.18.0.1,1194,,"};
            }
        }
        // Answer to the proxy credentials that ProxyStartupError asks for: OpenVPN exits with
        // init_instance.
        if (c.startsWith("ovpn password \"HTTP Proxy\" "))
            return {m + "SUCCESS: 'HTTP Proxy' password entered, but not yet verified",
                    m + ">STATE:1,EXITING,init_instance,,,,,"};
        // Any other management command succeeds and echoes its arguments, e.g. "ovpn signal
        // SIGTERM" gives "SUCCESS: signal SIGTERM".
        if (c.startsWith("ovpn "))
            return {m + "SUCCESS: " + c.mid(5)};
        if (c == "stop")
            return {"OK"};
        return {"FAIL"};
    }

    // The shown error messages in order; tests compare the whole list, so an extra or repeated
    // message fails them.
    QStringList errors() const { return calls.filter(QRegularExpression("^ShowError: ")); }
    // A tunnel counts as stopped once the link has sent SIGTERM through the service.
    bool tunnelStopped() const { return service.commands.contains("ovpn signal SIGTERM"); }
};

// Expected for both versions whether the user or the password is empty.
const QString CredentialsMissing = "ShowError: You checked the option to start automatically after "
                                   "programstart, but you have not specified a "
                                   "user and/or password.\r\nPlease type in a valid username and password.";

// Every outcome of the tunnel start: the message, whether the service link is reset, and the flags the
// version-1 state machine and the version-2 connect leave.
TEST(ConnectionSequence, TunnelStartOutcomesForBothVersions)
{
    struct Case
    {
        const char *what;
        Outcome outcome;
        int cancelAfterMs; // > 0: the progress window's cancel after this long
        QString message;   // empty: none
        // Whether the service link is reset afterwards; checked by the status polling restarting
        // and the progress window's resetting text.
        bool reset;
    } cases[] = {
        {"tunnel up (1)", Outcome::Up, 0, "", false},
        {"service did not start OpenVPN (-1)", Outcome::NoHold, 0,
         "Failed to connect to the local service Quarvo.\r\nPlease restart that service or reboot your "
         "computer!",
         false},
        {"connected with error (0, 2)", Outcome::ConnectedWithError, 0,
         "An connection error occured. Please check the following settings:\r\n- make sure the VPN device "
         "(TUN/TAP, /dev/net/tun) of Vanterm is available\r\n- make sure the IPv4 protocol is activated for "
         "the "
         "VPN device of Vanterm\r\n- make sure the service Quarvoserv is running",
         true},
        {"authentication failed (0, 3)", Outcome::AuthFailed, 0,
         "The Authentification failed.\r\nPlease make sure you have the right username and password.", false},
        {"proxy start-up error (0, 4)", Outcome::ProxyStartupError, 0,
         "The HTTP Proxy Authentification failed.\r\nPlease make sure you have the right username and "
         "password.",
         true},
        {"no tunnel in time (0, 5)", Outcome::NoTunnelInTime, 0,
         "The connection to the Quarvo could not be established in the expected time.\r\nPlease try again "
         "later!",
         true},
        {"TLS failed (0, 6)", Outcome::TlsError, 0,
         "The TLS negotation failed.\r\nPlease make sure you have the right certificate and a valid "
         "certificate "
         "time.",
         false},
        {"cancelled (0, other)", Outcome::Silent, 300, "", false},
    };
    // Each case runs once per version, each on a fresh Rig, so no flag or timer carries over.
    for (const Case &c : cases) {
        for (const char *version : {"1", "2"}) {
            SCOPED_TRACE(std::string(c.what) + ", version " + version);
            Rig rig(c.outcome);
            rig.settings.ServerVersion = QLatin1String(version);
            // The cancel fires from the event loop while the link waits, so the blocking start
            // must keep processing events. Only Silent uses it, since its start never gets a
            // password query.
            if (c.cancelAfterMs > 0)
                QTimer::singleShot(c.cancelAfterMs, &rig.link, [&] { rig.link.setCancelRequested(true); });
            const bool up = c.outcome == Outcome::Up;
            ConnectionState &s = rig.state.Connection;
            // Version 1 is driven by one state machine tick: the request stays set, and
            // V1Connected is set, only if the tunnel came up, and the tick always rearms its
            // timer.
            if (QLatin1String(version) == "1") {
                s.ConnectRequested = true;
                rig.seq.TimerConnectStateMachineTimer();
                EXPECT_EQ(s.ConnectRequested, up);
                EXPECT_EQ(s.V1Connected, up);
                EXPECT_FALSE(s.ConnectInProgress);
                EXPECT_TRUE(rig.stateMachine.isActive());
                EXPECT_EQ(rig.calls.contains("LoadStartPage"), !up)
                    << "a failed connect loads the start page";
                EXPECT_EQ(rig.calls.contains("DeleteMachineRoutes"), !up);
                if (!up) {
                    EXPECT_TRUE(rig.tunnelStopped());
                }
            } else {
                // Version 2 returns the outcome directly and must clear V2Connecting either way.
                EXPECT_EQ(rig.seq.ConnectV2(true), up);
                EXPECT_EQ(s.V2Connected, up);
                EXPECT_FALSE(s.V2Connecting);
            }
            EXPECT_EQ(rig.errors(),
                      c.message.isEmpty() ? QStringList() : QStringList{"ShowError: " + c.message});
            // The Rig never starts status polling itself, so polling here means the sequence reset
            // the link.
            EXPECT_EQ(rig.status.polling, c.reset) << "a reset starts the status monitor again";
            EXPECT_EQ(rig.window.progress.informationText == "The Quarvo Service is reseting...", c.reset);
            // The version-2 path adds " V2" after CONNECT in every log line; both paths log Before
            // Connect even when the start fails.
            EXPECT_EQ(rig.log.contains(QString("CONNECT%1: [StartVPN], Before Connect")
                                           .arg(QLatin1String(version) == "1" ? "" : " V2")),
                      true);
            if (up) {
                // The report after the tunnel came up carries the user, the OS description and the
                // version caption.
                EXPECT_EQ(rig.calls.filter("SetInfo:"),
                          QStringList{"SetInfo: bob, " + OsDescription() + ", " + VersionCaption});
                // Only version 1 starts route polling after connecting.
                EXPECT_TRUE(rig.routes.routePolling == (QLatin1String(version) == "1"));
                EXPECT_TRUE(rig.calls.contains("SetTrayPicture: 1"));
                // The assign and connected states came in one burst, before any status tick: the tunnel's
                // address is taken from the connected one.
                EXPECT_TRUE(rig.log.contains(
                    QString("CONNECT%1: [ConnectedVPN], Connection established, IP: 10.0.1.2")
                        .arg(QLatin1String(version) == "1" ? "" : " V2")))
                    << rig.log.join('\n').toStdString();
            }
        }
    }
}

// The portal's answer to the client's report after the tunnel came up.
TEST(ConnectionSequence, SetInfoAnswers)
{
    // Shared first line of every failed report; code 0 adds nothing after it, and the other
    // failing codes add their own explanation.
    const QString head = "ShowError: Vanterm could not send the client information to the Quarvo server.\r\n";
    struct Case
    {
        int code;
        QString message;
    } cases[] = {
        {1, ""},
        {-1, head + "The IP-address of your vpn connection is not equal to the stored VPN-IP-addres in your "
                    "account."},
        {-2, head + "Your username is not found in that account."},
        {-255,
         head + "The vpn connection to the server is not established. Please check your firewall settings on "
                "your computer and your internet connection."},
        {0, head},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Rig rig;
        rig.info.setInfoAnswer = {c.code, QString()};
        rig.state.Connection.ConnectRequested = true;
        // Called directly, without a tick; only code 1 lets the connect go on to the login.
        EXPECT_EQ(rig.seq.ConnectV1(), c.code == 1);
        EXPECT_EQ(rig.errors(), c.message.isEmpty() ? QStringList() : QStringList{c.message});
        EXPECT_TRUE(rig.log.contains("CONNECT: [SetInfoPortal], Result = " + QString::number(c.code)));
        EXPECT_EQ(rig.calls.contains("LoadAutoLoginPage"), c.code == 1) << "no login without the report";
    }
    // Version 2 goes through the same report handling and messages, with " V2" in its log.
    Rig v2;
    v2.info.setInfoAnswer = {-2, QString()};
    EXPECT_FALSE(v2.seq.ConnectV2(true));
    EXPECT_FALSE(v2.state.Connection.V2Connected);
    EXPECT_EQ(v2.errors(), QStringList{head + "Your username is not found in that account."});
    EXPECT_TRUE(v2.log.contains("CONNECT V2: [SetInfoPortal], Result = -2"));
}

// Version 1 logs in inside the tunnel: the autologin page is loaded again while the engine shows its error
// page, until the device list shows or the wait ends.
TEST(ConnectionSequence, AutologinRetriesOnTheErrorPageUntilTheDeviceList)
{
    {
        Rig rig;
        int loads = 0;
        // The first two loads land on the autologin address with the engine's error page showing;
        // the third lands on the device list. So loads ends at 3 with two LoginRetry lines.
        rig.portal.onLoadAutoLoginPage = [&] {
            ++loads;
            rig.window.browser.url = QUrl(loads < 3 ? AutoLogin : DeviceList);
            rig.state.Portal.EngineErrorPage = loads < 3;
        };
        rig.state.Connection.ConnectRequested = true;
        EXPECT_TRUE(rig.seq.ConnectV1());
        EXPECT_EQ(loads, 3);
        EXPECT_EQ(rig.log.filter("CONNECT: [LoginRetry], Url = " + AutoLogin).size(), 2);
        EXPECT_TRUE(rig.log.contains("CONNECT: [Login2], Result = 0, Url = " + DeviceList));
        EXPECT_EQ(rig.state.Connection.PhaseText, "Connection established. Login in progress...");
    }
    {
        // An error page still loading is stopped first; the page never comes: the wait ends with a message.
        Rig rig;
        // The autologin wait is 300 ms and the device-list wait is 400 ms; the latter is what
        // Timerout keeps afterwards.
        rig.seq.setTiming(
            {.disconnectPauseMs = 10, .autoLoginWaitMs = 300, .deviceListWaitMs = 400, .loginPollMs = 20});
        bool loading = true;
        // The browser reports loading until Timerout fires, so the sequence must stop the load
        // itself (StopLoading) rather than wait for it to end.
        rig.window.browser.isLoading = [&] { return loading; };
        QObject::connect(&rig.timerout, &QTimer::timeout, [&] { loading = false; });
        rig.portal.onLoadAutoLoginPage = [&] {
            rig.window.browser.url = QUrl(AutoLogin);
            rig.state.Portal.EngineErrorPage = true;
        };
        rig.state.Connection.ConnectRequested = true;
        EXPECT_FALSE(rig.seq.ConnectV1());
        EXPECT_TRUE(rig.calls.contains("StopLoading"));
        EXPECT_TRUE(rig.log.contains("CONNECT: [Login2], Result = 1, Url = " + AutoLogin));
        EXPECT_EQ(rig.errors(), QStringList{"ShowError: The server pages could not be loaded in the expected "
                                            "time.\r\nPlease try again later!"});
        EXPECT_EQ(rig.timerout.interval(), 400) << "Timerout keeps the device list's interval";
        EXPECT_EQ(rig.reach.timeroutInterval(), 400) << "and later reachability checks use it";
    }
    {
        // The autologin page that does not finish loading ends its first wait through Timerout.
        Rig rig;
        // The page finishes after 600 ms, beyond the 200 ms first wait, so Login1 ends through
        // Timerout with Result = 1 and an empty URL, and the device list then arrives within the
        // 2000 ms second wait.
        rig.seq.setTiming(
            {.disconnectPauseMs = 10, .autoLoginWaitMs = 200, .deviceListWaitMs = 2000, .loginPollMs = 20});
        rig.portal.onLoadAutoLoginPage = [&] {
            rig.state.Portal.PageLoading = true;
            QTimer::singleShot(600, &rig.link, [&] {
                rig.state.Portal.PageLoading = false;
                rig.window.browser.url = QUrl(DeviceList);
            });
        };
        rig.state.Connection.ConnectRequested = true;
        EXPECT_TRUE(rig.seq.ConnectV1());
        EXPECT_TRUE(rig.log.contains("CONNECT: [Login1], Result = 1, Url = "));
        EXPECT_TRUE(rig.log.contains("CONNECT: [Login2], Result = 0, Url = " + DeviceList));
    }
}

// A loopback stand-in of an OpenVPN server's first answer (the 28-byte reset reply), after a delay.
class ProbeAnswerer : public QObject
{
public:
    // Listens on a free loopback port, counts each connection, drains what the probe sends and
    // answers after delayMs. The delay lets a test act while a port check is still waiting.
    explicit ProbeAnswerer(int delayMs = 0)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this, delayMs] {
            QTcpSocket *s = m_server.nextPendingConnection();
            ++connections;
            connect(s, &QTcpSocket::readyRead, s, [s, delayMs] {
                s->readAll();
                // Parented to the socket, so a pending answer is dropped if the socket is
                // destroyed first.
                QTimer::singleShot(delayMs, s, [s] {
                    QByteArray r(28, '\0');
                    r[1] = 0x1A;
                    s->write(r);
                });
            });
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int connections = 0;

private:
    QTcpServer m_server;
};

// Returns a port that was free a moment ago. The server is destroyed on return, so nothing listens
// there when the probe connects.
quint16 closedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

TEST(ConnectionSequence, PortCheckBeforeTheTunnel)
{
    {
        // Switched off: no probe at all, no CheckPorts line.
        Rig rig;
        ProbeAnswerer server;
        // All three ports answer, yet with the port check off none of them is ever contacted.
        rig.reach.setVpnPorts({server.port(), server.port(), server.port()});
        rig.state.Connection.ConnectRequested = true;
        EXPECT_TRUE(rig.seq.ConnectV1());
        EXPECT_EQ(server.connections, 0);
        EXPECT_TRUE(rig.log.filter("CheckPorts").isEmpty());
    }
    {
        // Automatic choice: the third port answers; it becomes the port setting and the start command's port.
        Rig rig;
        ProbeAnswerer server;
        rig.settings.dont_portcheck = false;
        // Automatic choice tries the ports in order. The two closed ones fail and index 2 answers,
        // so settings.port becomes 2 and the start command and log carry 443.
        rig.settings.port_choice = 1;
        rig.reach.setVpnPorts({closedPort(), closedPort(), server.port()});
        rig.state.Connection.ConnectRequested = true;
        // The snapshot of the network is taken after the port check, before the tunnel is started.
        QList<int> startsAtSnapshot;
        // Fires when the sequence announces the tunnel start; at that moment the probe must be
        // done and no start command sent yet.
        QObject::connect(&rig.seq, &TConnectionSequence::tunnelStarting, [&] {
            startsAtSnapshot << int(rig.service.commands.filter(QRegularExpression("^start ")).size());
            EXPECT_EQ(server.connections, 1);
        });
        EXPECT_TRUE(rig.seq.ConnectV1());
        EXPECT_EQ(startsAtSnapshot, QList<int>{0});
        EXPECT_EQ(server.connections, 1);
        EXPECT_EQ(rig.settings.port, 2);
        EXPECT_TRUE(rig.log.contains("CONNECT: [CheckPorts], Port success = 443"));
        EXPECT_TRUE(rig.service.commands.contains("start lab.ovpn,127.0.0.1,443,TCP,none,,,0,adaptive"));
    }
    {
        // No port answers: the check's message, no tunnel start, the phase cleared.
        Rig rig;
        rig.settings.dont_portcheck = false;
        rig.settings.RetryPortCheck = 1;
        // All three ports closed, with one attempt; the failure comes through the reachability
        // error routed in the constructor.
        rig.reach.setVpnPorts({closedPort(), closedPort(), closedPort()});
        int snapshots = 0;
        QObject::connect(&rig.seq, &TConnectionSequence::tunnelStarting, [&] { ++snapshots; });
        EXPECT_FALSE(rig.seq.ConnectV2(true));
        EXPECT_EQ(snapshots, 0);
        EXPECT_EQ(rig.errors().size(), 1);
        EXPECT_TRUE(rig.service.commands.filter(QRegularExpression("^start ")).isEmpty());
        EXPECT_TRUE(rig.state.Connection.PhaseText.isEmpty());
        // A failed port check switches the window back to the browser sheet.
        EXPECT_TRUE(rig.calls.contains("ActivateBrowserSheet"));
        EXPECT_FALSE(rig.state.Connection.V2Connecting);
    }
}

TEST(ConnectionSequence, MissingCredentials)
{
    for (const char *missing : {"user", "password"}) {
        SCOPED_TRACE(missing);
        Rig rig;
        (QLatin1String(missing) == "user" ? rig.state.Connection.CurrentUser
                                          : rig.state.Connection.CurrentPassword)
            .clear();
        rig.state.Connection.ConnectRequested = true;
        // The tick checks the credentials before any service command: message, request withdrawn,
        // no start sent.
        rig.seq.TimerConnectStateMachineTimer();
        EXPECT_EQ(rig.errors(), QStringList{CredentialsMissing});
        EXPECT_FALSE(rig.state.Connection.ConnectRequested);
        EXPECT_TRUE(rig.service.commands.filter(QRegularExpression("^start ")).isEmpty());

        // Clears the record, so errors() below sees only the version-2 message.
        rig.calls.clear();
        EXPECT_FALSE(rig.seq.ConnectV2(true));
        EXPECT_EQ(rig.errors(), QStringList{CredentialsMissing});
        EXPECT_FALSE(rig.state.Connection.V2Connecting) << "a later connect command is taken again";
        // The portal hands the password over and asks again.
        rig.state.Connection.CurrentUser = "bob", rig.state.Connection.CurrentPassword = "good";
        EXPECT_TRUE(rig.seq.ConnectV2(true));
        EXPECT_TRUE(rig.state.Connection.V2Connected);
    }
}

// A version-2 disconnect while the connect is still running cancels it: no message, the start page, the
// tunnel stopped. Also when the disconnect comes before the tunnel start was sent.
TEST(ConnectionSequence, V2DisconnectDuringConnect)
{
    {
        Rig rig(Outcome::Silent);
        // The disconnect timer is shortened before the request, so the disconnect runs while
        // ConnectV2 waits on the silent tunnel start.
        rig.disconnectV2.setInterval(300);
        rig.seq.RequestDisconnectV2();
        EXPECT_FALSE(rig.seq.ConnectV2(true));
        EXPECT_TRUE(rig.errors().isEmpty());
        EXPECT_TRUE(rig.calls.contains("LoadUrl: about:blank"));
        EXPECT_TRUE(rig.calls.contains("DeleteMachineRoutes"));
        EXPECT_EQ(rig.calls.filter("LoadStartPage").size(), 1);
        EXPECT_TRUE(rig.log.contains("DISCONNECT V2: [LoadStartpage], Account = bob"));
        EXPECT_TRUE(rig.tunnelStopped());
        // The link returns to Idle after the tunnel is stopped; status polling stays off because a
        // cancel is no reset.
        EXPECT_EQ(rig.state.Link.OvpnState, OvpnStateCode::Idle);
        EXPECT_FALSE(rig.state.Connection.V2Connected);
        EXPECT_FALSE(rig.state.Connection.V2Connecting);
        EXPECT_FALSE(rig.status.polling) << "no reset";
    }
    {
        // The disconnect comes during the port check: the tunnel is never started.
        Rig rig;
        // Each port answers only after 400 ms, so the disconnect handler, called at 100 ms, lands
        // inside the port check.
        ProbeAnswerer slow(400);
        rig.settings.dont_portcheck = false;
        rig.reach.setVpnPorts({slow.port(), slow.port(), slow.port()});
        QTimer::singleShot(100, &rig.link, [&] { rig.seq.TimerDisConnect2VPN_V2Timer(); });
        EXPECT_FALSE(rig.seq.ConnectV2(true));
        EXPECT_TRUE(rig.errors().isEmpty());
        EXPECT_TRUE(rig.service.commands.filter(QRegularExpression("^start ")).isEmpty());
        EXPECT_FALSE(rig.state.Connection.V2Connected);
        EXPECT_FALSE(rig.state.Connection.V2Connecting);
    }
    {
        // A second connect request while one runs is refused (the button, the portal's timer).
        Rig rig;
        bool inner = true;
        // Runs inside the first ConnectV2's event loop after 50 ms; it must return false without
        // sending a second start.
        QTimer::singleShot(50, &rig.link, [&] { inner = rig.seq.ConnectV2(true); });
        EXPECT_TRUE(rig.seq.ConnectV2(true));
        EXPECT_FALSE(inner);
        EXPECT_EQ(rig.service.commands.filter(QRegularExpression("^start ")).size(), 1);
    }
}

TEST(ConnectionSequence, StartServiceLink)
{
    {
        Rig rig(Outcome::Up, false);
        // With the service reported as not running, the sequence shows its message, closes the
        // main window and sends nothing.
        rig.serviceRunning = false;
        rig.seq.StartServiceLink();
        EXPECT_EQ(rig.errors(),
                  QStringList{"ShowError: The Quarvo service ist not running.\r\nPlease restart that "
                              "service or reboot your computer!"});
        EXPECT_TRUE(rig.calls.contains("CloseMainWindow"));
        EXPECT_TRUE(rig.service.commands.isEmpty());
    }
    {
        Rig rig(Outcome::Up, false);
        // Leftovers of an earlier session: StartServiceLink must clear these flags, the load error
        // count and the route polling.
        rig.state.Routes.MachineRoutesAdded = rig.state.Routes.VcomActive = rig.state.Routes.RoutesReplaced =
            true;
        rig.state.Portal.LoadErrorCount = 3;
        rig.routes.StartRoutePolling();
        rig.seq.StartServiceLink();
        EXPECT_TRUE(rig.errors().isEmpty());
        EXPECT_EQ(rig.service.commands, (QStringList{"ovpn state on", "ovpn state", "stop"}))
            << "connected, and a tunnel left over is stopped";
        EXPECT_TRUE(rig.calls.contains("SetVcomParameters: 7001,COM5,7002,COM6"));
        EXPECT_TRUE(rig.status.polling);
        EXPECT_FALSE(rig.routes.routePolling);
        EXPECT_FALSE(rig.state.Routes.MachineRoutesAdded || rig.state.Routes.VcomActive ||
                     rig.state.Routes.RoutesReplaced);
        EXPECT_EQ(rig.state.Portal.LoadErrorCount, 0);
        EXPECT_TRUE(rig.window.progress.informationText.isEmpty());
    }
    {
        // Reset: the connection to the service is made again.
        Rig rig;
        // Drops the constructor's connect commands, so only the reset's own commands are compared.
        rig.service.commands.clear();
        rig.seq.ResetServiceLink();
        EXPECT_EQ(rig.service.commands, (QStringList{"ovpn state on", "ovpn state"}));
        EXPECT_TRUE(rig.startWorkDropped) << "the start-up work still to come is dropped";
        EXPECT_TRUE(rig.status.polling);
        EXPECT_TRUE(rig.calls.contains("HideProgress"));
    }
}

// The state machine's tick: page requests in their order, then connect or disconnect.
TEST(ConnectionSequence, StateMachineTick)
{
    {
        Rig rig;
        PortalState &p = rig.state.Portal;
        // All four page requests at once: one tick handles them in a fixed order and clears each
        // flag.
        p.ReloadRequested = p.LogoutPageRequested = p.ErrorPageRequested = p.ProxyErrorPageRequested = true;
        rig.seq.TimerConnectStateMachineTimer();
        EXPECT_EQ(rig.calls,
                  (QStringList{"ReloadPage", "LoadLogoutPage", "LoadErrorPage", "LoadProxyErrorPage"}));
        EXPECT_FALSE(p.ReloadRequested || p.LogoutPageRequested || p.ErrorPageRequested ||
                     p.ProxyErrorPageRequested);
        EXPECT_TRUE(rig.stateMachine.isActive());
        // Once closing, the tick does not rearm its timer, which ends the state machine.
        rig.state.Startup.Closing = true;
        rig.seq.TimerConnectStateMachineTimer();
        EXPECT_FALSE(rig.stateMachine.isActive()) << "not restarted once closing";
    }
    {
        // Connected, then a logout clears the request: the next tick disconnects.
        Rig rig;
        // The first tick connects; clearing the request then makes the next tick disconnect:
        // routes deleted, start page loaded, tunnel stopped with SIGTERM.
        rig.state.Connection.ConnectRequested = true;
        rig.seq.TimerConnectStateMachineTimer();
        ASSERT_TRUE(rig.state.Connection.V1Connected);
        EXPECT_TRUE(rig.calls.contains("ShowProgress"));
        rig.calls.clear();
        rig.state.Connection.ConnectRequested = false;
        rig.seq.TimerConnectStateMachineTimer();
        EXPECT_FALSE(rig.state.Connection.V1Connected);
        EXPECT_EQ(rig.calls, (QStringList{"DeleteMachineRoutes", "LoadStartPage"}));
        EXPECT_EQ(rig.service.commands.last(), "ovpn signal SIGTERM");
        EXPECT_FALSE(rig.routes.routePolling);
    }
    {
        // The request is withdrawn while the connect runs: it stays withdrawn, and the tunnel goes down.
        Rig rig;
        // Started minimized: the connect shows no progress window.
        rig.state.Startup.StartMinimized = true;
        // The request is withdrawn from inside the login, so the connect that was running must end
        // with the tunnel stopped and the request still cleared.
        rig.portal.onLoadAutoLoginPage = [&] {
            rig.state.Connection.ConnectRequested = false;
            rig.window.browser.url = QUrl(DeviceList);
        };
        rig.state.Connection.ConnectRequested = true;
        rig.seq.TimerConnectStateMachineTimer();
        EXPECT_FALSE(rig.calls.contains("ShowProgress")) << "started minimized";
        EXPECT_FALSE(rig.state.Connection.ConnectRequested);
        EXPECT_FALSE(rig.state.Connection.V1Connected);
        EXPECT_EQ(rig.service.commands.last(), "ovpn signal SIGTERM");
    }
}

TEST(ConnectionSequence, ProgressText)
{
    // "before" marks a text left untouched. progressText is only set when the window is showing,
    // otherwise it stays empty.
    struct Case
    {
        bool pageLoading, connectInProgress;
        QString lastServer;
        bool showing;
        QString text;
    } cases[] = {
        {false, false, "Lab", false, "before"},
        {true, false, "Lab", true, "Please wait while loading serversite"},
        {true, true, "Lab", true, "Connecting... \r\nAuthentication"},
        {true, true, "", false, "Please select a server from the list!"},
    };
    for (const Case &c : cases) {
        Rig rig(Outcome::Up, false);
        rig.window.progress.informationText = "before";
        rig.window.progress.showing = c.showing;
        rig.state.Portal.PageLoading = c.pageLoading;
        rig.state.Connection.ConnectInProgress = c.connectInProgress;
        rig.state.Connection.PhaseText = "Connecting... ";
        rig.state.Connection.StateDetail = "Authentication";
        rig.settings.lastSelectedServer = c.lastServer;
        rig.seq.UpdateProgressText();
        EXPECT_EQ(rig.window.progress.informationText, c.text);
        EXPECT_EQ(rig.window.progress.progressText, c.showing ? c.text : QString());
    }
}

TEST(ConnectionSequence, PageAddresses)
{
    // Accepted with extra query items and with or without the /portal path, as long as
    // view=devices; view=login is rejected.
    EXPECT_TRUE(TConnectionSequence::IsDeviceListPage(DeviceList + "&Itemid=3"));
    EXPECT_TRUE(
        TConnectionSequence::IsDeviceListPage("http://10.0.1.1/index.php?option=com_kelvaj&view=devices"));
    EXPECT_FALSE(
        TConnectionSequence::IsDeviceListPage("http://10.0.1.1/index.php?option=com_kelvaj&view=login"));
}

} // namespace
