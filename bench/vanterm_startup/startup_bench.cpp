// Starts Vanterm several times (offscreen, each run with a fresh QUARVO_ROOT) and measures the time from
// the process start to the shown main window (the program's "VANTERM_SHOWN" line); each copy is then
// ended with SIGTERM. Prints every run and the median.
// Usage: bench_vanterm_startup [runs] [path to Vanterm]
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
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

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const QString program = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(VANTERM_PATH);
    std::vector<double> times;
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
        std::printf("run %d: %.1f ms\n", i + 1, ms);
        std::fflush(stdout);
    }
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    std::printf(
        "Vanterm start-up to the shown main window: median %.1f ms over %zu runs (min %.1f, max %.1f)\n",
        median, n, times.front(), times.back());
    return 0;
}
