// Connect time and idle CPU use of the connection sequence, in a lab of its own (root):
//  (a) from the connect request to V1Connected (port check, tunnel start through the real service and
//      OpenVPN, the report to the portal over HTTP in the tunnel, the login stand-in), against a bare
//      openvpn client started by hand with the same configuration in the same run, over several runs
//      (medians and their ratio); then the same time taken apart into its steps, each beside the plain
//      operation it stands for (a TCP connect, the bare openvpn client, one HTTP request);
//  (b) the client's CPU time over 60 s while connected and idle (status monitor and state machine ticking),
//      in % of one core.
// Usage: bench_connect [runs] [idle seconds]; BENCH_CONNECT_TRACE=1 shows the connect's exchanges with times.
#include "client/app/connectionsequence.h"
#include "client/app/statusmonitor.h"
#include "client/connection/portalinfo.h"
#include "client/core/clientpaths.h"
#include "tests/support/fakeroles.h"
#include "tests/support/labclient.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;
using namespace std::chrono_literals;

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A bare openvpn client: the lab's configuration without the management console, the account from a file.
double bareOpenVpnSeconds(LabInstance &lab, const QTemporaryDir &dir)
{
    const QString config = dir.filePath("bare.ovpn");
    QByteArray text;
    for (const QByteArray &line : readFile(lab.clientConfig()).split('\n')) {
        if (line.startsWith("management") || line.startsWith("auth-user-pass"))
            continue;
        text += line + '\n';
    }
    text += "auth-user-pass " + dir.filePath("account").toUtf8() + '\n';
    writeFile(config, text);
    writeFile(dir.filePath("account"), "tech1\nLab-Pass-1\n");
    QProcess openvpn;
    openvpn.setWorkingDirectory(lab.configFolder());
    openvpn.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    openvpn.start("openvpn", {"--config", config, "--remote", LabInstance::serverAddress, "--port", "1194",
                              "--proto", "tcp-client"});
    QByteArray out;
    const bool up = waitFor(
        [&] {
            out += openvpn.readAll();
            return out.contains("Initialization Sequence Completed");
        },
        60s);
    const double seconds = clock.elapsed() / 1000.0;
    openvpn.terminate();
    if (!openvpn.waitForFinished(10000))
        openvpn.kill(), openvpn.waitForFinished(5000);
    waitFor([] { return !tcpConnects(LabInstance::portalAddress, 80, 300ms); }, 10s);
    return up ? seconds : -1;
}

// A plain TCP connect to the server's VPN port: what the port check stands for.
double bareConnectSeconds()
{
    QTcpSocket socket;
    QElapsedTimer clock;
    clock.start();
    socket.connectToHost(LabInstance::serverAddress, 1194);
    const bool up = socket.waitForConnected(5000);
    const double seconds = clock.nsecsElapsed() / 1e9;
    socket.abort();
    return up ? seconds : -1;
}

// One plain HTTP request for the report's address in the tunnel, on a fresh connection: what the report
// stands for.
double bareRequestSeconds(const QUrl &url)
{
    QTcpSocket socket;
    QElapsedTimer clock;
    clock.start();
    socket.connectToHost(url.host(), 80);
    if (!socket.waitForConnected(5000))
        return -1;
    socket.write("GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) +
                 " HTTP/1.1\r\nHost: " + url.host().toUtf8() + "\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (socket.waitForReadyRead(5000))
        reply += socket.readAll();
    reply += socket.readAll();
    return reply.startsWith("HTTP/1.") ? clock.nsecsElapsed() / 1e9 : -1;
}

// When the steps of one connect were reached, from the sequence's log lines and the service link's trace,
// in seconds after the connect request.
struct StepClock
{
    QElapsedTimer clock;
    std::map<QString, double> at;
    void mark(const QString &step)
    {
        if (!at.count(step))
            at[step] = clock.nsecsElapsed() / 1e9;
    }
    double span(const QString &from, const QString &to) const
    {
        return at.count(from) && at.count(to) ? at.at(to) - at.at(from) : -1;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const int idleSeconds = argc > 2 ? std::max(1, atoi(argv[2])) : 60;
    QString why;
    if (!LabInstance::available(&why)) {
        std::fprintf(stderr, "lab not available: %s\n", qPrintable(why));
        return 2;
    }
    LabInstance lab("bc");
    if (!lab.up()) {
        std::fprintf(stderr, "lab up failed: %s\n", qPrintable(lab.error()));
        return 2;
    }
    NetnsScope ns(lab.clientNs());
    QTemporaryDir dir;
    // The service's pid file under the lab's root answers the status monitor's service question.
    qputenv("QUARVO_ROOT", lab.quarvoRoot().toUtf8());

    LabService service;
    if (!service.start(lab, &why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 2;
    }

    QStringList calls;
    FakeRoles window{calls};
    FakePortalPages portal{calls};
    FakeMachineRoutes routes{calls};
    FakeVcomPorts vcom{calls};
    MainState state;
    tGlobal settings;
    ProgramName() = "Vanterm";
    settings.ApplicationName = settings.DisplayName = "Quarvo";
    settings.ServiceName = "Quarvoserv";
    settings.ServerVersion = "1";
    settings.lastSelectedServer = "Quarvo Lab";
    useLabServer(settings);
    settings.RetryPortCheck = 1;
    settings.DisablePolling = true;
    state.Connection.CurrentUser = "tech1";
    state.Connection.CurrentPassword = "Lab-Pass-1";
    settings.PortalPath = "/portal";
    // The report goes to the lab's portal for real.
    TPortalInfo info{settings};
    portal.onLoadAutoLoginPage = [&] {
        window.browser.url = QUrl("http://10.0.1.1/portal/index.php?option=com_kelvaj&view=devices");
    };
    TForm_ovpn_connector link{settings, &state.Link};
    TReachability reach{settings};
    // The sequence starts the status tick of the monitor, which is made after it.
    struct : IStatusPolling
    {
        TStatusMonitor *monitor = nullptr;
        void StartStatusPolling() override { monitor->StartStatusPolling(); }
        void StopStatusPolling() override { monitor->StopStatusPolling(); }
    } statusTick;
    TConnectionSequence seq(state, settings,
                            {window.messages, window.progress, window.tray, window.browser, window.frame},
                            {portal, info, routes, vcom, link, reach, statusTick});
    TStatusMonitor monitor(state, settings, {window.messages, window.status, window.tray, window.serverBox},
                           {portal, seq, routes});
    statusTick.monitor = &monitor;
    seq.StartServiceLink();
    seq.StartStateMachine();

    StepClock steps;
    // BENCH_CONNECT_TRACE=1: each log line and service exchange with its time after the connect request.
    const bool trace = qEnvironmentVariableIsSet("BENCH_CONNECT_TRACE");
    const auto showTrace = [&](const QString &kind, const QString &text) {
        if (trace)
            std::printf("%8.4f %s%s\n", steps.clock.nsecsElapsed() / 1e9, qPrintable(kind),
                        qPrintable(text.left(100)));
    };
    QObject::connect(&seq, &TConnectionSequence::logged, [&](const QString &text) {
        showTrace(QStringLiteral("log   "), text);
        for (const char *step : {"[Start]", "[CheckPorts]", "[StartVPN]", "[ConnectedVPN]", "[SetInfoPortal]",
                                 "[Login1]", "[Login2]"})
            if (text.contains(QLatin1String(step)))
                steps.mark(step);
    });
    QObject::connect(&link, &TForm_ovpn_connector::traceAdded, [&](const QString &text) {
        showTrace(QStringLiteral("      "), text);
        if (text.startsWith("SND: start "))
            steps.mark("start sent");
        else if (steps.at.count("start sent") && text.startsWith("RCV: OK"))
            steps.mark("start answered");
        else if (text.startsWith("RCV: MANAGEMENT >HOLD"))
            steps.mark("hold");
        else if (text.startsWith("SND: ovpn hold release"))
            steps.mark("hold released");
        else if (text.startsWith("SND: ovpn password"))
            steps.mark("password sent");
    });
    const QUrl reportUrl = info.PortalUrl(SetInfoQuery("tech1", "bench", "bench"));

    const double fixedPauses =
        (link.timing().statePauseMs * 2 + link.timing().credentialPauseMs + link.timing().passwordPauseMs) /
        1000.0;
    std::vector<double> client, bare;
    std::map<std::string, std::vector<double>> step, anchor;
    for (int run = 0; run < runs; ++run) {
        bare.push_back(bareOpenVpnSeconds(lab, dir));
        anchor["probe"].push_back(bareConnectSeconds());
        steps.at.clear();
        steps.clock.start();
        QElapsedTimer clock;
        clock.start();
        state.Connection.ConnectRequested = true;
        seq.TimerConnectStateMachineTimer();
        client.push_back(state.Connection.V1Connected ? clock.elapsed() / 1000.0 : -1);
        steps.mark("connected");
        anchor["report"].push_back(bareRequestSeconds(reportUrl));
        step["probe"].push_back(steps.span("[Start]", "[CheckPorts]"));
        step["start"].push_back(steps.span("start sent", "start answered"));
        step["to start"].push_back(steps.span("[CheckPorts]", "start sent"));
        step["hold"].push_back(steps.span("start answered", "hold"));
        step["around pauses"].push_back(steps.span("hold", "password sent") - fixedPauses);
        step["tunnel"].push_back(steps.span("password sent", "[ConnectedVPN]"));
        step["report"].push_back(steps.span("[ConnectedVPN]", "[SetInfoPortal]"));
        step["login"].push_back(steps.span("[SetInfoPortal]", "connected"));
        step["from request"].push_back(steps.at.count("[Start]") ? steps.at["[Start]"] : -1);
        if (run + 1 < runs) {
            state.Connection.ConnectRequested = false;
            seq.TimerConnectStateMachineTimer();
            waitFor([] { return !tcpConnects(LabInstance::portalAddress, 80, 300ms); }, 10s);
        }
        std::printf("run %d: client %.2f s, bare openvpn %.2f s\n", run + 1, client.back(), bare.back());
    }
    const double c = median(client), b = median(bare);
    std::printf(
        "connect (median of %d): client %.2f s, bare openvpn %.2f s, ratio %.2f; the sequence's fixed "
        "pauses %.2f s, client minus pauses %.2f s (goal <= 0.20 s)\n",
        runs, c, b, b > 0 ? c / b : 0, fixedPauses, c - fixedPauses);

    // The connect taken apart, each step beside the plain operation it stands for (medians, same runs).
    const auto show = [&](const char *name, const char *what, double value, const char *anchorName,
                          double anchorValue) {
        if (anchorValue > 0)
            std::printf("  %-14s %7.3f s   %-46s anchor %-22s %7.3f s   ratio %6.1f\n", name, value, what,
                        anchorName, anchorValue, value / anchorValue);
        else
            std::printf("  %-14s %7.3f s   %-46s\n", name, value, what);
    };
    std::printf("steps (median of %d runs):\n", runs);
    show("request", "connect request -> the sequence starts", median(step["from request"]), "", 0);
    show("probe", "port check of the VPN server", median(step["probe"]), "TCP connect",
         median(anchor["probe"]));
    show("to start", "port check done -> start sent to the service", median(step["to start"]), "", 0);
    show("start", "service starts openvpn, takes its console", median(step["start"]), "bare openvpn (whole)",
         b);
    show("hold", "console answer -> openvpn's hold seen", median(step["hold"]), "", 0);
    std::printf("  %-14s %7.3f s   %-46s\n", "pauses", fixedPauses,
                "fixed: state on, state, credentials, password");
    show("around pauses", "hold seen -> password sent, minus the pauses", median(step["around pauses"]), "",
         0);
    show("tunnel", "password sent -> tunnel up (TLS, auth, push)", median(step["tunnel"]),
         "bare openvpn (whole)", b);
    show("report", "the report to the portal (HTTP in the tunnel)", median(step["report"]),
         "one HTTP request", median(anchor["report"]));
    show("login", "login pages (stand-in: bench_workflow has the view)", median(step["login"]), "", 0);

    // Connected and idle: only the timers tick.
    const std::clock_t cpu0 = std::clock();
    QElapsedTimer wall;
    wall.start();
    waitFor([] { return false; }, std::chrono::seconds(idleSeconds));
    const double cpuSeconds = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
    std::printf("idle while connected: %.3f s CPU in %.1f s = %.2f %% of one core (goal below 1 %%), "
                "tunnel %s\n",
                cpuSeconds, wall.elapsed() / 1000.0, 100.0 * cpuSeconds / (wall.elapsed() / 1000.0),
                state.Status.TunnelUp ? "up" : "DOWN");

    seq.StopTimers();
    monitor.StopStatusPolling();
    link.SendStop();
    service.stop();
    return c > 0 && b > 0 ? 0 : 1;
}
