/*
 * Runs and drives the namespace lab from tests. LabInstance passes its run folder and namespace
 * names to lab.sh through the environment, and NetnsScope switches the calling thread's network
 * namespace. httpGet, tcpConnects, proxyConnectStatus and LineClient talk to services inside the
 * lab, and LabService starts the built Quarvoserv and waits for its command port. LabTest ties
 * these together: SetUpLab brings one lab up per suite or records why not, SetUp fails or skips on
 * that reason and then enters the client namespace, and TearDownTestSuite takes the lab down.
 */
#include "tests/support/labsupport.h"

#include <QFileInfo>

#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace quarvo::test {

const char *LabInstance::serverAddress = "198.18.0.1";
const char *LabInstance::portalAddress = "10.0.1.1";
const char *LabInstance::proxyUser = "labproxy";
const char *LabInstance::proxyPassword = "Lab-Proxy-1";

QString sourceDir()
{
    // A set, non-empty environment variable wins; otherwise the path compiled into the build is
    // used. binDir follows the same rule.
    const QString dir = qEnvironmentVariable("QUARVO_SOURCE_DIR");
    return dir.isEmpty() ? QStringLiteral(QUARVO_SOURCE_DIR_FALLBACK) : dir;
}

QString binDir()
{
    const QString dir = qEnvironmentVariable("QUARVO_BIN_DIR");
    return dir.isEmpty() ? QStringLiteral(QUARVO_BIN_DIR_FALLBACK) : dir;
}

QString LabInstance::script()
{
    return sourceDir() + QStringLiteral("/lab/lab.sh");
}

bool LabInstance::available(QString *why)
{
    // The namespace check comes first, so its reason is the one reported when several things are
    // missing.
    if (!canUseNetns(why))
        return false;
    for (const char *tool : {"openvpn", "tinyproxy", "openssl", "python3", "ss"}) {
        // A tool counts as found on PATH or, failing that, in /usr/sbin or /sbin. The first
        // missing tool ends the check with its name in the reason.
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty() &&
            QStandardPaths::findExecutable(QString::fromLatin1(tool),
                                           {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                .isEmpty()) {
            if (why)
                *why = QStringLiteral("the lab needs '%1', which is not installed").arg(QLatin1String(tool));
            return false;
        }
    }
    if (!QFile::exists(QStringLiteral("/dev/net/tun"))) {
        if (why)
            *why = QStringLiteral("the lab needs /dev/net/tun");
        return false;
    }
    return true;
}

LabInstance::LabInstance(const QString &tag)
{
    // The pid follows the tag directly, e.g. tag "ab" and pid 4242 give qlab-ab4242, so two runs
    // of one program get different names.
    const QString base = QStringLiteral("qlab-%1%2").arg(tag).arg(QCoreApplication::applicationPid());
    m_serverNs = base + QStringLiteral("-server");
    m_clientNs = base + QStringLiteral("-client");
    m_machineNs = base + QStringLiteral("-machine");
}

LabInstance::~LabInstance()
{
    // Only an instance whose up() was attempted is taken down. down() clears m_up, so this runs at
    // most once.
    if (m_up)
        down();
}

bool LabInstance::runScript(const QStringList &args)
{
    QProcess p;
    // The script learns everything about this instance from the environment: the run folder, the
    // three namespace names and the path of the built service.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QLAB_RUN"), m_run.path());
    env.insert(QStringLiteral("QLAB_SERVER_NS"), m_serverNs);
    env.insert(QStringLiteral("QLAB_CLIENT_NS"), m_clientNs);
    env.insert(QStringLiteral("QLAB_MACHINE_NS"), m_machineNs);
    env.insert(QStringLiteral("QLAB_SERVICE_EXE"), binDir() + QStringLiteral("/Quarvoserv"));
    p.setProcessEnvironment(env);
    // Merged channels make error() hold stdout and stderr together, in the order they arrived.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("bash"), QStringList{script()} + args);
    // A script that runs longer than two minutes is killed, and error() then names the subcommand
    // instead of holding its output.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(5000);
        m_error = QStringLiteral("lab.sh %1 did not finish").arg(args.join(QLatin1Char(' ')));
        return false;
    }
    // error() is overwritten with the output whether or not the script succeeded. Success needs a
    // normal exit with code 0.
    m_error = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool LabInstance::up()
{
    // Creating the QTemporaryDir can fail; up then stops before the script runs and leaves m_up
    // false.
    if (!m_run.isValid()) {
        m_error = QStringLiteral("no temporary folder for the lab");
        return false;
    }
    m_up = true; // also a failed up may have left something for down to remove
    return runScript({QStringLiteral("up")});
}

bool LabInstance::down()
{
    // Cleared before the script runs, so the destructor does not call down again even when this
    // call fails.
    m_up = false;
    return runScript({QStringLiteral("down")});
}

bool LabInstance::stopServer(int port)
{
    return runScript({QStringLiteral("stop-server"), QString::number(port)});
}

bool LabInstance::startServer(int port)
{
    return runScript({QStringLiteral("start-server"), QString::number(port)});
}

NetnsScope::NetnsScope(const QString &ns)
{
    // The thread's current namespace is opened first so the destructor can return to it.
    // /proc/thread-self is used because setns moves only the calling thread.
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const QByteArray path = QFile::encodeName(QStringLiteral("/run/netns/") + ns);
    // The named namespace is opened through its file under /run/netns.
    const int target = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (m_home < 0 || target < 0) {
        m_error = QStringLiteral("cannot open namespace %1").arg(ns);
    } else if (::setns(target, CLONE_NEWNET) != 0) {
        m_error = QStringLiteral("setns into %1 failed").arg(ns);
    } else {
        m_entered = true;
    }
    // The target descriptor is needed only for setns, while m_home stays open until the
    // destructor.
    if (target >= 0)
        ::close(target);
}

NetnsScope::~NetnsScope()
{
    // Failing to return would leave this thread, and every later test on it, in the lab's
    // namespace, so the program stops instead.
    if (m_entered && ::setns(m_home, CLONE_NEWNET) != 0)
        qFatal("cannot return to the original network namespace");
    if (m_home >= 0)
        ::close(m_home);
}

HttpResult httpGet(const QString &host, quint16 port, const QString &path, std::chrono::milliseconds deadline)
{
    HttpResult r;
    QTcpSocket s;
    // One deadline covers both the connection and the response, and each wait gets only the time
    // that remains.
    QDeadlineTimer until(deadline);
    bool done = false;
    // done turns true on a close or on any socket error, and either one ends both waits early.
    QObject::connect(&s, &QTcpSocket::disconnected, [&done] { done = true; });
    QObject::connect(&s, &QTcpSocket::errorOccurred, [&done](QAbstractSocket::SocketError) { done = true; });
    s.connectToHost(host, port);
    // Gives up when the wait ran out, or when it ended by an error before the connection was made.
    if (!waitFor([&] { return s.state() == QAbstractSocket::ConnectedState || done; },
                 std::chrono::milliseconds(until.remainingTime())) ||
        s.state() != QAbstractSocket::ConnectedState) {
        r.error = QStringLiteral("no connection: ") + s.errorString();
        return r;
    }
    // An HTTP/1.0 request without keep-alive, so the server closes after answering and that close
    // marks the response as complete.
    s.write("GET " + path.toUtf8() + " HTTP/1.0\r\nHost: " + host.toUtf8() + "\r\n\r\n");
    QByteArray data;
    // Collects data from here on, and the readAll after the wait picks up whatever was still
    // unread.
    QObject::connect(&s, &QTcpSocket::readyRead, [&] { data += s.readAll(); });
    waitFor([&] { return done; }, std::chrono::milliseconds(until.remainingTime()));
    data += s.readAll();
    const qsizetype headerEnd = data.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        // Without a header end, done tells the two causes apart: the peer closed early, or the
        // deadline passed.
        r.error = done ? QStringLiteral("connection closed without a response") : QStringLiteral("time-out");
        return r;
    }
    const QList<QByteArray> headers = data.left(headerEnd).split('\n');
    // The status is the second word of the first line, e.g. "HTTP/1.0 200 OK" gives 200. A
    // malformed line gives 0.
    const QList<QByteArray> statusLine = headers.value(0).trimmed().split(' ');
    r.status = statusLine.value(1).toInt();
    for (const QByteArray &h : headers) {
        // Header names match case-insensitively, and 13 is the length of "content-type:". The last
        // such header wins.
        if (h.toLower().startsWith("content-type:"))
            r.contentType = QString::fromLatin1(h.mid(13).trimmed());
    }
    r.body = data.mid(headerEnd + 4);
    // Complete only when the peer closed and a status was parsed. A time-out after the headers
    // keeps the status and body but leaves ok false.
    r.ok = done && r.status > 0;
    if (!r.ok)
        r.error = QStringLiteral("incomplete response");
    return r;
}

bool tcpConnects(const QString &host, quint16 port, std::chrono::milliseconds deadline)
{
    QTcpSocket s;
    bool failed = false;
    QObject::connect(&s, &QTcpSocket::errorOccurred,
                     [&failed](QAbstractSocket::SocketError) { failed = true; });
    s.connectToHost(host, port);
    // Returns at the connection, at an error or at the deadline. The socket goes out of scope on
    // return, which closes the connection.
    waitFor([&] { return s.state() == QAbstractSocket::ConnectedState || failed; }, deadline);
    return s.state() == QAbstractSocket::ConnectedState;
}

int proxyConnectStatus(quint16 proxyPort, const QString &target, const QString &user, const QString &password)
{
    LineClient c;
    // Also 0 when the proxy cannot be reached within 3 s.
    if (!c.connectTo(QStringLiteral("127.0.0.1"), proxyPort, std::chrono::seconds(3)))
        return 0;
    // send() appends one more CR LF, which forms the blank line that ends the header block. Basic
    // credentials are user:password in base64.
    QByteArray request = "CONNECT " + target.toUtf8() + " HTTP/1.0\r\n";
    if (!user.isEmpty())
        request +=
            "Proxy-Authorization: Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64() + "\r\n";
    c.send(request);
    const QString status = c.waitForLine(QStringLiteral("HTTP/1."), std::chrono::seconds(5));
    // Takes the second word of the first untaken line containing "HTTP/1.", e.g. "HTTP/1.0 407
    // Proxy Authentication Required" gives 407. An empty result after 5 s gives 0.
    return status.section(QLatin1Char(' '), 1, 1).toInt();
}

bool LineClient::connectTo(const QString &host, quint16 port, std::chrono::milliseconds deadline)
{
    // The old socket and any partial line are dropped. m_lines and m_taken are kept, so lines from
    // an earlier connection can still be waited for.
    close();
    m_socket = std::make_unique<QTcpSocket>();
    // readyRead stays connected for the socket's whole life, so lines keep arriving in m_lines
    // during any later wait.
    QObject::connect(m_socket.get(), &QTcpSocket::readyRead, [this] { readAvailable(); });
    bool failed = false;
    QObject::connect(m_socket.get(), &QTcpSocket::errorOccurred,
                     [&failed](QAbstractSocket::SocketError) { failed = true; });
    m_socket->connectToHost(host, port);
    waitFor([&] { return m_socket->state() == QAbstractSocket::ConnectedState || failed; }, deadline);
    // The error handler holds the local failed by reference, so it is disconnected before this
    // function returns.
    QObject::disconnect(m_socket.get(), &QTcpSocket::errorOccurred, nullptr, nullptr);
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void LineClient::send(const QByteArray &line)
{
    if (m_socket)
        m_socket->write(line + "\r\n");
}

QString LineClient::waitForLine(const QString &contains, std::chrono::milliseconds deadline)
{
    QString found;
    waitFor(
        [&] {
            // Scans from the start on every check, so the earliest untaken match wins. m_taken
            // runs parallel to m_lines, one flag per line.
            for (qsizetype i = 0; i < m_lines.size(); ++i) {
                if (!m_taken[i] && m_lines[i].contains(contains)) {
                    found = m_lines[i];
                    m_taken[i] = true;
                    return true;
                }
            }
            return false;
        },
        deadline);
    return found;
}

bool LineClient::connected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void LineClient::close()
{
    if (m_socket) {
        m_socket->abort();
        m_socket.reset();
    }
    m_partial.clear();
}

void LineClient::readAvailable()
{
    // A line ends at LF and any CR before it is dropped, so both CR LF and bare LF work. A
    // trailing piece without LF waits in m_partial.
    m_partial += m_socket->readAll();
    qsizetype nl;
    while ((nl = m_partial.indexOf('\n')) >= 0) {
        QByteArray line = m_partial.left(nl);
        m_partial.remove(0, nl + 1);
        while (line.endsWith('\r'))
            line.chop(1);
        m_lines.append(QString::fromLocal8Bit(line));
        m_taken.append(false);
    }
}

std::unique_ptr<LabInstance> LabTest::s_lab;
QString LabTest::s_skipReason;

void LabTest::SetUpLab(const QString &tag, const QStringList &requiredPrograms)
{
    // Cleared first, so a reason left by an earlier suite does not carry over.
    s_skipReason.clear();
    if (!LabInstance::available(&s_skipReason))
        return;
    for (const QString &program : requiredPrograms) {
        if (!QFileInfo(program).isExecutable()) {
            // The FAILED prefix makes SetUp fail rather than skip: a program that was not built is
            // an error, unlike a missing tool.
            s_skipReason = QStringLiteral("FAILED: not built: ") + program;
            return;
        }
    }
    s_lab = std::make_unique<LabInstance>(tag);
    if (!s_lab->up()) {
        s_skipReason = QStringLiteral("FAILED lab up: ") + s_lab->error();
        // Destroying the instance runs down, because up set m_up even though it failed.
        s_lab.reset();
    }
}

bool LabService::start(const LabInstance &lab, QString *why, QProcess::ProcessChannelMode mode)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QUARVO_ROOT points the service at the lab's root folder; the rest of the environment is
    // inherited.
    env.insert(QStringLiteral("QUARVO_ROOT"), lab.quarvoRoot());
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(mode);
    m_process.start(binDir() + QStringLiteral("/Quarvoserv"), {});
    // Every failure records its reason and stops the process, so a failed start leaves nothing
    // running.
    auto fail = [&](const QString &text) {
        if (why)
            *why = text;
        stop();
        return false;
    };
    if (!m_process.waitForStarted(5000))
        return fail(QStringLiteral("Quarvoserv did not start: ") + m_process.errorString());
    // Polls with 200 ms connection attempts for up to 10 s. The wait also ends when the process
    // exits, which then counts as a failure.
    const bool listening = waitFor(
        [this] {
            return !running() ||
                   tcpConnects(QStringLiteral("127.0.0.1"), 7800, std::chrono::milliseconds(200));
        },
        std::chrono::seconds(10));
    if (!listening || !running())
        return fail(QStringLiteral("Quarvoserv's command port 7800 never opened: ") +
                    QString::fromLocal8Bit(m_process.readAll()));
    return true;
}

void LabService::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // terminate sends SIGTERM on Unix, and kill follows after 10 s.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void LabTest::TearDownTestSuite()
{
    if (s_lab) {
        // The result of down is checked inside the suite's results. Resetting afterwards does not
        // run down again, because down cleared m_up.
        EXPECT_TRUE(s_lab->down()) << qPrintable(s_lab->error());
    }
    s_lab.reset();
}

void LabTest::SetUp()
{
    // A reason starting with FAILED fails every test, while any other reason, or no lab at all,
    // skips the test.
    if (s_skipReason.startsWith(QStringLiteral("FAILED")))
        FAIL() << qPrintable(s_skipReason);
    if (!s_lab)
        GTEST_SKIP() << qPrintable(s_skipReason);
    // Each test enters the client namespace on its own thread, and TearDown leaves it by
    // destroying the scope.
    m_ns = std::make_unique<NetnsScope>(s_lab->clientNs());
    ASSERT_TRUE(m_ns->ok()) << qPrintable(m_ns->error());
}

void LabTest::TearDown()
{
    m_ns.reset();
}

} // namespace quarvo::test
