// Starts Vanterm several times (offscreen, each run with a fresh QUARVO_ROOT) and measures the time from
// the process start to the shown main window (the program's "VANTERM_SHOWN" line) and the program's
// resident memory then (VmRSS, without the browser engine's helper processes); each copy is then ended
// with SIGTERM. Prints every run and the medians.
// Usage: bench_vanterm_startup [runs] [path to Vanterm]
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <vector>

static bool waitUntil(const std::function<bool()> &done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// The resident memory of a process in KiB (VmRSS of /proc/<pid>/status), or -1.
static long residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

static double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const QString program = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(VANTERM_PATH);
    std::vector<double> times, memory;
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir root;
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUARVO_ROOT"), root.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QUARVO_REPORT_SHOWN"), QStringLiteral("1"));
        env.insert(QStringLiteral("QUARVO_AUTO_ANSWER"), QStringLiteral("1"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setStandardErrorFile(QProcess::nullDevice());
        QByteArray out;
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [&] { out += process.readAllStandardOutput(); });
        QElapsedTimer clock;
        clock.start();
        process.start(program, {});
        const bool shown = waitUntil([&] { return out.contains("VANTERM_SHOWN"); }, 60000);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        const long kib = shown ? residentKiB(process.processId()) : -1;
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGTERM);
            if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
        if (!shown) {
            std::fprintf(stderr, "run %d: the main window was not shown within 60 s\n", i + 1);
            return 1;
        }
        times.push_back(ms);
        memory.push_back(double(kib) / 1024.0);
        std::printf("run %d: %.1f ms, %.1f MiB resident\n", i + 1, ms, double(kib) / 1024.0);
        std::fflush(stdout);
    }
    const auto [fastest, slowest] = std::minmax_element(times.begin(), times.end());
    std::printf(
        "Vanterm start-up to the shown main window: median %.1f ms over %zu runs (min %.1f, max %.1f)\n",
        median(times), times.size(), *fastest, *slowest);
    std::printf("resident memory of the program at that moment: median %.1f MiB\n", median(memory));
    return 0;
}
