// The portal request against a loopback server that does not stop sending (an endless body, chunked
// body, header line or authentication answer): for each case, in a process of its own, the outcome, the
// time until the request ended, what the server got sent, and the process's peak memory (VmHWM) before
// and after. With --library the same requests go through the network library's own HTTP client with the
// read-buffer bound and abort of before, for comparison.
//   bench_portalanswer [--library] [--seconds N]
#include "client/connection/portalinfo.h"
#include "client/core/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quarvo::client;

namespace {

// head is sent once, then unit is repeated without end.
struct Case
{
    const char *name;
    QByteArray head;
    QByteArray unit;
};

QList<Case> cases()
{
    // In endless-chunked, "10000" is hexadecimal for 65 536, the exact length of sevens, so every
    // unit is a well-formed chunk. Huge-chunk announces a chunk far longer than anything sent;
    // endless-header never ends its header line; endless-chunk-size never ends its chunk-size
    // line.
    const QByteArray plain = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    const QByteArray sevens(64 * 1024, '7');
    return {
        {"endless-body", plain + "\r\n", sevens},
        {"endless-chunked", plain + "Transfer-Encoding: chunked\r\n\r\n", "10000\r\n" + sevens + "\r\n"},
        {"huge-chunk", plain + "Transfer-Encoding: chunked\r\n\r\nfffffffffff\r\n", sevens},
        {"endless-header", plain + "X-Long: ", QByteArray(64 * 1024, 'a')},
        {"endless-chunk-size", plain + "Transfer-Encoding: chunked\r\n\r\n", QByteArray(64 * 1024, '0')},
        {"auth-endless-body", "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n\r\n", sevens},
    };
}

// The value is parsed from a line such as "VmHWM:    5120 kB": mid(6) and trimmed() leave "5120
// kB", and the first word gives 5120. The result is -1 when the file or the line is missing.
long peakKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Sends the head, then the unit again and again until the client closes or the time is up.
class EndlessServer
{
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads. The
    // thread starts last, once the port is known.
    EndlessServer(const Case &c, int seconds) : m_case(c), m_seconds(seconds)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&a), length);
        ::listen(m_listen, 1);
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &length);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~EndlessServer()
    {
        // serve checks m_stop between polls of at most 100 ms, so the join waits about that long
        // once the stop flag is set.
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    quint16 port() const { return m_port; }
    qint64 sent() const { return m_sent; }

private:
    void serve()
    {
        pollfd p{m_listen, POLLIN, 0};
        // Waits for the single client, waking every 100 ms to check m_stop.
        while (!m_stop && ::poll(&p, 1, 100) == 0) {
        }
        if (m_stop)
            return;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        char buffer[4096];
        QByteArray request;
        // The request is read up to the blank line ending its headers, or until the client closes,
        // so the answer starts only after the whole request head has arrived.
        while (!request.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, n);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(m_seconds);
        bool ok = ::send(fd, m_case.head.constData(), size_t(m_case.head.size()), MSG_NOSIGNAL) ==
                  m_case.head.size();
        // Each round waits up to 100 ms for room in the send buffer and then sends without
        // blocking. EAGAIN means try again; any other error, such as the client closing
        // (MSG_NOSIGNAL turns SIGPIPE into an error), stops the loop.
        while (ok && !m_stop && std::chrono::steady_clock::now() < until) {
            pollfd out{fd, POLLOUT, 0};
            if (::poll(&out, 1, 100) <= 0)
                continue;
            const ssize_t n =
                ::send(fd, m_case.unit.constData(), size_t(m_case.unit.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                ok = false;
            else if (n > 0)
                m_sent += n;
        }
        ::close(fd);
    }

    Case m_case;
    int m_seconds;
    int m_listen = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
};

// The network library's client as the request was made before: the reply's buffer bounded, the body
// taken as it arrives, the reply aborted over the limit or at the time limit.
bool libraryRequest(const QUrl &url, int timeoutMs)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply *reply = manager.get(request);
    // A bound of AnswerLimit + 1 lets the reply hold one byte past the limit, enough to tell that
    // the limit was exceeded.
    reply->setReadBufferSize(TPortalInfo::AnswerLimit + 1);
    QByteArray body;
    QObject::connect(reply, &QNetworkReply::readyRead, [&] {
        // At most enough is read to reach AnswerLimit + 1 bytes in body; reaching that size aborts
        // the reply.
        body += reply->read(TPortalInfo::AnswerLimit + 1 - body.size());
        if (body.size() > TPortalInfo::AnswerLimit)
            reply->abort();
    });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The timer aborts the reply at the time limit, which also emits finished and ends the loop.
    QTimer::singleShot(timeoutMs, reply, &QNetworkReply::abort);
    loop.exec();
    const bool ok = reply->error() == QNetworkReply::NoError;
    delete reply;
    return ok;
}

int runCase(const QString &name, bool library, int seconds)
{
    for (const Case &c : cases()) {
        // The case is found by name; a name that matches no case returns 2.
        if (QLatin1String(c.name) != name)
            continue;
        tGlobal settings;
        settings.PortalPath = QStringLiteral("/portal");
        TPortalInfo portal(settings);
        portal.setTimeoutMs(seconds * 1000);
        const long before = peakKiB();
        // The server runs two seconds longer than the request's timeout, so it is still sending
        // when the client gives up.
        EndlessServer server(c, seconds + 2);
        const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
        portal.setServerBase(base);
        QElapsedTimer timer;
        timer.start();
        QString answer;
        const bool ok =
            library ? libraryRequest(portal.PortalUrl(GetInfoQuery(QStringLiteral("bench"))), seconds * 1000)
                    : portal.PortalRequest(GetInfoQuery(QStringLiteral("bench")), answer);
        const qint64 ms = timer.elapsed();
        std::printf("%-20s %-6s %8lld ms %10.1f MiB sent %8ld KiB %8ld KiB  %s\n", c.name,
                    ok ? "ok" : "failed", static_cast<long long>(ms), double(server.sent()) / (1 << 20),
                    before, peakKiB(), library ? "" : qPrintable(portal.Memo1().value(0).left(90)));
        return 0;
    }
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool library = args.contains(QStringLiteral("--library"));
    // An index above 0 means the option was given, because index 0 is the program itself.
    // --seconds is at least 1 and defaults to 10.
    const qsizetype at = args.indexOf(QStringLiteral("--seconds"));
    const int seconds = at > 0 ? std::max(1, args.value(at + 1).toInt()) : 10;
    const qsizetype one = args.indexOf(QStringLiteral("--case"));
    if (one > 0)
        return runCase(args.value(one + 1), library, seconds);
    std::printf("%-20s %-6s %11s %14s %12s %12s\n", "case", "result", "time", "server sent", "VmHWM before",
                "VmHWM after");
    // The header is flushed before the children start, so their forwarded lines come after it.
    std::fflush(stdout);
    // Each case runs in a process of its own because VmHWM is the process's peak and never goes
    // down; in one process, each case would inherit the previous one's peak.
    for (const Case &c : cases()) {
        QStringList childArgs = {QStringLiteral("--case"), QLatin1String(c.name), QStringLiteral("--seconds"),
                                 QString::number(seconds)};
        if (library)
            childArgs << QStringLiteral("--library");
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(app.applicationFilePath(), childArgs);
        // A child gets its time limit plus 30 s before the parent moves on to the next case.
        child.waitForFinished(seconds * 1000 + 30000);
    }
    return 0;
}
