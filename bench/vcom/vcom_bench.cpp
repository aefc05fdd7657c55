// Throughput and latency of a virtual serial port: an application writes to the port's path and reads the
// echo back, through the client's channel (pseudo-terminal -> frames -> TCP -> echo server -> back), and
// the same application against socat linking a pseudo-terminal to the same echo server (raw bytes), in the
// same run. Every transfer is checked byte for byte.
//
//   bench_vcom [--size MiB] [--runs N] [--no-big]
//
// Prints the median throughput of each path and their ratio (goal: the client at least as fast as socat),
// the latency of a single byte with send delays of 10 ms and 0 ms (goal: at most the send delay + 1 ms),
// and a 1 GiB transfer through the client (skipped with --no-big).
#include "client/core/settings.h"
#include "client/vcom/vcomchannel.h"
#include "platform/ptyport.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace quarvo;
using namespace quarvo::client;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the echo server: one listener echoing raw bytes (for socat), one echoing frames (for the client)

bool sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

void serveConnection(int fd, bool frames)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<char> buffer(1 << 16);
    std::vector<char> pending; // frames: the bytes of a frame not yet complete
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        if (!frames) {
            if (!sendAll(fd, buffer.data(), size_t(n)))
                break;
            continue;
        }
        // Frames: send back every complete frame's data in a frame of its own, with the device's lines.
        pending.insert(pending.end(), buffer.data(), buffer.data() + n);
        size_t at = 0;
        std::vector<char> out;
        while (pending.size() - at >= 3) {
            const size_t length = (size_t(quint8(pending[at])) << 8) | quint8(pending[at + 1]);
            if (pending.size() - at < 3 + length)
                break;
            if (length > 0) {
                out.insert(out.end(), pending.begin() + long(at), pending.begin() + long(at + 3 + length));
                out[out.size() - length - 1] = 0x07;
            }
            at += 3 + length;
        }
        pending.erase(pending.begin(), pending.begin() + long(at));
        if (!out.empty() && !sendAll(fd, out.data(), out.size()))
            break;
    }
    ::close(fd);
}

int listenLoopback(quint16 &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

void startEchoServer(bool frames, quint16 &port)
{
    const int listener = listenLoopback(port);
    if (listener < 0) {
        std::fprintf(stderr, "cannot listen on loopback\n");
        std::exit(2);
    }
    std::thread([listener, frames] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::thread(serveConnection, fd, frames).detach();
        }
    }).detach();
}

// ---- the application

// A byte pattern with a prime period, so that a lost, doubled or shifted block does not line up again.
constexpr size_t Period = 1048573;
const std::vector<char> &patternTable()
{
    static const std::vector<char> table = [] {
        std::vector<char> t(Period + (1 << 16));
        quint32 x = 2463534242u;
        for (char &c : t) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = char(x);
        }
        for (size_t i = Period; i < t.size(); ++i)
            t[i] = t[i - Period];
        return t;
    }();
    return table;
}

int openRaw(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

struct Transfer
{
    double seconds = 0;
    bool exact = false;
    qint64 received = 0;
};

// Writes `size` bytes to the port while reading the echo on another thread; checks every byte.
Transfer transfer(const QString &path, qint64 size)
{
    Transfer result;
    const int fd = openRaw(path);
    if (fd < 0)
        return result;
    const std::vector<char> &table = patternTable();
    const auto start = Clock::now();
    std::thread writer([&] {
        qint64 done = 0;
        while (done < size) {
            const size_t chunk = size_t(std::min<qint64>(1 << 16, size - done));
            const ssize_t n = ::write(fd, table.data() + size_t(done % qint64(Period)), chunk);
            if (n <= 0)
                return;
            done += n;
        }
    });
    bool exact = true;
    std::vector<char> buffer(1 << 16);
    while (result.received < size) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        if (exact &&
            std::memcmp(buffer.data(), table.data() + size_t(result.received % qint64(Period)), size_t(n)))
            exact = false;
        result.received += n;
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    result.exact = exact && result.received == size;
    ::close(fd);
    return result;
}

// Single bytes written one at a time, each waiting for its echo; the round-trip times in milliseconds.
std::vector<double> latencies(const QString &path, int count)
{
    std::vector<double> times;
    const int fd = openRaw(path);
    if (fd < 0)
        return times;
    for (int i = 0; i < count; ++i) {
        const char out = char('a' + i % 26);
        char in = 0;
        const auto start = Clock::now();
        if (::write(fd, &out, 1) != 1 || ::read(fd, &in, 1) != 1 || in != out)
            break;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    ::close(fd);
    return times;
}

// Runs the work on a thread of its own while the event loop (and with it the client's channel) runs.
template <typename Work> auto whileLoopRuns(Work work)
{
    decltype(work()) result{};
    std::atomic<bool> done{false};
    std::thread thread([&] {
        result = work();
        done = true;
    });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    thread.join();
    return result;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 sizeMiB = 64;
    int runs = 3;
    bool big = true;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--size" && i + 1 < argc)
            sizeMiB = std::max(1, atoi(argv[++i]));
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, atoi(argv[++i]));
        else if (arg == "--no-big")
            big = false;
    }
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
    if (socat.isEmpty()) {
        std::fprintf(stderr, "socat is not installed (the anchor of this benchmark)\n");
        return 2;
    }
    QTemporaryDir dir;
    qputenv("QUARVO_VCOM_FOLDER", QFile::encodeName(dir.path() + QStringLiteral("/ports")));

    quint16 rawPort = 0, framePort = 0;
    startEchoServer(false, rawPort);
    startEchoServer(true, framePort);

    // The client's channel: its pseudo-terminal port and its link to the frame echo.
    tGlobal settings;
    settings.BindAll = true;
    settings.ApplDebug = false;
    TVcomChannel channel(1, settings, std::make_unique<TPtyPort>());
    if (!channel.Port().CreatePort(QStringLiteral("COM200"))) {
        std::fprintf(stderr, "cannot create the port\n");
        return 2;
    }
    const QString ours = static_cast<TPtyPort &>(channel.Port()).LinkPath();
    channel.TcpPort = QString::number(framePort);
    channel.SetSendDelay(10);
    channel.OpenTcpLink(QStringLiteral("127.0.0.1"));
    if (!test::waitFor([&] { return channel.TcpConnected(); }, std::chrono::seconds(5))) {
        std::fprintf(stderr, "the channel did not connect\n");
        return 2;
    }

    // socat: a pseudo-terminal linked to the raw echo.
    const QString theirs = dir.path() + QStringLiteral("/socat-pty");
    QProcess anchor;
    anchor.start(socat, {QStringLiteral("-b"), QStringLiteral("8192"),
                         QStringLiteral("PTY,link=%1,raw,echo=0").arg(theirs),
                         QStringLiteral("TCP:127.0.0.1:%1").arg(rawPort)});
    if (!test::waitFor([&] { return QFileInfo::exists(theirs); }, std::chrono::seconds(5))) {
        std::fprintf(stderr, "socat did not make its pseudo-terminal\n");
        return 2;
    }

    const qint64 size = sizeMiB << 20;
    std::printf("Virtual port throughput, %lld MiB through the echo and back, median of %d runs\n",
                static_cast<long long>(sizeMiB), runs);
    std::vector<double> ourRates, theirRates;
    bool allExact = true;
    for (int r = 0; r < runs; ++r) {
        const Transfer a = whileLoopRuns([&] { return transfer(ours, size); });
        const Transfer b = whileLoopRuns([&] { return transfer(theirs, size); });
        allExact = allExact && a.exact && b.exact;
        ourRates.push_back(double(size) / (1 << 20) / a.seconds);
        theirRates.push_back(double(size) / (1 << 20) / b.seconds);
        std::printf("  run %d: client %8.1f MiB/s (%s), socat %8.1f MiB/s (%s)\n", r + 1, ourRates.back(),
                    a.exact ? "byte-exact" : "MISMATCH", theirRates.back(),
                    b.exact ? "byte-exact" : "MISMATCH");
    }
    const double ratio = median(ourRates) / median(theirRates);
    std::printf("  median: client %.1f MiB/s, socat %.1f MiB/s, ratio %.2f (goal >= 1.00)\n",
                median(ourRates), median(theirRates), ratio);

    std::printf("Single-byte round trip (200 bytes, each waiting for its echo)\n");
    for (int delay : {10, 0}) {
        channel.SetSendDelay(delay);
        const std::vector<double> t = whileLoopRuns([&] { return latencies(ours, 200); });
        std::printf("  client, send delay %2d ms: median %.3f ms, p95 %.3f ms, added over the delay %.3f ms "
                    "(goal <= 1 ms)\n",
                    delay, median(t), percentile(t, 0.95), median(t) - delay);
    }
    const std::vector<double> s = whileLoopRuns([&] { return latencies(theirs, 200); });
    std::printf("  socat:                     median %.3f ms, p95 %.3f ms\n", median(s), percentile(s, 0.95));

    if (big) {
        channel.SetSendDelay(10);
        const qint64 gib = qint64(1) << 30;
        const Transfer g = whileLoopRuns([&] { return transfer(ours, gib); });
        allExact = allExact && g.exact;
        std::printf("1 GiB through the client: %.1f s, %.1f MiB/s, %s\n", g.seconds, 1024.0 / g.seconds,
                    g.exact ? "byte-exact" : "MISMATCH");
    }
    anchor.terminate();
    anchor.waitForFinished(3000);
    return allExact ? 0 : 1;
}
