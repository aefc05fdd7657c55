// Throughput and latency of a virtual serial port: an application writes to the port and reads the echo
// back, through the client's channel (pseudo-terminal -> frames -> TCP -> echo server -> back), through
// the same channel's RFC 2217 endpoint (a Telnet client on loopback in place of the pseudo-terminal), and
// the same application against socat linking a pseudo-terminal to the same echo server (raw bytes), in the
// same run. Every transfer is checked byte for byte.
//
//   bench_vcom [--size MiB] [--runs N] [--no-big]
//
// Prints the median throughput of each path and the ratios (goals: the client's pseudo-terminal at least
// as fast as socat, the endpoint at least 0.8 times the pseudo-terminal), the latency of a single byte with
// send delays of 10 ms and 0 ms (goal: at most the send delay + 1 ms), and 1 GiB transfers through the
// pseudo-terminal and the endpoint (skipped with --no-big).
#include "client/core/settings.h"
#include "client/vcom/rfc2217codec.h"
#include "client/vcom/vcomchannel.h"
#include "client/vcom/vcomendpoint.h"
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

// ---- the same application through the endpoint: a Telnet client with COM-PORT-OPTION

int connectEndpoint(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const QByteArray open = TelnetNegotiation(telnet::WILL, telnet::OptComPort) +
                            TelnetNegotiation(telnet::DO, telnet::OptComPort) +
                            TelnetNegotiation(telnet::WILL, telnet::OptBinary) +
                            TelnetNegotiation(telnet::DO, telnet::OptBinary);
    if (!sendAll(fd, open.constData(), size_t(open.size()))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Receives until `count` data bytes came, handing each decoded block to `take`; false when the
// connection ended first.
template <typename Take> bool receiveData(int fd, qint64 count, TTelnetDecoder &decoder, Take take)
{
    std::vector<char> buffer(1 << 16);
    QByteArray data;
    QList<TTelnetEvent> events;
    qint64 got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return false;
        data.clear();
        events.clear();
        if (!decoder.Feed(buffer.data(), n, data, events))
            return false;
        take(data);
        got += data.size();
    }
    return true;
}

Transfer transferEndpoint(quint16 port, qint64 size)
{
    Transfer result;
    const int fd = connectEndpoint(port);
    if (fd < 0)
        return result;
    const std::vector<char> &table = patternTable();
    const auto start = Clock::now();
    std::thread writer([&] {
        qint64 done = 0;
        QByteArray escaped;
        while (done < size) {
            const qint64 chunk = std::min<qint64>(1 << 16, size - done);
            escaped.clear();
            AppendTelnetData(escaped, table.data() + size_t(done % qint64(Period)), chunk);
            if (!sendAll(fd, escaped.constData(), size_t(escaped.size())))
                return;
            done += chunk;
        }
    });
    bool exact = true;
    TTelnetDecoder decoder;
    receiveData(fd, size, decoder, [&](const QByteArray &data) {
        if (exact && std::memcmp(data.constData(), table.data() + size_t(result.received % qint64(Period)),
                                 size_t(data.size())))
            exact = false;
        result.received += data.size();
    });
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    result.exact = exact && result.received == size;
    ::close(fd);
    return result;
}

std::vector<double> latenciesEndpoint(quint16 port, int count)
{
    std::vector<double> times;
    const int fd = connectEndpoint(port);
    if (fd < 0)
        return times;
    TTelnetDecoder decoder;
    for (int i = 0; i < count; ++i) {
        const char out = char('a' + i % 26);
        bool same = false;
        const auto start = Clock::now();
        if (!sendAll(fd, &out, 1) ||
            !receiveData(fd, 1, decoder,
                         [&](const QByteArray &data) { same = data == QByteArray(1, out); }) ||
            !same)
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

    // The client's channel: its pseudo-terminal port with the endpoint, and its link to the frame echo.
    tGlobal settings;
    settings.BindAll = true;
    settings.ApplDebug = false;
    settings.VCOM1_rfc2217_port = -1; // a port of the system's choice
    auto owned = std::make_unique<TVcomEndpoint>(std::make_unique<TPtyPort>(), settings, 1);
    TVcomEndpoint &endpoint = *owned;
    TVcomChannel channel(1, settings, std::move(owned));
    if (!channel.Port().CreatePort(QStringLiteral("COM200")) || endpoint.ListeningPort() == 0) {
        std::fprintf(stderr, "cannot create the port\n");
        return 2;
    }
    const QString ours = static_cast<TPtyPort &>(endpoint.Inner()).LinkPath();
    const quint16 endpointPort = endpoint.ListeningPort();
    channel.TcpPort = QString::number(framePort);
    channel.SetSendDelay(10);
    channel.OpenTcpLink(QStringLiteral("127.0.0.1"));
    if (!test::waitFor([&] { return channel.TcpConnected(); }, std::chrono::seconds(5))) {
        std::fprintf(stderr, "the channel did not connect\n");
        return 2;
    }
    // One application at a time: the next one waits until the port has seen the last one go.
    auto portFree = [&] {
        return test::waitFor([&] { return !channel.Port().PortOpen(); }, std::chrono::seconds(5));
    };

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
    std::vector<double> ourRates, endpointRates, theirRates;
    bool allExact = true;
    for (int r = 0; r < runs; ++r) {
        portFree();
        const Transfer a = whileLoopRuns([&] { return transfer(ours, size); });
        portFree();
        const Transfer e = whileLoopRuns([&] { return transferEndpoint(endpointPort, size); });
        const Transfer b = whileLoopRuns([&] { return transfer(theirs, size); });
        allExact = allExact && a.exact && e.exact && b.exact;
        ourRates.push_back(double(size) / (1 << 20) / a.seconds);
        endpointRates.push_back(double(size) / (1 << 20) / e.seconds);
        theirRates.push_back(double(size) / (1 << 20) / b.seconds);
        std::printf(
            "  run %d: client pty %8.1f MiB/s (%s), client RFC 2217 %8.1f MiB/s (%s), socat %8.1f MiB/s "
            "(%s)\n",
            r + 1, ourRates.back(), a.exact ? "byte-exact" : "MISMATCH", endpointRates.back(),
            e.exact ? "byte-exact" : "MISMATCH", theirRates.back(), b.exact ? "byte-exact" : "MISMATCH");
    }
    std::printf("  median: client pty %.1f MiB/s, client RFC 2217 %.1f MiB/s, socat %.1f MiB/s\n",
                median(ourRates), median(endpointRates), median(theirRates));
    std::printf("  ratio pty/socat %.2f (goal >= 1.00), RFC 2217/pty %.2f (goal >= 0.80)\n",
                median(ourRates) / median(theirRates), median(endpointRates) / median(ourRates));

    std::printf("Single-byte round trip (200 bytes, each waiting for its echo)\n");
    for (int delay : {10, 0}) {
        channel.SetSendDelay(delay);
        portFree();
        const std::vector<double> t = whileLoopRuns([&] { return latencies(ours, 200); });
        std::printf("  client pty,      send delay %2d ms: median %.3f ms, p95 %.3f ms, added over the delay "
                    "%.3f ms (goal <= 1 ms)\n",
                    delay, median(t), percentile(t, 0.95), median(t) - delay);
        portFree();
        const std::vector<double> e = whileLoopRuns([&] { return latenciesEndpoint(endpointPort, 200); });
        std::printf("  client RFC 2217, send delay %2d ms: median %.3f ms, p95 %.3f ms, added over the delay "
                    "%.3f ms (goal <= 1 ms)\n",
                    delay, median(e), percentile(e, 0.95), median(e) - delay);
    }
    const std::vector<double> s = whileLoopRuns([&] { return latencies(theirs, 200); });
    std::printf("  socat:                            median %.3f ms, p95 %.3f ms\n", median(s),
                percentile(s, 0.95));

    if (big) {
        channel.SetSendDelay(10);
        const qint64 gib = qint64(1) << 30;
        portFree();
        const Transfer g = whileLoopRuns([&] { return transfer(ours, gib); });
        portFree();
        const Transfer ge = whileLoopRuns([&] { return transferEndpoint(endpointPort, gib); });
        allExact = allExact && g.exact && ge.exact;
        std::printf("1 GiB through the client's pty: %.1f s, %.1f MiB/s, %s\n", g.seconds, 1024.0 / g.seconds,
                    g.exact ? "byte-exact" : "MISMATCH");
        std::printf("1 GiB through the client's RFC 2217 endpoint: %.1f s, %.1f MiB/s, %s\n", ge.seconds,
                    1024.0 / ge.seconds, ge.exact ? "byte-exact" : "MISMATCH");
    }
    anchor.terminate();
    anchor.waitForFinished(3000);
    return allExact ? 0 : 1;
}
