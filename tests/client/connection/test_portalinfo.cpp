// The portal request layer against a small HTTP server on the loopback address: answer bodies, status
// codes, content types, redirects, the request's header lines and query texts, overlapping requests, the
// time limit and the size limits of an answer (body, head, lines, chunk framing); and the reader of the
// answers on its own.
#include "client/connection/httpanswer.h"
#include "client/connection/portalinfo.h"
#include "client/core/settings.h"
#include "tests/support/httpstub.h"
#include "tests/support/testsupport.h"

#include <QNetworkProxy>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quarvo::client;
using quarvo::test::HttpStub;
using quarvo::test::waitFor;
using namespace std::chrono_literals;

// Google Test finds this overload through argument-dependent lookup and uses it to print QString
// values in failure messages. CR and LF are escaped so that differing line ends show up. The
// argument is copied first because replace() changes the string in place.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << QString(s).replace("\r", "\\r").replace("\n", "\\n").toStdString() << '"';
}

namespace {

// Cases for PortalBodyText. An empty body stays empty. Every other text ends in CR LF, and each
// lone CR or LF becomes CR LF, so "a\rb\n\nc" yields four line ends. Without a byte order mark,
// each byte becomes one character.
TEST(PortalBody, LinesEndWithCrLfAndByteOrderMarksChooseTheEncoding)
{
    const struct
    {
        QByteArray body;
        QString text;
    } cases[] = {
        {"", ""},
        {"1:abc", "1:abc\r\n"},
        {"1:abc\n", "1:abc\r\n"},
        {"1:abc\r\n", "1:abc\r\n"},
        {"a\rb\n\nc", "a\r\nb\r\n\r\nc\r\n"},
        {"1:S\xFC"
         "d\n",
         QString::fromUtf8("1:Süd\r\n")}, // 8-bit: one byte, one character
        {"\xEF\xBB\xBF"
         "1:S\xC3\xBC"
         "d",
         QString::fromUtf8("1:Süd\r\n")}, // UTF-8 with its mark
        {QByteArray("\xFF\xFE"
                    "1\0:\0x\0",
                    8),
         "1:x\r\n"}, // UTF-16 LE
        {QByteArray("\xFE\xFF\0"
                    "1\0:\0x",
                    8),
         "1:x\r\n"}, // UTF-16 BE
    };
    // The body is printed as hex on failure because several bodies hold unprintable bytes.
    for (const auto &c : cases)
        EXPECT_EQ(PortalBodyText(c.body), c.text) << c.body.toHex().constData();
}

// Cases for EvaluatePortalAnswer. The code is the number before the first colon, or -255 when
// there is no colon or the prefix is not a number. Only the final LF is dropped from the text, so
// "2:1,2:3\r\nnext\r\n" gives code 2 and "1,2:3\r\nnext\r". Without a colon, the whole line is the
// text; with a bad prefix, only the rest after the colon is. A failed request gives -255 and an
// empty text.
TEST(PortalAnswerCode, CodeTextAndRest)
{
    const struct
    {
        bool ok;
        QString answer;
        int code;
        QString text;
    } cases[] = {
        {true, "1:abc\r\n", 1, "abc\r"}, {true, "-3:\r\n", -3, "\r"},
        {true, "OK\r\n", -255, "OK\r"},  {true, "", -255, ""},
        {true, "x\r\n", -255, "x\r"},    {true, "1a:b\r\n", -255, "b\r"},
        {true, ":b\r\n", -255, "b\r"},   {true, "2:1,2:3\r\nnext\r\n", 2, "1,2:3\r\nnext\r"},
        {false, "", -255, ""},
    };
    for (const auto &c : cases) {
        const PortalAnswer a = EvaluatePortalAnswer(c.ok, c.answer);
        EXPECT_EQ(a.code, c.code) << c.answer.toStdString();
        EXPECT_EQ(a.text, c.text) << c.answer.toStdString();
    }
    // SplitPortalAnswer reports failure for "1", a number with no colon after it.
    EXPECT_FALSE(SplitPortalAnswer("1").ok);
}

// The reader of the answers, fed whole and byte by byte: framing by length, chunks or the connection's
// end; interim answers; malformed heads and framing; a connection that ends too early.
TEST(HttpAnswerReader, FramingAndFaults)
{
    using Fault = THttpAnswerReader::Fault;
    // A status line and one header line without the closing empty line; each case appends its own
    // framing headers and the blank line.
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    const struct
    {
        const char *name;
        QByteArray bytes;
        bool closed; // the connection ends after the bytes
        // The expected status is 0 when the head itself was rejected. When a fault occurs after
        // the head, the status read from it stays, but the body is empty even if part of it had
        // arrived.
        Fault fault;
        int status;
        QByteArray body;
    } cases[] = {
        {"length", ok + "Content-Length: 5\r\n\r\n1:ab\nnext", false, Fault::None, 200, "1:ab\n"},
        {"length repeated", ok + "Content-Length: 2, 2\r\n\r\n1:", false, Fault::None, 200, "1:"},
        {"lengths differ", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n1:", false, Fault::Malformed,
         0, ""},
        {"length not a number", ok + "Content-Length: 2x\r\n\r\n1:", false, Fault::Malformed, 0, ""},
        {"length cut short", ok + "Content-Length: 9\r\n\r\n1:", true, Fault::Truncated, 200, ""},
        {"until the end", "HTTP/1.0 200 OK\n\n1:a\r\n", true, Fault::None, 200, "1:a\r\n"},
        {"chunked",
         ok + "Transfer-Encoding: chunked\r\n\r\n2;x=1\r\n1:\r\nA \r\nabcdefghij\r\n0\r\nT: 1\r\n\r\n", false,
         Fault::None, 200, "1:abcdefghij"},
        {"chunked over a length",
         ok + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", false,
         Fault::None, 200, "ab"},
        {"chunk without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", false,
         Fault::Malformed, 200, ""},
        {"chunk size not hexadecimal", ok + "Transfer-Encoding: chunked\r\n\r\nz\r\n", false,
         Fault::Malformed, 200, ""},
        {"chunked cut short", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", true, Fault::Truncated, 200,
         ""},
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 1\r\n\r\nx", false,
         Fault::None, 200, "x"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, Fault::None, 204, ""},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", false, Fault::Malformed, 0, ""},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", false, Fault::Malformed, 0, ""},
        {"folded header line", ok + " folded\r\n\r\n", false, Fault::Malformed, 0, ""},
        {"protocol switch", "HTTP/1.1 101 Switching\r\n\r\n", false, Fault::Malformed, 0, ""},
        {"head cut short", ok, true, Fault::Truncated, 0, ""},
    };
    // Each case runs through two readers, one fed all bytes at once and one fed byte by byte, so
    // the outcome must not depend on how reads are split.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        THttpAnswerReader whole;
        whole.feed(c.bytes);
        THttpAnswerReader bytewise;
        for (const char b : c.bytes)
            bytewise.feed(QByteArrayView(&b, 1));
        for (THttpAnswerReader *r : {&whole, &bytewise}) {
            // closed() tells the reader that the connection ended. This ends a body framed by the
            // connection's end and turns a partial head, length or chunk into Truncated.
            if (c.closed)
                r->closed();
            // Every case, including every fault, must leave the reader finished.
            EXPECT_TRUE(r->finished());
            EXPECT_EQ(r->fault(), c.fault);
            EXPECT_EQ(r->status(), c.status);
            EXPECT_EQ(r->body(), c.body);
        }
    }
    // Header names are looked up regardless of case. Without a length or chunked coding, the
    // reader stays unfinished after the head.
    THttpAnswerReader typed;
    typed.feed(ok + "Location: /a\r\n\r\n");
    EXPECT_EQ(typed.header("content-type"), "text/plain");
    EXPECT_EQ(typed.header("LOCATION"), "/a");
    EXPECT_FALSE(typed.finished()) << "a body without a length runs until the connection ends";
}

// The fixture points a TPortalInfo at an HttpStub on the loopback address; the stub hands every
// request target to respond().
class PortalRequests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The path prefix of every request target, which is why the expected targets start with
        // "/portal/".
        settings.PortalPath = "/portal";
        // The portal path is set before the layer is made from the settings.
        portal = std::make_unique<TPortalInfo>(settings);
        portal->setServerBase(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(stub.port())));
        // A 3 s limit lets the slow and redirected cases finish while a hang still fails the test.
        portal->setTimeoutMs(3000);
    }

    // Answers by the query's user: the scripted responses below; the target of each request is recorded.
    HttpStub::Response respond(const QByteArray &target)
    {
        // The raw, still-encoded target is kept so tests can check the percent-encoding. The user
        // is decoded fully so it can be compared with the text that was passed in.
        targets << target;
        const QUrl url(QString::fromLatin1(target));
        const QString user = QUrlQuery(url).queryItemValue("user", QUrl::FullyDecoded);
        users << user;
        // "hopN": redirected N times before the answer.
        if (user.startsWith("hop") && user.mid(3).toInt() > 0)
            return {"HTTP/1.1 302 Found\r\nLocation: /portal/getinfo.php?user=hop" +
                    QByteArray::number(user.mid(3).toInt() - 1) + "\r\nContent-Length: 0\r\n\r\n"};
        // A scripted response for the user takes precedence over the redirects' end and the
        // default echo. For example, "hop2" is sent to hop1, then to hop0, and "0" fails the > 0
        // test, so hop0 ends here or in the default.
        if (const auto it = scripted.find(user); it != scripted.end())
            return *it;
        // The default echoes the user, so GetInfo("x") gives code 1 and text "x\r".
        return HttpStub::answer(200, "text/html", "1:" + user.toUtf8() + "\n");
    }

    tGlobal settings;
    QList<QByteArray> targets;
    QStringList users;
    QMap<QString, HttpStub::Response> scripted;
    // Declared after the containers respond() writes to, so the stub is destroyed before them,
    // while portal, declared last, is destroyed first.
    HttpStub stub{[this](const QByteArray &target) { return respond(target); }};
    std::unique_ptr<TPortalInfo> portal;
};

// Only text/html and text/plain bodies are read. Any other type, or none, gives -255 with an empty
// text but no exception line. The bodies of 401 and 407 are still evaluated, while 404, 500 and a
// closed connection add an exception line.
TEST_F(PortalRequests, AnswersStatusCodesAndContentTypes)
{
    const struct
    {
        const char *user;
        HttpStub::Response response;
        int code;
        QString text;
        bool exception; // "qvo Command Exception" in the trace
    } cases[] = {
        {"line-end", HttpStub::answer(200, "text/html", "1:abc\n"), 1, "abc\r", false},
        {"no-line-end", HttpStub::answer(200, "text/html", "1:abc"), 1, "abc\r", false},
        {"none-selected", HttpStub::answer(200, "text/html", "-3:\n"), -3, "\r", false},
        {"no-colon", HttpStub::answer(200, "text/plain", "OK"), -255, "OK\r", false},
        {"empty", HttpStub::answer(200, "text/html", ""), -255, "", false},
        {"charset", HttpStub::answer(200, "text/html; charset=ISO-8859-1", "1:abc\r\n"), 1, "abc\r", false},
        {"json", HttpStub::answer(200, "application/json", "1:x\n"), -255, "", false},
        {"no-type", HttpStub::answer(200, "", "1:x\n"), -255, "", false},
        {"auth-wanted", HttpStub::answer(401, "text/html", "-1:\n"), -1, "\r", false},
        {"proxy-auth-wanted", HttpStub::answer(407, "text/plain", "-2:\n"), -2, "\r", false},
        {"server-error", HttpStub::answer(500, "text/html", "1:abc\n"), -255, "", true},
        {"not-found", HttpStub::answer(404, "text/html", "1:abc\n"), -255, "", true},
        {"closed", HttpStub::Response{}, -255, "", true},
    };
    for (const auto &c : cases) {
        // Scripting by user name gives each request in the loop its own response.
        scripted.insert(c.user, c.response);
        // The trace length is taken before the request so that only the lines this request adds
        // are searched.
        const qsizetype traceBefore = portal->Memo1().size();
        const PortalAnswer a = portal->GetInfo(c.user);
        EXPECT_EQ(a.code, c.code) << c.user;
        EXPECT_EQ(a.text, c.text) << c.user;
        EXPECT_EQ(portal->Memo1().mid(traceBefore).contains("qvo Command Exception"), c.exception) << c.user;
    }
}

TEST_F(PortalRequests, FollowsFiveRedirectsButNotSix)
{
    // hop5 is redirected five times (to hop4 … hop0), and hop0 falls through to the echo.
    const PortalAnswer five = portal->GetInfo("hop5");
    EXPECT_EQ(five.code, 1);
    EXPECT_EQ(five.text, "hop0\r");
    // The list is cleared so the contains checks below see only the hop6 run.
    users.clear();
    // For hop6, the fifth redirect leads to hop1, and the sixth, to hop0, is refused.
    const PortalAnswer six = portal->GetInfo("hop6");
    EXPECT_EQ(six.code, -255);
    EXPECT_EQ(six.text, "");
    EXPECT_TRUE(users.contains("hop1")) << "five redirects followed";
    EXPECT_FALSE(users.contains("hop0")) << "the sixth redirect is not followed";
    EXPECT_EQ(portal->Memo1().last(), "qvo Command Exception");

    // A redirection's body is not waited for (here it never comes): the next address is asked at once.
    scripted.insert("endless-redirect", {"HTTP/1.1 302 Found\r\nLocation: /portal/getinfo.php?user=hop0\r\n"
                                         "Content-Length: 100000\r\n\r\n"});
    // The head announces 100000 body bytes that never come; if the layer waited for them, the
    // request would run into the time limit instead of answering.
    const PortalAnswer followed = portal->GetInfo("endless-redirect");
    EXPECT_EQ(followed.code, 1);
    EXPECT_EQ(followed.text, "hop0\r");
}

// Each user name must arrive percent-encoded so it cannot change the query's structure. For
// example, an unencoded "a&info=device" would add an info parameter. Non-ASCII text is sent as
// UTF-8, and % and + are encoded too.
TEST_F(PortalRequests, HeaderLinesAndQueryTexts)
{
    const struct
    {
        QString user;
        QByteArray sent;
    } cases[] = {
        {"tech1", "tech1"},
        {"a b", "a%20b"},
        {"a&info=device", "a%26info%3Ddevice"},
        {"a#b", "a%23b"},
        {"eng@lab.example", "eng%40lab.example"},
        {QString::fromUtf8("Jürgen Müller"), "J%C3%BCrgen%20M%C3%BCller"},
        {"100%+x", "100%25%2Bx"},
    };
    for (const auto &c : cases) {
        targets.clear();
        users.clear();
        EXPECT_EQ(portal->GetInfo(c.user).code, 1);
        EXPECT_EQ(portal->GetDeviceInfo(c.user).code, 1);
        // ASSERT stops this case before targets is indexed when the request count is wrong.
        ASSERT_EQ(targets.size(), 2);
        EXPECT_EQ(targets[0], "/portal/getinfo.php?user=" + c.sent);
        EXPECT_EQ(targets[1], "/portal/getinfo.php?user=" + c.sent + "&info=device");
        EXPECT_EQ(users, QStringList({c.user, c.user})) << "the portal reads the user name as it is";
    }
    targets.clear();
    // SetInfo sends user, version and os in that order; the expectation leaves slashes and
    // parentheses unencoded.
    portal->SetInfo("a b", "Debian GNU/Linux 12 (bookworm)", "V3.4 R0.0");
    ASSERT_EQ(targets.size(), 1);
    EXPECT_EQ(targets[0],
              "/portal/setinfo.php?user=a%20b&version=V3.4%20R0.0&os=Debian%20GNU/Linux%2012%20(bookworm)");

    // The head of the last request: request line, the fixed header lines, the host; whatever else the
    // network library adds must not contradict them.
    const QList<QByteArray> lines = stub.heads.last().split('\n');
    // Splitting on LF leaves the CR on each line; trimming removes it.
    QList<QByteArray> trimmed;
    for (const QByteArray &line : lines)
        trimmed << line.trimmed();
    EXPECT_EQ(trimmed.value(0), "GET " + targets[0] + " HTTP/1.1");
    // count() must be exactly 1, which also catches a fixed header line that was sent twice.
    for (const QByteArray &expected :
         {QByteArray("User-Agent: Mozilla/4.0 (compatible; ICS)"),
          QByteArray("Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*"),
          QByteArray("Accept-Language: en, de"), QByteArray("Connection: Keep-Alive"),
          "Host: 127.0.0.1:" + QByteArray::number(stub.port())})
        EXPECT_EQ(trimmed.count(expected), 1) << expected.constData() << "\n"
                                              << stub.heads.last().constData();
    // The request line is skipped; every other line's name, compared in lower case, must be in the
    // allowed list.
    for (const QByteArray &line : trimmed.mid(1)) {
        const QByteArray name = line.left(line.indexOf(':')).toLower();
        // accept-encoding is allowed for a header the network library may add on its own.
        EXPECT_TRUE(QList<QByteArray>(
                        {"user-agent", "accept", "accept-language", "connection", "host", "accept-encoding"})
                        .contains(name))
            << "unexpected header line " << line.constData();
    }
}

TEST_F(PortalRequests, OverlappingRequestsKeepTheirOwnAnswers)
{
    // A lambda invoked at once builds a response delayed by 400 ms.
    scripted.insert("slow", [] {
        HttpStub::Response r = HttpStub::answer(200, "text/html", "1:slow answer\n");
        r.delayMs = 400;
        return r;
    }());
    // While the slow request waits, a timer (as the main window's do) starts another request.
    PortalAnswer inner;
    // The timer fires while the outer GetInfo is still waiting, so that wait runs the event loop,
    // and the inner request starts and finishes inside it. Each request must still get its own
    // answer.
    QTimer::singleShot(50, [&] { inner = portal->GetInfo("fast"); });
    const PortalAnswer outer = portal->GetInfo("slow");
    EXPECT_EQ(outer.code, 1);
    EXPECT_EQ(outer.text, "slow answer\r");
    EXPECT_EQ(inner.code, 1);
    EXPECT_EQ(inner.text, "fast\r");
}

TEST_F(PortalRequests, TimeLimitRefusedConnectionAndNoProxy)
{
    HttpStub::Response never;
    // A response that is never sent, so only the time limit can end the request.
    never.never = true;
    scripted.insert("silent", never);
    // 300 ms keeps this case short; the failure must come from the limit and appear as an
    // exception line.
    portal->setTimeoutMs(300);
    EXPECT_EQ(portal->GetInfo("silent").code, -255);
    EXPECT_EQ(portal->Memo1().last(), "qvo Command Exception");

    // The program's proxy (which the web view uses) is not used inside the tunnel.
    const QNetworkProxy before = QNetworkProxy::applicationProxy();
    // Listening on port 0 and closing again yields a loopback port with nobody behind it. A proxy
    // there would refuse every connection, so a successful answer shows the proxy was not used.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = closed.serverPort();
    closed.close();
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", deadPort));
    portal->setTimeoutMs(3000);
    const PortalAnswer viaProxy = portal->GetInfo("direct");
    // The previous application proxy is restored before the checks so that later tests do not
    // inherit the dead proxy.
    QNetworkProxy::setApplicationProxy(before);
    EXPECT_EQ(viaProxy.code, 1);

    // Nobody listening: an error at once.
    portal->setServerBase(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(deadPort)));
    EXPECT_EQ(portal->GetInfo("any").code, -255);
}

// A server on its own thread that answers one request with a head and a body that does not end (the unit
// sent again and again) or a fixed one, as fast as the client takes it: it stops when the client has
// closed the connection, or after 1 GiB or 20 s.
class StreamingServer
{
public:
    // The listening socket is bound to loopback port 0, so the system picks a free port, which
    // getsockname() reads back. The thread starts last, after m_port is set, and takes ownership
    // of the body.
    StreamingServer(QByteArray head, std::optional<QByteArray> body, QByteArray unit)
        : m_head(std::move(head)), m_unit(std::move(unit))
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
        m_thread = std::thread([this, body = std::move(body)] { serve(body); });
    }
    // serve() checks m_stop at least every 100 ms in each of its loops, so join() returns soon
    // after the flag is set.
    ~StreamingServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    quint16 port() const { return m_port; }
    // Atomic values read from the test thread while serve() writes them.
    qint64 sent() const { return m_sent; }
    bool peerClosed() const { return m_peerClosed; }

private:
    // Serves a single connection: it waits for it, reads the request head, and sends the head. It
    // then sends either the fixed body followed by a write shutdown, or the unit again and again
    // within the bounds. Finally it waits for the client to close.
    void serve(const std::optional<QByteArray> &body)
    {
        pollfd p{m_listen, POLLIN, 0};
        // Polling in 100 ms steps instead of a blocking accept lets the destructor stop a server
        // that never got a request.
        while (!m_stop && ::poll(&p, 1, 100) == 0) {
        }
        if (m_stop)
            return;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        QByteArray request;
        char buffer[4096];
        // Only the head is read; the request is a GET with no body.
        while (!request.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, n);
        }
        const auto until = std::chrono::steady_clock::now() + 20s;
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in
        // the test process.
        bool ok = ::send(fd, m_head.constData(), size_t(m_head.size()), MSG_NOSIGNAL) == m_head.size();
        if (ok && body) {
            ok = ::send(fd, body->constData(), size_t(body->size()), MSG_NOSIGNAL) == body->size();
            ::shutdown(fd, SHUT_WR); // the end of a body without a length
        }
        // 1 << 30 is the 1 GiB bound; the 20 s bound is checked through the deadline "until".
        while (ok && !body && !m_stop && m_sent < (qint64(1) << 30) &&
               std::chrono::steady_clock::now() < until) {
            pollfd out{fd, POLLOUT, 0};
            // Waits up to 100 ms for room in the send buffer, then checks the bounds and m_stop
            // again.
            if (::poll(&out, 1, 100) <= 0)
                continue;
            // MSG_DONTWAIT makes a full buffer return EAGAIN, which only retries, instead of
            // blocking past m_stop. Any other error ends the stream.
            const ssize_t n =
                ::send(fd, m_unit.constData(), size_t(m_unit.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                ok = false;
            else if (n > 0)
                m_sent += n;
        }
        // A client that ended the request has closed its end: the next read sees it.
        pollfd in{fd, POLLIN, 0};
        // Incoming data is discarded. A recv() returning 0 (orderly close) or an error marks the
        // peer as closed.
        while (!m_stop && ::poll(&in, 1, 100) >= 0) {
            if (in.revents == 0)
                continue;
            if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                m_peerClosed = true;
                break;
            }
        }
        ::close(fd);
    }

    QByteArray m_head;
    QByteArray m_unit;
    int m_listen = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
    std::atomic<bool> m_peerClosed{false};
};

TEST_F(PortalRequests, AnswerOverTheLimitEndsTheRequestAndItsConnection)
{
    // atLimit below is 2 + (limit − 3) + 1 = limit bytes, the largest body that must pass, while
    // sized(limit + 1) must fail.
    constexpr qint64 limit = TPortalInfo::AnswerLimit;
    const QByteArray plain = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    const QByteArray chunked = plain + "Transfer-Encoding: chunked\r\n\r\n";
    const auto sized = [&](qint64 length) {
        return plain + "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
    };
    const QByteArray atLimit = "1:" + QByteArray(limit - 3, 'x') + "\n";
    // The same body in chunks of 1000 bytes (the last one shorter).
    QByteArray atLimitChunked;
    // Each chunk size is written in hex, for example 1000 as "3e8"; the last part holds what
    // remains.
    for (qsizetype at = 0; at < atLimit.size(); at += 1000) {
        const QByteArray part = atLimit.mid(at, 1000);
        atLimitChunked += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
    }
    atLimitChunked += "0\r\n\r\n";
    const QByteArray sevens(64 * 1024, '7');
    const QByteArray bodyLimit = "larger than " + QByteArray::number(limit) + " bytes";
    const QByteArray headLimit = "larger than 65536 bytes";
    const QByteArray lineLimit = "longer than 8192 bytes";
    // Lines of "X-A: b\r\n" are 8 bytes, so 200 of them are only 1600 bytes and hit this count
    // limit long before the 65536-byte head limit. By contrast, 8000-byte lines stay under the
    // line limit but pass 65536 bytes after nine lines, long before 200.
    const QByteArray fieldLimit = "more than 200 header lines";
    const struct
    {
        const char *name;
        QByteArray head;
        std::optional<QByteArray> body; // none: the unit sent without end
        QByteArray unit;
        bool ok;
        QByteArray named; // the limit the trace line names
    } cases[] = {
        {"endless body, no length", plain + "\r\n", std::nullopt, sevens, false, bodyLimit},
        {"huge length", sized(qint64(1) << 40), std::nullopt, sevens, false, bodyLimit},
        {"length one over the limit", sized(limit + 1), std::nullopt, sevens, false, bodyLimit},
        {"endless chunked body", chunked, std::nullopt, "10000\r\n" + sevens + "\r\n", false, bodyLimit},
        {"one huge chunk", chunked + "fffffffffff\r\n", std::nullopt, sevens, false, bodyLimit},
        {"endless chunk-size line", chunked, std::nullopt, QByteArray(64 * 1024, '0'), false, lineLimit},
        {"endless chunk extension", chunked + "1;", std::nullopt, QByteArray(64 * 1024, 'e'), false,
         lineLimit},
        {"endless status line", "HTTP/1.1 200 ", std::nullopt, QByteArray(64 * 1024, 'O'), false, lineLimit},
        {"endless header line", plain + "X-Long: ", std::nullopt, QByteArray(64 * 1024, 'a'), false,
         lineLimit},
        {"endless header lines", plain, std::nullopt, QByteArray("X-A: b\r\n").repeated(8192), false,
         fieldLimit},
        {"endless trailer lines", chunked + "0\r\n", std::nullopt, QByteArray("X-T: b\r\n").repeated(8192),
         false, fieldLimit},
        {"a few long header lines", plain, std::nullopt, "X-A: " + QByteArray(8000, 'a') + "\r\n", false,
         headLimit},
        {"authentication wanted, endless body",
         "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n\r\n", std::nullopt, sevens, false,
         bodyLimit},
        {"body at the limit", sized(limit), atLimit, {}, true, {}},
        {"body at the limit, no length", plain + "Connection: close\r\n\r\n", atLimit, {}, true, {}},
        {"body at the limit, chunked", chunked, atLimitChunked, {}, true, {}},
    };
    // 15 s is far longer than these cases need, so each failure must come from a size limit, which
    // the trace line names.
    portal->setTimeoutMs(15000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StreamingServer server(c.head, c.body, c.unit);
        portal->setServerBase(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.port())));
        const qsizetype traceBefore = portal->Memo1().size();
        QString answer;
        // PortalRequest returns success and fills answer; a failed request must leave it empty.
        EXPECT_EQ(portal->PortalRequest(GetInfoQuery("tech1"), answer), c.ok);
        const QStringList trace = portal->Memo1().mid(traceBefore);
        if (c.ok) {
            EXPECT_EQ(answer.size(), limit + 1); // the final LF became CR LF
            EXPECT_TRUE(trace.isEmpty()) << trace.join('\n').toStdString();
            continue;
        }
        EXPECT_TRUE(answer.isEmpty());
        // Exactly one trace line per failed request: the exception line naming the limit.
        ASSERT_EQ(trace.size(), 1);
        EXPECT_TRUE(trace[0].startsWith("qvo Command Exception: ")) << trace[0].toStdString();
        EXPECT_TRUE(trace[0].contains(QString::fromLatin1(c.named))) << trace[0].toStdString();
        // The connection is closed at once: the server stops long before its own bounds.
        EXPECT_TRUE(waitFor([&] { return server.peerClosed(); }, 5s));
        // 64 MiB is far below the server's 1 GiB bound, so the client stopped reading soon after
        // the limit instead of draining the stream.
        EXPECT_LT(server.sent(), 64 * 1024 * 1024);
    }
    // A failed request leaves the layer as it was: the next one is answered.
    portal->setServerBase(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(stub.port())));
    // The echo stub answers again after all the limit failures.
    EXPECT_EQ(portal->GetInfo("after").code, 1);
}

TEST_F(PortalRequests, DiagnosticQueries)
{
    // GetCommand takes a whole query text and encodes the space. Its trace line carries the full
    // answer text, CR LF included.
    portal->GetCommand("user=x y");
    EXPECT_EQ(portal->Memo1().last(), "qvo GetCommand OK: 1:x y\r\n");
    EXPECT_EQ(targets.last(), "/portal/getinfo.php?user=x%20y");
    // In SetCommand's query text, the & stays a separator between two parameters.
    portal->SetCommand("user=z&version=1");
    EXPECT_EQ(portal->Memo1().last(), "qvo SetCommand OK: 1:z\r\n");
    EXPECT_EQ(targets.last(), "/portal/setinfo.php?user=z&version=1");
    scripted.insert("bad", HttpStub::answer(500, "text/html", ""));
    // A 500 answer gives the NOT OK line with an empty text after it.
    portal->GetCommand("user=bad");
    EXPECT_EQ(portal->Memo1().last(), "qvo GetCommand NOT OK: ");
}

} // namespace
