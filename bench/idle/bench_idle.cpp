// The whole program's cost while it waits, from the kernel's counters: Vanterm runs as its own process
// under Xvfb with the real service, in a lab of its own (root), and after it has settled the bench reads
// every thread's CPU time (/proc/<pid>/task/<tid>/schedstat) and context switches (.../status) of the
// program and of its engine processes before and after a measuring window. A voluntary context switch is a
// wake-up: the thread slept and something woke it. Three cases, each in a fresh program:
//  - anchor: a bare main window with a web view showing the client's local start page (this program
//    started again with --anchor);
//  - idle: the client with the local start page of a version-1 server, not connected;
//  - connected: the client connected by itself (connect after the start), with the portal's device list.
// Usage: bench_idle [seconds] [settle seconds]      (defaults 30 and 10)
#include "client/core/clientpaths.h"
#include "client/core/settings.h"
#include "tests/support/labsupport.h"
#include "tests/support/testsupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMainWindow>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <signal.h>
#include <unistd.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;
using namespace std::chrono_literals;

namespace {

const QString User = QStringLiteral("v1@lab.example");
const QString Password = QStringLiteral("Lab-V1-Pass");

struct ThreadCounters
{
    QString name;
    qint64 runNs = 0;     // time on a CPU
    qint64 voluntary = 0; // wake-ups
    qint64 involuntary = 0;
};

struct ProcessCounters
{
    qint64 pid = 0;
    QString kind; // "main", or the engine process's --type
    QMap<qint64, ThreadCounters> threads;
};

QList<qint64> treeOf(qint64 root)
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
    for (qsizetype i = 0; i < tree.size(); ++i)
        tree += children.values(tree[i]);
    return tree;
}

qint64 statusField(const QByteArray &status, const char *name)
{
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(name))
            return line.mid(qstrlen(name)).trimmed().toLongLong();
    }
    return 0;
}

ProcessCounters readProcess(qint64 pid, qint64 root)
{
    ProcessCounters p;
    p.pid = pid;
    if (pid == root) {
        p.kind = QStringLiteral("main");
    } else {
        p.kind = QStringLiteral("other");
        for (const QByteArray &arg : readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0')) {
            if (arg.startsWith("--type="))
                p.kind = QString::fromLatin1(arg.mid(7));
        }
    }
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &entry : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString base = tasks + QLatin1Char('/') + entry;
        const QByteArray sched = readFile(base + QStringLiteral("/schedstat"));
        const QByteArray status = readFile(base + QStringLiteral("/status"));
        if (sched.isEmpty() || status.isEmpty())
            continue;
        ThreadCounters t;
        t.name = QString::fromLocal8Bit(readFile(base + QStringLiteral("/comm")).trimmed());
        t.runNs = sched.split(' ').value(0).toLongLong();
        t.voluntary = statusField(status, "voluntary_ctxt_switches:");
        t.involuntary = statusField(status, "nonvoluntary_ctxt_switches:");
        p.threads.insert(entry.toLongLong(), t);
    }
    return p;
}

QMap<qint64, ProcessCounters> readTree(qint64 root)
{
    QMap<qint64, ProcessCounters> tree;
    for (qint64 pid : treeOf(root))
        tree.insert(pid, readProcess(pid, root));
    return tree;
}

struct Figures
{
    double cpuPercent = 0; // of one core
    double wakeups = 0;    // voluntary switches per second
    double involuntary = 0;
};

// What a thread did in the window; a thread that started in it counts from its start.
Figures delta(const ThreadCounters &before, const ThreadCounters &after, double seconds)
{
    return {double(after.runNs - before.runNs) / (seconds * 1e9) * 100.0,
            double(after.voluntary - before.voluntary) / seconds,
            double(after.involuntary - before.involuntary) / seconds};
}

void add(Figures &sum, const Figures &f)
{
    sum.cpuPercent += f.cpuPercent;
    sum.wakeups += f.wakeups;
    sum.involuntary += f.involuntary;
}

QString loadAverage()
{
    return QString::fromLatin1(readFile(QStringLiteral("/proc/loadavg")).split(' ').mid(0, 3).join(' '));
}

void sleepFor(std::chrono::milliseconds time)
{
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// The process's CPU time in clock ticks, threads that ended included (/proc/<pid>/stat).
qint64 processTicks(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong(); // utime, stime
}

// Measures the program and its engine processes for a window of seconds and prints the figures; returns
// the main process's. The threads are read ten times a second, so that a thread that comes and goes
// within the window counts too (from its start to when it was last seen).
Figures measure(const char *title, qint64 root, int seconds)
{
    const QMap<qint64, ProcessCounters> before = readTree(root);
    const qint64 ticksBefore = processTicks(root);
    const QString loadBefore = loadAverage();
    QMap<qint64, ProcessCounters> seen = before;
    QList<qint64> pids = before.keys();
    QElapsedTimer clock;
    clock.start();
    qint64 lastScan = 0;
    while (clock.elapsed() < seconds * 1000) {
        sleepFor(100ms);
        if (clock.elapsed() - lastScan >= 1000) {
            pids = treeOf(root);
            lastScan = clock.elapsed();
        }
        for (qint64 pid : std::as_const(pids)) {
            const ProcessCounters now = readProcess(pid, root);
            ProcessCounters &p = seen[pid];
            p.pid = pid;
            p.kind = now.kind;
            for (auto t = now.threads.begin(); t != now.threads.end(); ++t)
                p.threads.insert(t.key(), t.value());
        }
    }
    const double window = clock.nsecsElapsed() / 1e9;
    const double ticksPercent =
        double(processTicks(root) - ticksBefore) / double(::sysconf(_SC_CLK_TCK)) / window * 100.0;

    std::printf("\n%s: %.1f s, load average %s before, %s after\n", title, window, qPrintable(loadBefore),
                qPrintable(loadAverage()));
    Figures main, engine;
    int engineProcesses = 0;
    for (const ProcessCounters &p : std::as_const(seen)) {
        const ProcessCounters old = before.value(p.pid);
        Figures process;
        struct Row
        {
            qint64 tid;
            QString name;
            Figures f;
        };
        QList<Row> rows;
        for (auto t = p.threads.begin(); t != p.threads.end(); ++t) {
            const Figures f = delta(old.threads.value(t.key()), t.value(), window);
            add(process, f);
            rows.append({t.key(), t->name, f});
        }
        const int born = int(std::count_if(p.threads.keyBegin(), p.threads.keyEnd(),
                                           [&](qint64 tid) { return !old.threads.contains(tid); }));
        if (p.kind == QLatin1String("main")) {
            main = process;
            std::printf(
                "  main process %lld: %.3f %% of a core (%.2f %% by its clock ticks), %.2f wake-ups/s "
                "(%.2f involuntary switches/s), %lld threads, %d of them started in the window\n",
                p.pid, process.cpuPercent, ticksPercent, process.wakeups, process.involuntary,
                qint64(p.threads.size()), born);
            std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
                return a.f.wakeups + a.f.cpuPercent > b.f.wakeups + b.f.cpuPercent;
            });
            for (const Row &row : rows) {
                if (row.f.wakeups < 0.01 && row.f.cpuPercent < 0.001)
                    break;
                std::printf("    thread %-16s %.3f %%, %.2f wake-ups/s\n", qPrintable(row.name),
                            row.f.cpuPercent, row.f.wakeups);
            }
        } else {
            ++engineProcesses;
            add(engine, process);
            std::printf("  engine process %lld (%s): %.3f %% of a core, %.2f wake-ups/s\n", p.pid,
                        qPrintable(p.kind), process.cpuPercent, process.wakeups);
        }
    }
    std::printf("  engine processes together (%d): %.3f %% of a core, %.2f wake-ups/s\n", engineProcesses,
                engine.cpuPercent, engine.wakeups);
    std::fflush(stdout);
    return main;
}

// The anchor: a main window with one web view showing one address, nothing else, with the engine set up
// as any program must (no sandbox as root, no GPU); prints LOADED once the page has loaded.
int runAnchor(int argc, char **argv, const QString &url)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu");
    QApplication app(argc, argv);
    QMainWindow window;
    auto *view = new QWebEngineView(&window);
    window.setCentralWidget(view);
    window.resize(1000, 720);
    QObject::connect(view, &QWebEngineView::loadFinished, [](bool ok) {
        std::printf(ok ? "LOADED\n" : "FAILED\n");
        std::fflush(stdout);
    });
    view->load(QUrl(url));
    window.show();
    return app.exec();
}

void writeSettings(bool connect)
{
    ProgramName() = QStringLiteral("Vanterm");
    QDir().mkpath(DataFolder());
    QFile::remove(SettingsFilePath());
    QFile::remove(DataFolder() + ProgramName() + QStringLiteral(".log"));
    tGlobal g;
    tServerList servers;
    LoadSettings(g, servers);
    g.lastSelectedServer = QStringLiteral("Lab V1");
    g.vpnServerDNSIP = QString::fromLatin1(LabInstance::serverAddress);
    g.vpnServerCheckIP = g.vpnServerDNSIP;
    g.connect_after_programstart = connect;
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

// A program under measurement: started with the display, ended with SIGTERM (its close sequence).
class Program
{
public:
    Program(const QString &path, const QStringList &args, const QProcessEnvironment &env,
            const QString &errorFile)
    {
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setStandardErrorFile(errorFile);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { m_out += m_process.readAllStandardOutput(); });
        m_process.start(path, args);
        m_process.waitForStarted(10000);
    }
    ~Program()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    bool said(const char *text) const { return m_out.contains(text); }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    QByteArray m_out;
};

class Display
{
public:
    bool start(const QString &folder)
    {
        m_file = folder + QStringLiteral("/display");
        // Xvfb picks a free display number and writes it to descriptor 3.
        m_xvfb.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        m_xvfb.setStandardErrorFile(folder + QStringLiteral("/xvfb.log"));
        m_xvfb.start(QStringLiteral("sh"),
                     {QStringLiteral("-c"), QStringLiteral("exec Xvfb -displayfd 3 -nolisten tcp -screen 0 "
                                                           "1280x800x24 3>'%1'")
                                                .arg(m_file)});
        return m_xvfb.waitForStarted(10000) &&
               waitFor(
                   [&] {
                       return m_xvfb.state() != QProcess::Running || !readFile(m_file).trimmed().isEmpty();
                   },
                   15s) &&
               m_xvfb.state() == QProcess::Running;
    }
    QString state() const
    {
        return QStringLiteral("state %1, exit %2, %3")
            .arg(int(m_xvfb.state()))
            .arg(m_xvfb.exitCode())
            .arg(m_xvfb.errorString());
    }
    QString name() const { return QLatin1Char(':') + QString::fromLatin1(readFile(m_file).trimmed()); }
    ~Display()
    {
        if (m_xvfb.state() == QProcess::NotRunning)
            return;
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(10000)) {
            m_xvfb.kill();
            m_xvfb.waitForFinished(5000);
        }
    }

private:
    QProcess m_xvfb;
    QString m_file;
};

void printGoal(const char *what, const Figures &f, const Figures &anchor)
{
    std::printf(
        "  %-40s %.3f %% of a core (anchor %.3f %%), %.2f wake-ups/s (anchor %.2f); goal < 0.3 %% and "
        "< 2/s: %s\n",
        what, f.cpuPercent, anchor.cpuPercent, f.wakeups, anchor.wakeups,
        f.cpuPercent < 0.3 && f.wakeups < 2 ? "met" : "NOT met");
}

int runBench(int argc, char **argv, LabInstance &lab, int seconds, int settle)
{
    QCoreApplication app(argc, argv);
    LabService service;
    QString why;
    if (!service.start(lab, &why)) {
        std::fprintf(stderr, "bench_idle: %s\n", qPrintable(why));
        return 1;
    }
    QTemporaryDir home;
    Display display;
    if (!home.isValid() || !display.start(home.path())) {
        std::fprintf(stderr, "bench_idle: Xvfb did not start (%s): %s\n", qPrintable(display.state()),
                     readFile(home.path() + QStringLiteral("/xvfb.log")).constData());
        return 1;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("DISPLAY"), display.name());
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("QUARVO_REPORT_SHOWN"), QStringLiteral("1"));
    const QString vanterm = binDir() + QStringLiteral("/Vanterm");
    // The programs' standard error, shown when one of them fails.
    const QString errors = home.path() + QStringLiteral("/stderr.txt");
    const auto failed = [&](const char *what) {
        std::fprintf(stderr, "bench_idle: %s\n%s\n", what, readFile(errors).right(3000).constData());
        return 1;
    };
    std::printf("bench_idle: Xvfb on %s, load average %s; the figures are the kernel's counters of each "
                "thread, read %d s after the start\n",
                qPrintable(display.name()), qPrintable(loadAverage()), settle);

    Figures anchor, idle, connected;
    {
        const QString page =
            QUrl::fromLocalFile(binDir() + QStringLiteral("/localsites/index.html")).toString();
        Program program(QCoreApplication::applicationFilePath(), {QStringLiteral("--anchor"), page}, env,
                        errors);
        if (!waitFor([&] { return !program.running() || program.said("LOADED"); }, 60s) ||
            !program.said("LOADED")) {
            return failed("the anchor window did not load the start page");
        }
        sleepFor(std::chrono::seconds(settle));
        anchor = measure("anchor: a bare main window with a web view on the local start page", program.pid(),
                         seconds);
    }
    // The portal's request log tells when the client has asked for the device list.
    const QString portalLog = lab.portalRequestLog();
    {
        writeSettings(false);
        Program program(vanterm, {}, env, errors);
        if (!waitFor([&] { return !program.running() || program.said("VANTERM_SHOWN"); }, 60s) ||
            !program.running())
            return failed("the client did not show its window");
        sleepFor(std::chrono::seconds(settle));
        idle = measure("idle: the client with its start page, not connected", program.pid(), seconds);
    }
    {
        writeSettings(true);
        Program program(vanterm, {}, env, errors);
        if (!waitFor([&] { return !program.running() || readFile(portalLog).contains("view=devices"); },
                     120s) ||
            !program.running()) {
            return failed("the client did not connect and show the device list");
        }
        sleepFor(std::chrono::seconds(settle));
        connected = measure("connected: the client with the portal's device list", program.pid(), seconds);
    }
    std::printf("\nmain process, against the anchor:\n");
    printGoal("idle, not connected:", idle, anchor);
    printGoal("connected:", connected, anchor);
    service.stop();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && QByteArray(argv[1]) == "--anchor")
        return runAnchor(argc, argv, QString::fromLocal8Bit(argv[2]));
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const int settle = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;

    std::unique_ptr<LabInstance> lab;
    std::unique_ptr<NetnsScope> inLab;
    {
        // The lab comes up before the application and its threads exist; then this thread (and every
        // process made after it: the service, Xvfb, the client) lives in the lab's client namespace.
        QCoreApplication setup(argc, argv);
        QString why;
        if (!LabInstance::available(&why)) {
            std::fprintf(stderr, "bench_idle: %s\n", qPrintable(why));
            return 2;
        }
        lab = std::make_unique<LabInstance>(QStringLiteral("i"));
        if (!lab->up()) {
            std::fprintf(stderr, "bench_idle: lab did not come up: %s\n", qPrintable(lab->error()));
            return 1;
        }
        const QString registry = lab->quarvoRoot() + QStringLiteral("/etc/quarvo/registry.ini");
        QByteArray store = readFile(registry);
        store.replace("ovpn_pri=", "ovpn_config_file=quarvo.ovpn\novpn_pri=");
        writeFile(registry, store);
        qputenv("QUARVO_ROOT", QFile::encodeName(lab->quarvoRoot()));
        inLab = std::make_unique<NetnsScope>(lab->clientNs());
        if (!inLab->ok()) {
            std::fprintf(stderr, "bench_idle: %s\n", qPrintable(inLab->error()));
            return 1;
        }
    }
    const int rc = runBench(argc, argv, *lab, seconds, settle);
    inLab.reset();
    QCoreApplication teardown(argc, argv);
    lab.reset();
    return rc;
}
