#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

// Helpers for tests that run against the network-namespace lab (lab/lab.sh): an instance of the lab of
// the test's own, a way into one of its namespaces, an HTTP GET on a raw socket and a driver for an
// OpenVPN client's management console.
namespace quarvo::test {

// The source tree and the folder of the built programs (QUARVO_SOURCE_DIR and QUARVO_BIN_DIR as CTest
// sets them, else the folders of this build).
QString sourceDir();
QString binDir();

// One lab of a test program: namespaces named qlab-<tag><pid>-server/-client/-machine, run folder in a
// temporary folder. up() brings it up, the destructor takes it down.
class LabInstance
{
public:
    explicit LabInstance(const QString &tag);
    ~LabInstance();
    LabInstance(const LabInstance &) = delete;
    LabInstance &operator=(const LabInstance &) = delete;

    // Runs "lab.sh up"; false with the script's output in error() when it failed.
    bool up();
    bool down();
    bool stopServer(int port);
    bool startServer(int port);
    QString error() const { return m_error; }

    QString serverNs() const { return m_serverNs; }
    QString clientNs() const { return m_clientNs; }
    QString machineNs() const { return m_machineNs; }
    QString runFolder() const { return m_run.path(); }
    QString configFolder() const { return m_run.path() + QStringLiteral("/config"); }
    QString clientConfig() const { return configFolder() + QStringLiteral("/quarvo.ovpn"); }
    QString quarvoRoot() const { return m_run.path() + QStringLiteral("/root"); }
    QString portalAnswers() const { return m_run.path() + QStringLiteral("/portal-answers.ini"); }
    QString portalRequestLog() const { return m_run.path() + QStringLiteral("/logs/portal-requests.log"); }

    static QString script();          // lab/lab.sh of the source tree
    static const char *serverAddress; // 198.18.0.1
    static const char *portalAddress; // 10.0.1.1
    static constexpr int ProxyOpenPort = 8888;
    static constexpr int ProxyAuthPort = 8889;
    static const char *proxyUser;
    static const char *proxyPassword;

    // True when the machine has what the lab needs; otherwise false with the reason (for GTEST_SKIP).
    static bool available(QString *why);

private:
    bool runScript(const QStringList &args);

    QTemporaryDir m_run;
    QString m_serverNs, m_clientNs, m_machineNs;
    QString m_error;
    bool m_up = false;
};

// Moves the calling thread (and every socket and child process it makes afterwards) into a named network
// namespace; the destructor moves it back.
class NetnsScope
{
public:
    explicit NetnsScope(const QString &ns);
    ~NetnsScope();
    NetnsScope(const NetnsScope &) = delete;
    NetnsScope &operator=(const NetnsScope &) = delete;
    bool ok() const { return m_entered; }
    QString error() const { return m_error; }

private:
    int m_home = -1;
    bool m_entered = false;
    QString m_error;
};

struct HttpResult
{
    bool ok = false;     // a complete response arrived
    int status = 0;      // HTTP status
    QString contentType; // Content-Type header
    QByteArray body;
    QString error; // what went wrong when !ok
};

// A GET over a plain socket (HTTP/1.0, no proxy), bounded by the deadline.
HttpResult httpGet(const QString &host, quint16 port, const QString &path,
                   std::chrono::milliseconds deadline = std::chrono::seconds(5));

// True when a TCP connection to host:port is accepted within the deadline.
bool tcpConnects(const QString &host, quint16 port,
                 std::chrono::milliseconds deadline = std::chrono::seconds(3));

// Sends "CONNECT target HTTP/1.0" (with Basic credentials when given) to a proxy on 127.0.0.1 and returns
// the status of its answer, 0 when there was none.
int proxyConnectStatus(quint16 proxyPort, const QString &target, const QString &user = {},
                       const QString &password = {});

// Reads lines from a line-based TCP peer (OpenVPN's management console, the service's command port) and
// waits for the first line that contains a text.
class LineClient
{
public:
    bool connectTo(const QString &host, quint16 port, std::chrono::milliseconds deadline);
    void send(const QByteArray &line); // CR LF appended
    // Waits for the first line containing the text that no earlier call has returned (lines may arrive
    // in any order relative to the calls); returns it, or an empty text after the deadline.
    QString waitForLine(const QString &contains, std::chrono::milliseconds deadline);
    const QStringList &lines() const { return m_lines; }
    bool connected() const;
    void close();

private:
    void readAvailable();
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_partial;
    QStringList m_lines;
    QList<bool> m_taken;
};

// The built Quarvoserv, started in the namespace the calling thread is in (a lab test's client namespace)
// with the lab's machine store, so it finds the lab's openvpn and configuration folder. Stopped by stop()
// or when the object goes: SIGTERM, then SIGKILL after 10 s.
class LabService
{
public:
    LabService() = default;
    ~LabService() { stop(); }
    LabService(const LabService &) = delete;
    LabService &operator=(const LabService &) = delete;

    // Starts it and waits until its command port 7800 takes connections; false with the reason.
    bool start(const LabInstance &lab, QString *why = nullptr,
               QProcess::ProcessChannelMode mode = QProcess::ForwardedErrorChannel);
    void stop();
    bool running() const { return m_process.state() == QProcess::Running; }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
};

// A test suite that shares one lab instance among its tests; each test runs inside the lab's client
// namespace. A suite calls SetUpLab from its SetUpTestSuite. Where the lab cannot run (not root, tools
// missing) the tests skip with the reason; where it should run but does not come up, they fail.
class LabTest : public ::testing::Test
{
protected:
    // tag: a letter or two that keeps this program's namespaces apart; required: programs that must exist.
    static void SetUpLab(const QString &tag, const QStringList &requiredPrograms = {});
    static void TearDownTestSuite();
    static LabInstance &lab() { return *s_lab; }

    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<NetnsScope> m_ns;

private:
    static std::unique_ptr<LabInstance> s_lab;
    static QString s_skipReason;
};

} // namespace quarvo::test
