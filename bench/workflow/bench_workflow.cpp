// The whole version-1 workflow from the real main window, in a lab of its own (root):
//  (a) the time from the login post on the local start page to the portal's device list shown (the tunnel
//      through the real service and OpenVPN, the report, the in-tunnel login), over several runs, against
//      the sequence's own fixed pauses: the connect state machine's tick (measured: post to connect start)
//      and the service link's fixed pauses between its commands (its timing);
//  (b) the memory (PSS) of the client and its engine processes at the start, with the start page shown,
//  (c) and with the device list shown, each against a minimal web view window (this program started again
//      with --minimal) showing the same page, in the same run. The minimal window sets up the engine as
//      any program must (no sandbox as root, no GPU), and nothing more.
// Without a display the windows go offscreen, where neither program composes through OpenGL; under a
// display (xvfb-run -a bench_workflow) the anchor's web view does, and its memory grows by that.
// Usage: bench_workflow [runs]        (default 3; BENCH_WORKFLOW_SMAPS=<folder>: see treeMemory)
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
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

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

QList<qint64> treeOf(qint64 root, const QList<qint64> &leaveOut)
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
            if (!leaveOut.contains(child))
                tree += child;
        }
    }
    return tree;
}

QString processKind(qint64 pid, qint64 root)
{
    if (pid == root)
        return QStringLiteral("main");
    for (const QByteArray &arg : readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0')) {
        if (arg.startsWith("--type="))
            return QString::fromLatin1(arg.mid(7));
    }
    return QStringLiteral("other");
}

// The PSS of a program and its engine processes, with each process's share.
struct TreeMemory
{
    qint64 pssKb = 0;
    int processes = 0;
    QString detail; // "main 80.1, zygote 2.0, ..." in MiB
};

// leaveOut: children whose processes do not count (the service and its OpenVPN, the anchor program).
// With BENCH_WORKFLOW_SMAPS set to a folder, each process's memory map (/proc/<pid>/smaps) is saved there
// as <root>-<kind>-<pid>.smaps, to see what the memory is.
TreeMemory treeMemory(qint64 root, const QList<qint64> &leaveOut)
{
    TreeMemory m;
    QStringList parts;
    const QString smapsFolder = qEnvironmentVariable("BENCH_WORKFLOW_SMAPS");
    for (qint64 pid : treeOf(root, leaveOut)) {
        if (!smapsFolder.isEmpty())
            writeFile(QStringLiteral("%1/%2-%3-%4.smaps")
                          .arg(smapsFolder)
                          .arg(root)
                          .arg(processKind(pid, root))
                          .arg(pid),
                      readFile(QStringLiteral("/proc/%1/smaps").arg(pid)));
        const qint64 pss = pssOf(pid);
        m.pssKb += pss;
        ++m.processes;
        parts << QStringLiteral("%1 %2").arg(processKind(pid, root)).arg(pss / 1024.0, 0, 'f', 1);
    }
    m.detail = parts.join(QStringLiteral(", "));
    return m;
}

void printMemory(const char *title, const TreeMemory &client, const TreeMemory &anchor, double goal)
{
    const double ratio = double(client.pssKb) / double(std::max<qint64>(anchor.pssKb, 1));
    std::printf("\n%s (PSS of the program and its engine processes, display: %s)\n", title,
                qPrintable(QGuiApplication::platformName()));
    std::printf("    client: %.1f MiB in %d processes (%s)\n", client.pssKb / 1024.0, client.processes,
                qPrintable(client.detail));
    std::printf("    anchor, a minimal web view window on the same page: %.1f MiB in %d processes (%s)\n",
                anchor.pssKb / 1024.0, anchor.processes, qPrintable(anchor.detail));
    std::printf("    ratio %.2f (goal <= %.1f: %s)\n", ratio, goal, ratio <= goal ? "met" : "NOT met");
    std::fflush(stdout);
}

// The engine switches of the bench before the client's set-up added its own: the anchor's.
QByteArray g_anchorFlags;

// The anchor program (this program started again with --minimal) showing an address; its memory once
// the page whose address contains `until` has loaded and settled, and the client's at the same moment:
// pages of the libraries both map count half to each then, as they do while both run.
bool anchorMemory(const QString &url, const QString &until, TreeMemory *memory,
                  const std::function<void(qint64 anchorPid)> &measureClient)
{
    QProcess minimal;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QString::fromLocal8Bit(g_anchorFlags));
    minimal.setProcessEnvironment(env);
    minimal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    minimal.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--minimal"), url, until});
    QByteArray out;
    const bool loaded =
        waitFor([&] { return (out += minimal.readAllStandardOutput()).contains("LOADED"); }, 40s);
    if (loaded) {
        waitFor([] { return false; }, 3s);
        *memory = treeMemory(minimal.processId(), {});
        measureClient(minimal.processId());
    }
    minimal.terminate();
    if (!minimal.waitForFinished(10000)) {
        minimal.kill();
        minimal.waitForFinished(5000);
    }
    return loaded;
}

// The minimal anchor: one web view showing one address, nothing else; prints LOADED once the page whose
// address contains the second argument has loaded.
int runMinimal(int argc, char **argv, const QString &url, const QString &until)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu");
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
    g_anchorFlags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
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
        std::pair<TreeMemory, TreeMemory> startMemory;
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
            if (run == 0) {
                // (b) The memory at the start: the client with its start page, and the minimal window
                // with the same page.
                const auto measureClient = [&](qint64 anchorPid) {
                    startMemory.first = treeMemory(QCoreApplication::applicationPid(),
                                                   {service.process().processId(), anchorPid});
                };
                const QString page = QUrl::fromLocalFile(QCoreApplication::applicationDirPath() +
                                                         QStringLiteral("/localsites/index.html"))
                                         .toString();
                if (!anchorMemory(page, QStringLiteral("index.html"), &startMemory.second, measureClient)) {
                    std::fprintf(stderr, "bench_workflow: the minimal window did not show the start page\n");
                    rc = 1;
                    break;
                }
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
            std::printf("    goal: at most the fixed pauses + 500 ms: %s\n",
                        total <= tick + pauses + 500 ? "met" : "NOT met");
            printMemory("(b) memory at the start, the start page shown", startMemory.first,
                        startMemory.second, 1.1);

            // (c) The client with the device list shown, and the minimal window with the same page.
            TreeMemory clientMemory;
            const auto measureClient = [&](qint64 anchorPid) {
                clientMemory = treeMemory(QCoreApplication::applicationPid(),
                                          {service.process().processId(), anchorPid});
            };
            const QString autologin =
                QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvaj&view=autologin&"
                               "user=v1%40lab.example&password=Lab-V1-Pass");
            TreeMemory anchorMemoryShown;
            if (!anchorMemory(autologin, QStringLiteral("view=devices"), &anchorMemoryShown, measureClient)) {
                std::fprintf(stderr, "bench_workflow: the minimal window did not show the device list\n");
                rc = 1;
            } else {
                printMemory("(c) memory with the device list shown", clientMemory, anchorMemoryShown, 1.2);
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
