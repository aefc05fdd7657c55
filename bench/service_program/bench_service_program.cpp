// The Quarvoserv program under load, each figure against its anchor in the same run, inside a private
// network namespace (root): the service listens on 127.0.0.1:7800 and relays a console on 127.0.0.1:3334,
// as in the product.
//
//   relay      1,000,000 console lines of 60 bytes to a client that reads as fast as it can: lines per
//              second against a client reading the console directly and against line_log_reader (a C
//              reader writing each line to a log file with one write: the floor of the logging contract);
//              the service's peak memory, also with a reader that pauses 3 s mid-flood.
//   version    round trips of "version" against epoll_line_server (same bytes): on one connection, with 200
//              clients at once, and on one connection while 1000 others stay open and idle.
//   flood      a non-member opens connections as fast as it can for 5 s (up to 50 open): the service's
//              CPU time (also per refused connection), then, in a second flood, an allowed client's round
//              trips per second against its rate without the flood; once with the service's own descriptor
//              limit and once with it lowered to 32.
//
// Usage: bench_service_program [--program <Quarvoserv>] [--runs <n>] [--lines <n>] [--only
// relay|version|flood] Each figure is the median of the runs; ratios are of medians.
#include "platform/registry.h"
#include "platform/servicecontrol.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quarvo;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool enterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (needs root)");
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP | IFF_RUNNING, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    return up;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A blocking connection, or -1 when it is not made within 5 s (a server that stopped accepting).
int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (errno != EINPROGRESS || ::poll(&p, 1, 5000) <= 0 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Reads up to and including the next CR LF (a small helper for replies; not for floods).
class LineReader
{
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    std::optional<std::string> line(int timeoutMs = 5000)
    {
        for (;;) {
            const auto end = m_buffer.find("\r\n");
            if (end != std::string::npos) {
                std::string l = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 2);
                return l;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
};

bool sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A console on a thread of its own: accepts one connection, greets it, and on go() writes the flood.
class Console
{
public:
    Console(quint16 port, const std::string &flood) : m_flood(flood)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in a = loopback(port);
        if (::bind(m_listen, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 4) != 0)
            std::perror("console");
        m_thread = std::thread([this] {
            m_fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (m_fd < 0)
                return;
            sendAll(m_fd, ">INFO:bench console\r\n", 21);
            m_accepted = true;
            while (!m_go && !m_stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!m_stop)
                sendAll(m_fd, m_flood.data(), m_flood.size());
        });
    }
    ~Console()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        ::close(m_listen);
    }
    bool waitAccepted()
    {
        for (int i = 0; i < 5000 && !m_accepted; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_accepted;
    }
    void go() { m_go = true; }

private:
    const std::string &m_flood;
    int m_listen = -1;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_accepted{false}, m_go{false}, m_stop{false};
};

struct ReadResult
{
    long lines = 0;
    double seconds = 0; // first byte to last line
};

// Reads `lines` lines that start with `prefix` (counting CR LF), pausing once when asked.
ReadResult readFlood(int fd, long lines, long pauseAt = -1, int pauseMs = 0)
{
    ReadResult r;
    std::vector<char> buffer(1 << 16);
    std::optional<Clock::time_point> first;
    bool lastWasCr = false;
    while (r.lines < lines) {
        if (r.lines >= pauseAt && pauseAt >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            pauseAt = -1;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        if (!first)
            first = Clock::now();
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n' && (lastWasCr || (i > 0 && buffer[i - 1] == '\r')))
                ++r.lines;
            lastWasCr = buffer[i] == '\r';
        }
    }
    r.seconds = first ? secondsSince(*first) : 0;
    return r;
}

qint64 statusKiB(qint64 pid, const char *field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(static_cast<int>(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const double ticks = static_cast<double>(fields.value(11).toLongLong() + fields.value(12).toLongLong());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The program, installed into a temporary root with a stand-in for openvpn, running until destroyed.
class Service
{
public:
    explicit Service(const QString &binary)
    {
        qputenv("QUARVO_ROOT", QFile::encodeName(m_root.path()));
        const QString program = m_folder.path() + QStringLiteral("/Quarvoserv");
        QFile::copy(binary, program);
        QProcess install;
        install.start(program, {QStringLiteral("/INSTALL"), QStringLiteral("/SILENT")});
        install.waitForFinished(20000);
        const QString fake = m_folder.path() + QStringLiteral("/fake-openvpn");
        QFile script(fake);
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\nexec sleep 600\n");
        script.close();
        script.setPermissions(script.permissions() | QFile::ExeOwner);
        RegistryKey reg(Hive::LocalMachine);
        reg.openKey(QStringLiteral("\\Software\\Veltrana\\Vanterm"), true);
        reg.writeString(QStringLiteral("ovpn_exe_path"), fake);
        reg.writeString(QStringLiteral("ovpn_config_path"), m_folder.path());
        reg.writeString(QStringLiteral("ovpn_pri"), QStringLiteral("NORMAL_PRIORITY_CLASS"));
        m_process.setProgram(program);
        m_process.start();
        m_process.waitForStarted(5000);
        for (int i = 0; i < 100 && !m_ready; ++i) {
            const int fd = connectTo(7800);
            if (fd >= 0) {
                LineReader r(fd);
                m_ready = r.line(1000) == std::optional<std::string>("Welcome to Quarvo server");
                ::close(fd);
            }
            if (!m_ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Service()
    {
        ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    bool ready() const { return m_ready; }
    qint64 pid() const { return m_process.processId(); }
    // Connections refused so far, as the service's log tells.
    long refusedConnections() const
    {
        QFile log(m_folder.path() + QStringLiteral("/vpnservicelog.txt"));
        if (!log.open(QIODevice::ReadOnly))
            return 0;
        long count = 0;
        while (!log.atEnd()) {
            const QByteArray line = log.readLine();
            if (const qsizetype at = line.indexOf("access denied for "); at >= 0) {
                // A summary entry counts the refusals it stands for: "(and N more ...".
                const qsizetype more = line.indexOf("(and ", at);
                count += 1 + (more >= 0 ? line.mid(more + 5).split(' ').value(0).toLong() : 0);
            }
        }
        return count;
    }

private:
    QTemporaryDir m_root;
    QTemporaryDir m_folder;
    QProcess m_process;
    bool m_ready = false;
};

// Round trips of "version" on a fresh connection for `seconds` or `count`, whichever comes first;
// returns round trips per second (0 when the server stopped answering).
double versionRate(quint16 port, int count, double seconds = 1e9, long *roundTrips = nullptr)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return 0;
    LineReader r(fd);
    if (r.line() != std::optional<std::string>("Welcome to Quarvo server")) {
        ::close(fd);
        return 0;
    }
    const auto start = Clock::now();
    int done = 0;
    while (done < count && secondsSince(start) < seconds) {
        if (!sendAll(fd, "version\r\n", 9) || r.line(5000) != std::optional<std::string>("2.0.0"))
            break;
        ++done;
    }
    const double elapsed = secondsSince(start);
    ::close(fd);
    if (roundTrips)
        *roundTrips = done;
    return elapsed > 0 ? done / elapsed : 0;
}

// Time a process has spent on a processor so far, in nanoseconds (the scheduler's own account, so it holds
// on a busy machine where rates do not).
double cpuNanoseconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return f.readAll().split(' ').value(0).toDouble();
}

// `count` connections whose banners have been read, left idle; fewer when the server stopped accepting.
std::vector<int> openIdle(quint16 port, int count)
{
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(port);
        if (fd < 0)
            break;
        LineReader r(fd);
        if (r.line() != std::optional<std::string>("Welcome to Quarvo server")) {
            ::close(fd);
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

void closeAll(std::vector<int> &fds)
{
    for (const int fd : fds)
        ::close(fd);
    fds.clear();
}

// `clients` connections each sending "version" again as soon as its reply is in, for `seconds`: round trips
// per second of all together (0 when a connection failed or a reply was wrong).
double concurrentRate(quint16 port, int clients, double seconds, long *roundTrips = nullptr)
{
    std::vector<int> fds = openIdle(port, clients);
    if (int(fds.size()) != clients) {
        closeAll(fds);
        return 0;
    }
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::string> pending(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fds[i], &e);
    }
    bool failed = false;
    for (const int fd : fds)
        failed = failed || !sendAll(fd, "version\r\n", 9);
    long done = 0;
    const auto start = Clock::now();
    epoll_event ready[256];
    while (!failed && secondsSince(start) < seconds) {
        const int n = ::epoll_wait(poller, ready, 256, 5000);
        if (n <= 0) {
            failed = true;
            break;
        }
        for (int k = 0; k < n && !failed; ++k) {
            const size_t i = ready[k].data.u64;
            char chunk[4096];
            const ssize_t got = ::recv(fds[i], chunk, sizeof chunk, MSG_DONTWAIT);
            if (got <= 0) {
                failed = got == 0 || errno != EAGAIN;
                continue;
            }
            std::string &buffer = pending[i];
            buffer.append(chunk, static_cast<size_t>(got));
            size_t end;
            while ((end = buffer.find("\r\n")) != std::string::npos) {
                failed = failed || buffer.compare(0, end, "2.0.0") != 0;
                buffer.erase(0, end + 2);
                ++done;
                failed = failed || !sendAll(fds[i], "version\r\n", 9);
            }
        }
    }
    const double elapsed = secondsSince(start);
    ::close(poller);
    closeAll(fds);
    if (roundTrips)
        *roundTrips = done;
    return failed || elapsed <= 0 ? 0 : done / elapsed;
}

// A non-member opening connections to 7800 as fast as it can for `seconds`, up to 50 open at a time.
pid_t startRefusedFlood(double seconds)
{
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    ::setgroups(0, nullptr);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(1);
    int open[50];
    int used = 0, next = 0;
    timespec start{}, now{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const sockaddr_in a = loopback(7800);
    for (;;) {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (static_cast<double>(now.tv_sec - start.tv_sec) +
                static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9 >
            seconds)
            break;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        if (used == 50) {
            ::close(open[next]);
            open[next] = fd;
            next = (next + 1) % 50;
        } else {
            open[used++] = fd;
        }
    }
    ::_exit(0);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (!enterPrivateNetwork())
        return 1;
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/Quarvoserv");
    int runs = 3;
    long lines = 1000000;
    QString only;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--program"))
            program = args[++i];
        else if (args[i] == QLatin1String("--runs"))
            runs = args[++i].toInt();
        else if (args[i] == QLatin1String("--lines"))
            lines = args[++i].toLong();
        else if (args[i] == QLatin1String("--only"))
            only = args[++i];
    }
    const QString benchFolder = QCoreApplication::applicationDirPath();
    // 1000 idle connections and more, on both ends and in the servers (which inherit the limit).
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::printf("program %s, %d runs, %ld lines of 60 bytes\n", qPrintable(QDir(program).canonicalPath()),
                runs, lines);

    std::string flood;
    flood.reserve(static_cast<size_t>(lines) * 60);
    for (long i = 0; i < lines; ++i) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, ">LOG:%07ld,I,", i);
        flood.append(line, static_cast<size_t>(n));
        flood.append(static_cast<size_t>(58 - n), 'x');
        flood.append("\r\n");
    }

    std::map<std::string, std::vector<double>> figures;
    QTemporaryDir scratch;
    for (int run = 0; run < runs; ++run) {
        std::fprintf(stderr, "run %d\n", run + 1);
        const auto part = [&only](const char *name) { return only.isEmpty() || only == QLatin1String(name); };
        // Relay anchors: a client reading the console directly, and the C reader logging each line.
        if (part("relay")) {
            Console console(3400, flood);
            const int fd = connectTo(3400);
            console.waitAccepted();
            LineReader greeting(fd);
            greeting.line();
            console.go();
            const ReadResult r = readFlood(fd, lines);
            ::close(fd);
            figures["relay.direct"].push_back(r.lines == lines ? r.lines / r.seconds : 0);
        }
        if (part("relay")) {
            Console console(3401, flood);
            QProcess reader;
            const QString log = scratch.filePath(QStringLiteral("reader-%1.log").arg(run));
            reader.start(benchFolder + QStringLiteral("/line_log_reader"),
                         {QStringLiteral("3401"), QString::number(lines + 1), log});
            console.waitAccepted();
            console.go();
            reader.waitForFinished(600000);
            const QList<QByteArray> out = reader.readAllStandardOutput().trimmed().split(' ');
            const double seconds = out.value(1).toDouble();
            figures["relay.c_reader"].push_back(
                out.value(0).toLong() == lines + 1 && seconds > 0 ? lines / seconds : 0);
            QFile::remove(log);
        }
        // The service relaying to a fast reader, then to one that pauses for 3 s a third of the way.
        for (const bool pausing : {false, true}) {
            if (!part("relay"))
                break;
            Service service(program);
            if (!service.ready()) {
                std::fprintf(stderr, "the service did not start\n");
                return 1;
            }
            Console console(3334, flood);
            const int starter = connectTo(7800);
            LineReader starterLines(starter);
            starterLines.line();
            sendAll(starter, "start quarvo.ovpn,127.0.0.1,1\r\n", 31);
            if (starterLines.line(10000) != std::optional<std::string>("OK") || !console.waitAccepted()) {
                std::fprintf(stderr, "start failed\n");
                return 1;
            }
            starterLines.line(); // the console's greeting, relayed to the starter
            const int reader = connectTo(7800);
            LineReader readerLines(reader);
            readerLines.line(); // banner; this client connected last and gets the relay
            const qint64 before = statusKiB(service.pid(), "VmHWM:");
            console.go();
            const ReadResult r =
                pausing ? readFlood(reader, lines, lines / 3, 3000) : readFlood(reader, lines);
            const std::string name = pausing ? "relay.service_pausing" : "relay.service";
            if (!pausing)
                figures[name].push_back(r.lines == lines ? r.lines / r.seconds : 0);
            else
                figures[name + "_complete"].push_back(r.lines == lines ? 1 : 0);
            figures[name + "_peak_MiB"].push_back(statusKiB(service.pid(), "VmHWM:") / 1024.0);
            figures[name + "_start_MiB"].push_back(before / 1024.0);
            ::close(reader);
            ::close(starter);
        }
        // Round trips, then the refused flood with and without a lowered descriptor limit.
        if (part("version") || part("flood")) {
            Service service(program);
            if (!service.ready())
                return 1;
            QProcess anchor;
            anchor.start(benchFolder + QStringLiteral("/epoll_line_server"), {QStringLiteral("7801")});
            anchor.waitForReadyRead(5000);
            if (part("version")) {
                // One connection; 200 clients at once; one connection while 1000 others stay idle (its
                // reply time is the inverse of its rate). Service and anchor alternate within a run. Beside
                // each rate, the server's processor time per round trip.
                const std::pair<const char *, qint64> servers[] = {{"service", service.pid()},
                                                                   {"epoll", anchor.processId()}};
                const auto measure = [&](const std::string &figure, const auto &roundTripsOf) {
                    for (const auto &[name, pid] : servers) {
                        const quint16 port = pid == service.pid() ? 7800 : 7801;
                        long roundTrips = 0;
                        const double cpuBefore = cpuNanoseconds(pid);
                        const double value = roundTripsOf(port, &roundTrips);
                        const double cpu = cpuNanoseconds(pid) - cpuBefore;
                        figures[figure + "." + name].push_back(value);
                        figures[figure + "." + name + "_cpu_us"].push_back(
                            roundTrips > 0 ? cpu / 1000.0 / static_cast<double>(roundTrips) : 0);
                    }
                };
                measure("version", [](quint16 port, long *n) { return versionRate(port, 20000, 1e9, n); });
                measure("version200",
                        [](quint16 port, long *n) { return concurrentRate(port, 200, 3.0, n); });
                measure("version_idle1000", [](quint16 port, long *n) {
                    std::vector<int> idle = openIdle(port, 1000);
                    const double rate = idle.size() == 1000 ? versionRate(port, 20000, 1e9, n) : 0;
                    closeAll(idle);
                    return rate > 0 ? 1e6 / rate : 0; // reply time in microseconds
                });
            }
            anchor.kill();
            anchor.waitForFinished(2000);

            for (const int limit : {0, 32}) {
                if (!part("flood"))
                    break;
                if (limit > 0) {
                    const rlimit value{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
                    ::prlimit(static_cast<pid_t>(service.pid()), RLIMIT_NOFILE, &value, nullptr);
                }
                const std::string name = limit ? "flood_limit32" : "flood";
                figures[name + ".version_quiet"].push_back(versionRate(7800, 1000000, 2.0));
                // The flood alone, for the service's CPU time; then again with an allowed client meanwhile.
                const double cpuBefore = cpuSeconds(service.pid());
                const long refusedBefore = service.refusedConnections();
                int status = 0;
                ::waitpid(startRefusedFlood(5.0), &status, 0);
                versionRate(7800, 10, 5.0); // what was still queued has been handled once this answers
                const double cpu = cpuSeconds(service.pid()) - cpuBefore;
                const long refused = service.refusedConnections() - refusedBefore;
                figures[name + ".service_cpu_s"].push_back(cpu);
                figures[name + ".refused"].push_back(static_cast<double>(refused));
                figures[name + ".cpu_us_per_refused"].push_back(refused > 0 ? cpu * 1e6 / refused : 0);
                const pid_t child = startRefusedFlood(5.0);
                figures[name + ".version_during"].push_back(versionRate(7800, 1000000, 5.0));
                ::waitpid(child, &status, 0);
                figures[name + ".answers_after"].push_back(versionRate(7800, 100, 5.0) > 0 ? 1 : 0);
            }
        }
    }

    std::printf("\n%-40s %14s   (runs)\n", "figure", "median");
    for (const auto &[name, values] : figures) {
        std::string all;
        for (const double v : values)
            all += (all.empty() ? "" : " ") +
                   std::to_string(static_cast<long long>(v * 100 + 0.5) / 100.0).substr(0, 10);
        std::printf("%-40s %14.2f   (%s)\n", name.c_str(), median(values), all.c_str());
    }
    const auto ratio = [&](const char *a, const char *b) {
        const double below = median(figures[b]);
        return below > 0 ? median(figures[a]) / below : 0.0;
    };
    std::printf("\nratios of medians\n");
    std::printf("  relay: service / C reader logging each line   %.3f   (goal >= 0.5)\n",
                ratio("relay.service", "relay.c_reader"));
    std::printf("  relay: service / direct reader                %.4f\n",
                ratio("relay.service", "relay.direct"));
    std::printf("  relay: C reader / direct reader               %.4f\n",
                ratio("relay.c_reader", "relay.direct"));
    std::printf(
        "\nversion round trips against epoll_line_server (the anchor): medians, and the median of the "
        "runs' ratios\n");
    // Service and anchor are measured one right after the other in each run: the ratio of each run, and
    // their median, hold better than the ratio of medians when the machine's load changes between runs.
    const auto versus = [&](const char *what, const char *service, const char *anchor, const char *unit,
                            const char *goal) {
        std::vector<double> perRun;
        std::string eachRun;
        for (size_t i = 0; i < figures[service].size() && i < figures[anchor].size(); ++i) {
            const double r = figures[anchor][i] > 0 ? figures[service][i] / figures[anchor][i] : 0;
            perRun.push_back(r);
            char text[16];
            std::snprintf(text, sizeof text, "%s%.2f", eachRun.empty() ? "" : " ", r);
            eachRun += text;
        }
        std::printf("  %-34s service %10.1f %s   anchor %10.1f %s   ratio %.3f (runs: %s)%s%s%s\n", what,
                    median(figures[service]), unit, median(figures[anchor]), unit, median(perRun),
                    eachRun.c_str(), *goal ? "   (goal " : "", goal, *goal ? ")" : "");
    };
    versus("one connection", "version.service", "version.epoll", "/s ", ">= 0.95");
    versus("200 concurrent clients", "version200.service", "version200.epoll", "/s ", ">= 0.9");
    versus("reply with 1000 idle connections", "version_idle1000.service", "version_idle1000.epoll", "us",
           "<= 2");
    // The service writes each command line to its log, after the replies of a wake-up: that write counts in
    // its processor time, not in the time a client waits for its reply.
    std::printf(
        "  the server's processor time per round trip (steady on a busy machine; lower is better; the "
        "service's includes its log write after the reply, which the anchor does not make):\n");
    versus("  one connection", "version.service_cpu_us", "version.epoll_cpu_us", "us", "");
    versus("  200 concurrent clients", "version200.service_cpu_us", "version200.epoll_cpu_us", "us", "");
    versus("  with 1000 idle connections", "version_idle1000.service_cpu_us", "version_idle1000.epoll_cpu_us",
           "us", "");
    std::printf("  flood: round trips during / without           %.3f\n",
                ratio("flood.version_during", "flood.version_quiet"));
    std::printf("  flood, limit 32: round trips during / without %.3f\n",
                ratio("flood_limit32.version_during", "flood_limit32.version_quiet"));
    return 0;
}
