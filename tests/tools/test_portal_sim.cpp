// The portal stand-in of the lab on the loopback address: scripted answers, directives, request log.
#include "tests/support/labsupport.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace std::chrono_literals;
using namespace quarvo::test;

namespace {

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
)";

class PortalSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(writeFile(answers(), kAnswers));
        m_sim.setProcessChannelMode(QProcess::MergedChannels);
        m_sim.start(python, {sourceDir() + QStringLiteral("/tools/portal_sim.py"), QStringLiteral("--bind"),
                             QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0"),
                             QStringLiteral("--answers"), answers(), QStringLiteral("--log"), log()});
        QByteArray out;
        const QRegularExpression portLine(QStringLiteral("listening on 127.0.0.1 port (\\d+)"));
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
    struct Case
    {
        const char *path;
        int status;
        const char *type;
        QByteArray body;
    };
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
        if (!c.body.isNull()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    const QByteArray requests = readFile(log());
    EXPECT_TRUE(requests.contains("127.0.0.1 GET /portal/setinfo.php?user=u1&version=V3.4%20R0.0&os=Linux"));
    EXPECT_EQ(requests.count('\n'), qsizetype(std::size(cases)));
}

TEST_F(PortalSim, CloseAndSilentGiveNoAnswer)
{
    const HttpResult closed = get(QStringLiteral("/portal/getinfo.php?user=u2"));
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.error, QStringLiteral("connection closed without a response"));
    const HttpResult silent = get(QStringLiteral("/portal/getinfo.php?user=u2&info=device"), 1500ms);
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(silent.error, QStringLiteral("time-out"));
    // A silent request does not hold up the others.
    EXPECT_EQ(get(QStringLiteral("/portal/getinfo.php?user=u1")).body, "1:abc\n");
}

TEST_F(PortalSim, RereadsTheAnswersForEveryRequest)
{
    EXPECT_EQ(get(QStringLiteral("/portal/getinfo.php?user=u1")).body, "1:abc\n");
    QByteArray changed = kAnswers;
    changed.replace("getinfo = 1:abc", "getinfo = -3:");
    ASSERT_TRUE(writeFile(answers(), changed));
    EXPECT_EQ(get(QStringLiteral("/portal/getinfo.php?user=u1")).body, "-3:\n");
}

} // namespace
