// Connect time and idle CPU use of the connection sequence, in a lab of its own (root):
//  (a) from the connect request to V1Connected (port check, tunnel start through the real service and
//      OpenVPN, the report to the portal, the login stand-in), against a bare openvpn client started by hand
//      with the same configuration in the same run, over several runs (medians and their ratio);
//  (b) the client's CPU time over 60 s while connected and idle (status monitor and state machine ticking),
//      in % of one core.
// Usage: bench_connect [runs] [idle seconds]
#include "client/app/connectionsequence.h"
#include "client/app/statusmonitor.h"
#include "client/core/clientpaths.h"
#include "tests/support/fakeroles.h"
#include "tests/support/labclient.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <ctime>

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
    FakePortalInfo info{calls};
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
    info.setInfoAnswer = {1, "OK"};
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

    std::vector<double> client, bare;
    for (int run = 0; run < runs; ++run) {
        bare.push_back(bareOpenVpnSeconds(lab, dir));
        QElapsedTimer clock;
        clock.start();
        state.Connection.ConnectRequested = true;
        seq.TimerConnectStateMachineTimer();
        client.push_back(state.Connection.V1Connected ? clock.elapsed() / 1000.0 : -1);
        if (run + 1 < runs) {
            state.Connection.ConnectRequested = false;
            seq.TimerConnectStateMachineTimer();
            waitFor([] { return !tcpConnects(LabInstance::portalAddress, 80, 300ms); }, 10s);
        }
        std::printf("run %d: client %.2f s, bare openvpn %.2f s\n", run + 1, client.back(), bare.back());
    }
    const double c = median(client), b = median(bare);
    const double fixedPauses =
        (link.timing().statePauseMs * 2 + link.timing().credentialPauseMs + link.timing().passwordPauseMs) /
        1000.0;
    std::printf(
        "connect (median of %d): client %.2f s, bare openvpn %.2f s, ratio %.2f; the sequence's fixed "
        "pauses %.2f s, client minus pauses %.2f s\n",
        runs, c, b, b > 0 ? c / b : 0, fixedPauses, c - fixedPauses);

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
