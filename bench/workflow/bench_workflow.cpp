// The whole version-1 workflow from the real main window, in a lab of its own (root):
//  (a) the time from the login post on the local start page to the portal's device list shown (the tunnel
//      through the real service and OpenVPN, the report, the in-tunnel login), over several runs, against
//      the sequence's own fixed pauses: the connect state machine's tick (measured: post to connect start)
//      and the service link's fixed pauses between its commands (its timing);
//  (b) the memory (PSS) of the client and its engine processes with the device list shown, against a
//      minimal web view window (this program started again with --minimal) showing the same page, in the
//      same run.
// Usage: bench_workflow [runs]        (default 3)
#include "client/app/modalhook.h"
#include "client/app/programwindows.h"
#include "client/browser/enginesetup.h"
#include "client/browser/portalwebpage.h"
#include "client/connection/ovpnconnector.h"
#include "client/core/clientpaths.h"
#include "client/core/settings.h"
#include "platform/paths.h"
#include "shared/diaglog.h"
#include "tests/support/labsupport.h"
#include "tests/support/pagedriver.h"
#include "tests/support/testsupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <memory>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;
using namespace std::chrono_literals;

namespace {

const QString DeviceList = QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvaj&view=devices");
const QString User = QStringLiteral("v1@lab.example");
const QString Password = QStringLiteral("Lab-V1-Pass");

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// PSS in kB of a process and all its descendants (the engine's helper processes are children and
// grandchildren of the program).
qint64 pssOf(qint64 pid)
{
    const QByteArray rollup = readFile(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    for (const QByteArray &line : rollup.split('\n')) {
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

QList<qint64> treeOf(qint64 root, qint64 leaveOut)
{
    QMultiHash<qint64, qint64> children;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 1)
            children.insert(fields[1].toLongLong(), pid);
    }
    QList<qint64> tree{root};
    for (qsizetype i = 0; i < tree.size(); ++i) {
        for (qint64 child : children.values(tree[i])) {
            if (child != leaveOut)
                tree += child;
        }
    }
    return tree;
}

// leaveOut: a child whose processes do not count (the service and its OpenVPN, started by this program).
qint64 treePss(qint64 root, qint64 leaveOut, int *count)
{
    qint64 sum = 0;
    const QList<qint64> tree = treeOf(root, leaveOut);
    for (qint64 pid : tree)
        sum += pssOf(pid);
    *count = int(tree.size());
    return sum;
}

// The minimal anchor: one web view showing one address, nothing else; prints LOADED once the page whose
// address contains the second argument has loaded.
int runMinimal(int argc, char **argv, const QString &url, const QString &until)
{
    SetUpBrowserEngine();
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(1000, 640);
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) {
        if (ok && view.url().toString().contains(until)) {
            std::printf("LOADED\n");
            std::fflush(stdout);
        }
    });
    view.load(QUrl(url));
    view.show();
    return app.exec();
}

// The program's windows, as the program makes them, with the main window shown; closed as closing the
// window closes them.
class Client
{
public:
    Client() : windows(std::make_unique<TProgramWindows>(QStringList())), main(&windows->main())
    {
        main->resize(1000, 720);
        main->show();
    }
    ~Client()
    {
        if (main->isVisible()) {
            main->CloseMainWindow();
            waitFor([this] { return !main->isVisible(); }, 30s);
        }
    }
    QString url() const { return main->roles().browser.MainFrameUrl().toString(); }
    QVariant eval(const QString &script) { return runInPage(*main, script); }
    bool waitPage(const QString &contains, const QString &element, std::chrono::milliseconds deadline)
    {
        return waitForPage(*main, contains, element, deadline);
    }
    bool click(const QString &selector) { return clickInPage(*main, selector); }

    std::unique_ptr<TProgramWindows> windows;
    TForm_Main *main;
};

void writeSettings()
{
    ProgramName() = paths::programBaseName();
    QDir().mkpath(DataFolder());
    QFile::remove(SettingsFilePath());
    tGlobal g;
    tServerList servers;
    LoadSettings(g, servers);
    g.lastSelectedServer = QStringLiteral("Lab V1");
    g.vpnServerDNSIP = QString::fromLatin1(LabInstance::serverAddress);
    g.vpnServerCheckIP = g.vpnServerDNSIP;
    tServer &s = servers[0];
    s.name = g.lastSelectedServer;
    s.servername = g.vpnServerDNSIP;
    s.checkip = g.vpnServerDNSIP;
    s.username = User;
    s.password = Password;
    s.serverfile = QStringLiteral("quarvo.ovpn");
    s.version = QStringLiteral("1");
    SaveSettings(g, servers);
}

int runBench(int argc, char **argv, LabInstance &lab, int runs)
{
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") +
                                              " --host-resolver-rules=\"MAP * ~NOTFOUND, EXCLUDE "
                                              "127.0.0.1, EXCLUDE 10.0.1.1, EXCLUDE 198.18.0.1\"");
    SetUpBrowserEngine();
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ConfigureProcessLog(DiagnosticLog::Flavor::Client, [] { return false; });
    QStringList messages;
    SetModalHook([&](QDialog *window) {
        messages << ModalText(window);
        window->accept();
    });

    LabService service;
    QString why;
    if (!service.start(lab, &why)) {
        std::fprintf(stderr, "bench_workflow: %s\n", qPrintable(why));
        return 1;
    }
    writeSettings();
    int rc = 0;
    {
        Client client;
        std::vector<double> totals, ticks;
        for (int run = 0; run < runs && rc == 0; ++run) {
            if (!client.waitPage(QStringLiteral("/localsites/index.html"), QStringLiteral("form[name=login]"),
                                 40s) ||
                !waitFor(
                    [&] {
                        return !client.eval(QStringLiteral("document.login.username.value"))
                                    .toString()
                                    .isEmpty();
                    },
                    10s)) {
                std::fprintf(stderr, "bench_workflow: no start page (%s)\n", qPrintable(client.url()));
                rc = 1;
                break;
            }
            QElapsedTimer clock;
            double tick = -1;
            // The connect runs in waits nested in the state machine's tick: a timer sees its start.
            QTimer watch;
            watch.setInterval(5);
            QObject::connect(&watch, &QTimer::timeout, [&] {
                if (tick < 0 && client.main->state().Connection.ConnectInProgress)
                    tick = clock.nsecsElapsed() / 1e6;
            });
            clock.start();
            watch.start();
            client.click(QStringLiteral("form[name=login] button"));
            const bool shown = waitFor(
                [&] { return client.url() == DeviceList && !client.main->roles().browser.IsLoading(); }, 60s);
            watch.stop();
            const double total = clock.nsecsElapsed() / 1e6;
            if (!shown || !messages.isEmpty()) {
                std::fprintf(stderr, "bench_workflow: run %d: no device list (%s) %s\n", run + 1,
                             qPrintable(client.url()), qPrintable(messages.join(QLatin1Char(' '))));
                rc = 1;
                break;
            }
            totals.push_back(total);
            ticks.push_back(std::max(tick, 0.0));
            std::printf("run %d: login post -> device list %.0f ms (state machine tick after %.0f ms)\n",
                        run + 1, total, tick);
            std::fflush(stdout);
            // The logout is the client's once it holds the tunnel (a logout posted before passes to the
            // portal).
            waitFor(
                [&] {
                    return client.main->state().Status.TunnelUp &&
                           client.main->state().Connection.V1Connected;
                },
                10s);
            if (run + 1 == runs)
                break;
            client.click(QStringLiteral("#logout-button"));
        }
        if (rc == 0) {
            const ConnectorTiming timing;
            const double pauses =
                2.0 * timing.statePauseMs + timing.credentialPauseMs + timing.passwordPauseMs;
            const double total = median(totals), tick = median(ticks);
            std::printf("\n(a) version-1 workflow, %d runs: login post -> device list median %.0f ms\n", runs,
                        total);
            std::printf("    fixed pauses of the sequence: state machine tick %.0f ms (median, at most 1000) "
                        "+ service "
                        "link pauses %.0f ms = %.0f ms\n",
                        tick, pauses, tick + pauses);
            std::printf(
                "    the rest (OpenVPN's TLS and tunnel, the report, the in-tunnel login): %.0f ms; total / "
                "fixed pauses = %.2f\n",
                total - tick - pauses, total / (tick + pauses));

            // (b) The client with the device list shown, and the minimal window with the same page.
            waitFor([] { return false; }, 3s);
            int clientProcesses = 0;
            const qint64 clientPss =
                treePss(QCoreApplication::applicationPid(), service.process().processId(), &clientProcesses);
            QProcess minimal;
            minimal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            const QString autologin =
                QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvaj&view=autologin&"
                               "user=v1%40lab.example&password=Lab-V1-Pass");
            minimal.start(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("--minimal"), autologin, QStringLiteral("view=devices")});
            QByteArray out;
            const bool loaded =
                waitFor([&] { return (out += minimal.readAllStandardOutput()).contains("LOADED"); }, 40s);
            waitFor([] { return false; }, 3s);
            int minimalProcesses = 0;
            const qint64 minimalPss = loaded ? treePss(minimal.processId(), 0, &minimalProcesses) : 0;
            minimal.terminate();
            if (!minimal.waitForFinished(10000)) {
                minimal.kill();
                minimal.waitForFinished(5000);
            }
            if (!loaded) {
                std::fprintf(stderr, "bench_workflow: the minimal window did not show the device list\n");
                rc = 1;
            } else {
                std::printf("\n(b) memory with the device list shown (PSS of the program and its engine "
                            "processes)\n");
                std::printf("    client: %.1f MiB in %d processes; minimal web view window: %.1f MiB in %d "
                            "processes; "
                            "ratio %.2f\n",
                            clientPss / 1024.0, clientProcesses, minimalPss / 1024.0, minimalProcesses,
                            double(clientPss) / double(std::max<qint64>(minimalPss, 1)));
            }
            client.click(QStringLiteral("#logout-button"));
            client.waitPage(QStringLiteral("/localsites/index.html"), QStringLiteral("form[name=login]"),
                            30s);
        }
    }
    SetModalHook({});
    service.stop();
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && QByteArray(argv[1]) == "--minimal")
        return runMinimal(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // Without a display the windows go offscreen: a platform plugin that cannot start aborts the program,
    // which would leave the lab up.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    std::unique_ptr<LabInstance> lab;
    std::unique_ptr<NetnsScope> inLab;
    {
        // The lab comes up before the application and its threads exist; then this thread (and every thread
        // and process made after it) lives in the lab's client namespace.
        QCoreApplication setup(argc, argv);
        QString why;
        if (!LabInstance::available(&why)) {
            std::fprintf(stderr, "bench_workflow: %s\n", qPrintable(why));
            return 2;
        }
        lab = std::make_unique<LabInstance>(QStringLiteral("b"));
        if (!lab->up()) {
            std::fprintf(stderr, "bench_workflow: lab did not come up: %s\n", qPrintable(lab->error()));
            return 1;
        }
        const QString registry = lab->quarvoRoot() + QStringLiteral("/etc/quarvo/registry.ini");
        QByteArray store = readFile(registry);
        store.replace("ovpn_pri=", "ovpn_config_file=quarvo.ovpn\novpn_pri=");
        writeFile(registry, store);
        qputenv("QUARVO_ROOT", QFile::encodeName(lab->quarvoRoot()));
        inLab = std::make_unique<NetnsScope>(lab->clientNs());
        if (!inLab->ok()) {
            std::fprintf(stderr, "bench_workflow: %s\n", qPrintable(inLab->error()));
            return 1;
        }
    }
    const int rc = runBench(argc, argv, *lab, runs);
    inLab.reset();
    QCoreApplication teardown(argc, argv);
    lab.reset();
    return rc;
}
