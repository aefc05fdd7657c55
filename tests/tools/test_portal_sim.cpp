// The portal stand-in of the lab on the loopback address: scripted answers, directives, request log.
#include "tests/support/labsupport.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>

using namespace std::chrono_literals;
using namespace quarvo::test;

namespace {

// Answers per user section, with [DEFAULT] for unknown users; getinfo_device is chosen by
// info=device in the query. A plain value is sent with a newline added ("1:abc" gives "1:abc\n").
// Values with "!" are directives: status, type, close, silent, raw (no newline added), redirect;
// an unknown one gives 500. For [pu@x], getinfo_idle is the answer while no machine is connected,
// and sms is the code of the login's second step.
const QByteArray kAnswers = R"(# test answers
[DEFAULT]
getinfo = -2:
getinfo_device = -2:
setinfo = -2:

[u1]
getinfo = 1:abc
getinfo_device = !status 500 oops
setinfo = !type application/json 1:x

[u2]
getinfo = !close
getinfo_device = !silent
setinfo = !raw OK

[u3]
getinfo = !status 401 -1:
getinfo_device = !redirect /portal/getinfo.php?user=u1

[bad]
getinfo = !bogus

[pu@x]
getinfo = 1:route
getinfo_idle = -3:
sms = 4711
)";

// Lines of user:password; the password "pw 1" holds a blank, which the tests send as pw%201 in a
// query and pw+1 in a form.
const QByteArray kAccounts = "# test accounts\npu@x:pw 1\nother@x:pw2\n";

// One request on its own connection (HTTP/1.0, so the server closes after its answer).
struct Reply
{
    // Stays 0 when the connection failed or no status line came.
    int status = 0;
    QByteArray head, body;
    QByteArray header(const QByteArray &name) const
    {
        // Case-insensitive match on the name with its colon; the first such line wins, and
        // trimming removes the CR left by splitting on LF, so "Location: /x\r" gives "/x".
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith(name.toLower() + ":"))
                return line.mid(name.size() + 1).trimmed();
        }
        // Empty when the header is absent.
        return {};
    }
};

Reply request(quint16 port, const QByteArray &method, const QByteArray &path, const QByteArray &body = {},
              const QByteArray &cookie = {})
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(3000))
        return {};
    // Raw HTTP/1.0, so the server closes after its answer and end of data marks the end of the
    // reply.
    QByteArray out = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!cookie.isEmpty())
        out += "Cookie: " + cookie + "\r\n";
    // The form type and length let the simulator read a POST body.
    if (method == "POST")
        out += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n";
    s.write(out + "\r\n" + body);
    QByteArray all;
    // Reads until the peer closes or 3 s pass without data; the last readAll picks up bytes that
    // came after the final wait.
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(3000))
        all += s.readAll();
    all += s.readAll();
    Reply r;
    // Without a blank line the whole reply is the head and the body stays empty.
    const qsizetype split = all.indexOf("\r\n\r\n");
    r.head = all.left(split);
    r.body = split < 0 ? QByteArray() : all.mid(split + 4);
    // Status from "HTTP/1.0 200 OK": characters 9 to 11 give "200"; any other start gives 0.
    r.status = r.head.mid(9, 3).toInt();
    return r;
}

class PortalSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipped, not failed, where python3 is missing.
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(writeFile(answers(), kAnswers));
        ASSERT_TRUE(writeFile(accounts(), kAccounts));
        // Merged channels find the port line whichever stream it is written to.
        m_sim.setProcessChannelMode(QProcess::MergedChannels);
        // Port 0 leaves the choice of a free port to the system; the simulator reports the port it
        // got.
        m_sim.start(python, {sourceDir() + QStringLiteral("/tools/portal_sim.py"), QStringLiteral("--bind"),
                             QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0"),
                             QStringLiteral("--answers"), answers(), QStringLiteral("--log"), log(),
                             QStringLiteral("--accounts"), accounts(), QStringLiteral("--calls"), calls()});
        QByteArray out;
        const QRegularExpression portLine(QStringLiteral("listening on 127.0.0.1 port (\\d+)"));
        // Output is gathered across polls since the port line may arrive in pieces; the wait also
        // ends when the process stops, so a start failure is reported at once with its output.
        ASSERT_TRUE(waitFor(
            [&] {
                out += m_sim.readAll();
                const auto m = portLine.match(QString::fromUtf8(out));
                m_port = m.hasMatch() ? m.captured(1).toUShort() : 0;
                return m_port != 0 || m_sim.state() == QProcess::NotRunning;
            },
            10s));
        ASSERT_NE(m_port, 0) << out.constData();
    }
    void TearDown() override
    {
        // SIGTERM first, then a kill, so no simulator outlives its test.
        if (m_sim.state() != QProcess::NotRunning) {
            m_sim.terminate();
            EXPECT_TRUE(waitFor([this] { return m_sim.state() == QProcess::NotRunning; }, 5s))
                << "no end on SIGTERM";
            if (m_sim.state() != QProcess::NotRunning) {
                m_sim.kill();
                m_sim.waitForFinished(3000);
            }
        }
    }

    QString answers() const { return m_dir.path() + QStringLiteral("/answers.ini"); }
    QString log() const { return m_dir.path() + QStringLiteral("/requests.log"); }
    QString accounts() const { return m_dir.path() + QStringLiteral("/accounts.txt"); }
    QString calls() const { return m_dir.path() + QStringLiteral("/calls.log"); }
    // ask keeps the raw head for header checks; get goes through httpGet, which reports ok, error,
    // status, content type and body.
    Reply ask(const QByteArray &method, const QByteArray &path, const QByteArray &body = {},
              const QByteArray &cookie = {})
    {
        return request(m_port, method, path, body, cookie);
    }
    HttpResult get(const QString &path, std::chrono::milliseconds deadline = 5s)
    {
        return httpGet(QStringLiteral("127.0.0.1"), m_port, path, deadline);
    }

    QTemporaryDir m_dir;
    QProcess m_sim;
    quint16 m_port = 0;
};

TEST_F(PortalSim, AnswersAsScriptedPerAccountAndRequest)
{
    // A null body means the body is not compared.
    struct Case
    {
        const char *path;
        int status;
        const char *type;
        QByteArray body;
    };
    // Example: u1 with info=device takes getinfo_device "!status 500 oops", giving status 500 and
    // body "oops\n".
    const Case cases[] = {
        {"/portal/getinfo.php?user=u1", 200, "text/html", "1:abc\n"},
        {"/portal/getinfo.php?user=u1&info=device", 500, "text/html", "oops\n"},
        {"/portal/setinfo.php?user=u1&version=V3.4%20R0.0&os=Linux", 200, "application/json", "1:x\n"},
        {"/portal/setinfo.php?user=u2&version=V&os=x", 200, "text/html", "OK"},
        {"/portal/getinfo.php?user=u3", 401, "text/html", "-1:\n"},
        {"/portal/getinfo.php?user=u3&info=device", 302, "text/html", ""},
        {"/portal/getinfo.php?user=nobody", 200, "text/html", "-2:\n"}, // [DEFAULT] answers unknown users
        {"/portal/getinfo.php?user=bad", 500, "text/plain", {}},        // unusable script: 500, body says why
        {"/portal/nothing.php", 404, "text/plain", "not found\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const HttpResult r = get(QString::fromLatin1(c.path));
        ASSERT_TRUE(r.ok) << qPrintable(r.error);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.contentType, QLatin1String(c.type));
        // Only the bad case leaves the body null, since its wording is the simulator's own.
        if (!c.body.isNull()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    const QString requests = QString::fromUtf8(readFile(log()));
    EXPECT_TRUE(requests.contains("127.0.0.1 GET /portal/setinfo.php?user=u1&version=V3.4%20R0.0&os=Linux"));
    // Cases one to eight hit info pages, so eight RECEIVED lines; nothing.php adds none.
    EXPECT_EQ(requests.split('\n', Qt::SkipEmptyParts).filter(" RECEIVED ").size(), 8) << "one per info page";
    // Apart from the RECEIVED lines, each of the nine cases leaves one request line.
    EXPECT_EQ(requests.count('\n') - 8, qsizetype(std::size(cases)));
    // What the info pages received, decoded as the portal reads a query ("+" is a blank there).
    EXPECT_TRUE(requests.contains(
        "127.0.0.1 RECEIVED setinfo {\"os\": \"Linux\", \"user\": \"u1\", \"version\": \"V3.4 R0.0\"}\n"))
        << requests.toStdString();
    get(QStringLiteral("/portal/getinfo.php?user=J%C3%BCrgen%20M%2BS%26Co+1%40x&info=device"));
    // Query decoding: %2B and %26 stay a literal + and &, a bare + becomes a blank, %20 a blank
    // and %40 an @.
    EXPECT_TRUE(QString::fromUtf8(readFile(log()))
                    .contains(QString::fromUtf8("127.0.0.1 RECEIVED getinfo {\"info\": \"device\", \"user\": "
                                                "\"J\u00fcrgen M+S&Co 1@x\"}\n")))
        << readFile(log()).constData();
}

TEST_F(PortalSim, CloseAndSilentGiveNoAnswer)
{
    // The close directive drops the connection before any answer.
    const HttpResult closed = get(QStringLiteral("/portal/getinfo.php?user=u2"));
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.error, QStringLiteral("connection closed without a response"));
    // A short deadline keeps the silent case from slowing the test.
    const HttpResult silent = get(QStringLiteral("/portal/getinfo.php?user=u2&info=device"), 1500ms);
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(silent.error, QStringLiteral("time-out"));
    // A silent request does not hold up the others.
    EXPECT_EQ(get(QStringLiteral("/portal/getinfo.php?user=u1")).body, "1:abc\n");
}

TEST_F(PortalSim, RereadsTheAnswersForEveryRequest)
{
    EXPECT_EQ(get(QStringLiteral("/portal/getinfo.php?user=u1")).body, "1:abc\n");
    // "getinfo = 1:abc" occurs only in [u1], so only that answer changes.
    QByteArray changed = kAnswers;
    changed.replace("getinfo = 1:abc", "getinfo = -3:");
    ASSERT_TRUE(writeFile(answers(), changed));
    EXPECT_EQ(get(QStringLiteral("/portal/getinfo.php?user=u1")).body, "-3:\n");
}

// The in-tunnel login: the autologin address leads to the device list with a session; a wrong password
// and a missing session get no device list.
TEST_F(PortalSim, AutologinLeadsToTheDeviceList)
{
    // A wrong password still gets 200, with failure text and no session cookie.
    const Reply bad =
        ask("GET", "/portal/index.php?option=com_kelvaj&view=autologin&user=pu%40x&password=wrong");
    EXPECT_EQ(bad.status, 200);
    EXPECT_TRUE(bad.body.contains("Login failed."));
    EXPECT_TRUE(bad.header("Set-Cookie").isEmpty());

    // pw%201 decodes to the account password "pw 1".
    const Reply good =
        ask("GET", "/portal/index.php?option=com_kelvaj&view=autologin&user=pu%40x&password=pw%201");
    EXPECT_EQ(good.status, 302);
    EXPECT_EQ(good.header("Location"), "/portal/index.php?option=com_kelvaj&view=devices");
    // Only the name=value part before the attributes is sent back.
    const QByteArray cookie = good.header("Set-Cookie").split(';').first();
    ASSERT_TRUE(cookie.startsWith("qlabsession="));
    // The request log keeps the password of the address out.
    EXPECT_TRUE(readFile(log()).contains("view=autologin&user=pu%40x&password=***\n"))
        << readFile(log()).constData();
    EXPECT_FALSE(readFile(log()).contains("pw%201"));

    const Reply list = ask("GET", "/portal/index.php?option=com_kelvaj&view=devices", {}, cookie);
    EXPECT_TRUE(list.body.contains("Logged in as <b>pu@x</b>")) << list.body.constData();
    EXPECT_TRUE(list.body.contains("function SetEnvironment(key, value)"));
    EXPECT_FALSE(list.body.contains("CMD:QRV_")); // plain HTTP: no tunnel request on the console
    // Without the cookie the same page asks for a login.
    const Reply stranger = ask("GET", "/portal/index.php?option=com_kelvaj&view=devices");
    EXPECT_TRUE(stranger.body.contains("Please log in first.")) << stranger.body.constData();

    // The configuration download is an attachment named after the unit.
    const Reply unit = ask(
        "GET", "/portal/index.php?option=com_kelvaj&action=tounit&serial=S1&unitname=U1&devicetype=T&id=1");
    // The file name comes from unitname: U1 gives U1.vkf.
    EXPECT_EQ(unit.header("Content-Disposition"), "attachment; filename=\"U1.vkf\"");
    EXPECT_TRUE(unit.body.contains("serial=S1\n"));
}

// The server's own login with the SMS step; a machine connected through the page switches the account's
// getinfo answer, the logout switches it back; the page functions' calls are recorded.
TEST_F(PortalSim, LoginWithSmsConnectsAMachineUntilLogout)
{
    EXPECT_TRUE(ask("POST", "/portal/index.php", "task=login&username=pu%40x&passwd=nope&w2gDevice=v")
                    .body.contains("Wrong user name or password."));
    // pw+1 in a form body decodes to "pw 1"; a right password gets the SMS code form and a session
    // cookie instead of a login.
    const Reply step1 =
        ask("POST", "/portal/index.php", "task=login&username=pu%40x&passwd=pw+1&w2gDevice=v");
    ASSERT_TRUE(step1.body.contains("name=\"smscode\"")) << step1.body.constData();
    const QByteArray cookie = step1.header("Set-Cookie").split(';').first();
    // A wrong code is refused on the same session.
    EXPECT_TRUE(ask("POST", "/portal/index.php", "task=login&smscode=1111&w2gDevice=v", cookie)
                    .body.contains("Wrong code."));
    // 4711 is the sms value of [pu@x]; the right code ends in a 303 to the device list.
    const Reply step2 = ask("POST", "/portal/index.php", "task=login&smscode=4711&w2gDevice=v", cookie);
    EXPECT_EQ(step2.status, 303);
    EXPECT_EQ(step2.header("Location"), "/portal/index.php?option=com_kelvaj&view=devices");
    EXPECT_TRUE(ask("GET", "/portal/index.php?option=com_kelvaj&view=devices", {}, cookie)
                    .body.contains("Logged in as <b>pu@x</b>"));

    // With no machine connected the idle answer "-3:" applies.
    EXPECT_EQ(get(QStringLiteral("/portal/getinfo.php?user=pu@x")).body, "-3:\n");
    // A connect on a session makes the page hold the console request line, and getinfo turns to
    // the [pu@x] getinfo answer "1:route".
    const Reply connected =
        ask("POST", "/portal/index.php?option=com_kelvaj&view=devices", "task=connect&machine=1", cookie);
    EXPECT_TRUE(connected.body.contains("console.log('CMD:QRV_UPDATE');")) << connected.body.constData();
    EXPECT_EQ(get(QStringLiteral("/portal/getinfo.php?user=pu@x")).body, "1:route\n");
    // A connect without a session changes nothing.
    ask("POST", "/portal/index.php?option=com_kelvaj&view=devices", "task=disconnect&machine=1");
    EXPECT_EQ(get(QStringLiteral("/portal/getinfo.php?user=pu@x")).body, "1:route\n");
    // Logout answers with the login form and sets getinfo back to the idle answer.
    EXPECT_TRUE(ask("POST", "/portal/index.php?option=com_user&task=logout", "task=logout", cookie)
                    .body.contains("name=\"passwd\""));
    EXPECT_EQ(get(QStringLiteral("/portal/getinfo.php?user=pu@x")).body, "-3:\n");

    // A page function call gets 204 and a line in the calls log with address, function name and
    // arguments.
    EXPECT_EQ(ask("GET", "/portal/pagecall.php?fn=SetEnvironment&a=vpn_state&b=3").status, 204);
    EXPECT_TRUE(readFile(calls()).endsWith(" 127.0.0.1 SetEnvironment vpn_state 3\n"))
        << readFile(calls()).constData();
}

} // namespace
