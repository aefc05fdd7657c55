#pragma once

#include "platform/epollset.h"
#include "platform/tcplistener.h"
#include "service/linemode.h"
#include "service/ovpnparams.h"
#include "service/routecmd.h"
#include "service/tcpsrvclient.h"
#include "shared/linesplitter.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace quarvo::service {

// Where the service lives and what it talks to. The defaults are the product's fixed values; tests move
// the folder, the ports and the route program.
struct ServiceOptions
{
    QString baseName;      // empty: the running program's base name
    QString programFolder; // empty: the running program's folder
    QHostAddress commandAddress = QHostAddress(QHostAddress::LocalHost);
    quint16 commandPort = 7800; // 0: any free port (tests)
    quint16 managementPort = 3334;
    QString routeProgram; // empty: `ip` from the system folders
    int routeTimeoutMs = 5000;
    int managementConnectTimeoutMs = 5000;
    int managementRetryMs = 1000;
    // Until the first retry, the console is tried again this often while OpenVPN has not opened it yet.
    int managementQuickRetryMs = 10;
    bool writePidFile = true;
};

// The service: settings, the command interface on 127.0.0.1:7800 with one TTcpSrvClient per connection,
// the OpenVPN process with its management console relay, and route commands. Everything runs on the
// thread that owns the object, one event at a time; start and stop arrive there as well.
class TQuarvoservice : public QObject
{
    Q_OBJECT
public:
    static inline const QString Banner = QStringLiteral("Welcome to Quarvo server");
    static inline const QString DefaultRegPath = QStringLiteral("\\Software\\Veltrana\\Vanterm");
    static inline const QString DefaultAllowedGroup = QStringLiteral("quarvo");
    static constexpr int ManagementLineLimit = 2048;
    static constexpr int ManagementAttempts = 4;
    // The relay stops reading the console while its target has this much output waiting, and reads again
    // once the target has taken it down to the second figure: the console (and OpenVPN) wait meanwhile.
    static constexpr qint64 RelayHoldBytes = 1024 * 1024;
    static constexpr qint64 RelayResumeBytes = 256 * 1024;
    // A client's "ovpn" lines wait (unread, with the client) while this much of what was sent to the console
    // has not been taken, until the console has taken it down to the second figure.
    static constexpr qint64 ConsoleHoldBytes = 1024 * 1024;
    static constexpr qint64 ConsoleResumeBytes = 256 * 1024;
    // What is read from the console at a time.
    static constexpr qint64 ManagementReadBytes = 64 * 1024;
    // The diagnostic queries' answers: the end of the log and openvpn's version text, at most this much;
    // the version program has this long to answer.
    static constexpr qint64 LogQueryDefaultBytes = 64 * 1024;
    static constexpr qint64 LogQueryMaxBytes = 1024 * 1024;
    static constexpr qint64 VersionQueryMaxBytes = 16 * 1024;
    static constexpr int VersionQueryTimeoutMs = 5000;

    explicit TQuarvoservice(ServiceOptions options = {}, QObject *parent = nullptr);
    ~TQuarvoservice() override;

    // A service name must be an identifier: letters, digits and underscore, not beginning with a digit.
    static bool IsValidServiceName(const QString &name);

    // ServiceCreate runs in the constructor; false when the name is not a valid service name.
    bool created() const { return m_created; }
    QString creationError() const { return m_creationError; }

    void ServiceStart(bool &Started);
    void ServiceStop(bool &Stopped);
    void ServiceBeforeUninstall();

    bool ReadSettings();
    QString GetServiceProgrammPath();
    QString GetServiceRegistryPath(const QString &folder);
    bool GetRegistryInfo(const QString &regPath);

    // OpenVPN supervision.
    bool StartOVPNService(const QString &parameterText); // true when a process was created
    bool StopOVPNService();
    bool IsOVPNRunning();
    void ConnectManagementConsole();
    void DisconnectManagementConsole();
    // Logs one management line and adds it to what goes to LastCommandClient after the current read.
    void RelayManagementLine(QByteArrayView line);
    // Runs a route command line; `done` gets how it went and the program's output (LF made CR LF).
    // ProgramFailed: it ran and exited with an error; NotRun: refused, not started or killed after the limit.
    enum class RouteStatus
    {
        Ok,
        ProgramFailed,
        NotRun
    };
    void StartRouteCMD(const QString &line, std::function<void(RouteStatus, const QByteArray &output)> done);

    // Command interface.
    void ExecuteCommand(TTcpSrvClient *client);
    static QString FormatTime(const QDateTime &when);
    static QString HelpText();

    // State, read by tests and the program entry.
    QString ServiceBaseName() const { return m_serviceBaseName; }
    QString ProgramFolder() const { return m_programFolder; }
    QString RegPath() const { return m_regPath; }
    QString OvpnExePath() const { return m_ovpnExePath; }
    QString OvpnConfigPath() const { return m_ovpnConfigPath; }
    QString OvpnPriority() const { return m_ovpnPriority; }
    quint32 PriorityClass() const { return m_priorityClass; }
    const TOvpnStartParameters &StartParameters() const { return m_params; }
    qint64 OvpnProcessId() const;
    int ManagementFailures() const { return m_managementFailures; }
    bool ManagementConnected() const { return m_managementConnected; }
    QByteArray LastManagementLine() const { return m_lastManagementLine; }
    TTcpSrvClient *LastCommandClient() const { return m_lastCommandClient; }
    bool isListening() const { return m_cmdIf.isListening(); }
    bool relayHeld() const { return m_relayHeld; }
    qint64 consoleBytesToWrite() const { return m_ifOvpn.bytesToWrite(); }
    quint16 commandPort() const { return m_cmdIf.serverPort(); }
    QString logFilePath() const;
    QString lastCommandLineText() const { return m_lastCommandLine.text; }
    QStringList lastCommandLineArguments() const { return m_lastCommandLine.arguments; }

signals:
    // After the stop steps have run.
    void stopped();

private:
    void CMDIfClientConnect(int descriptor);
    void CMDIfDataAvailable(TTcpSrvClient *client, QByteArrayView line);
    void IfOVPNSessionConnected(int error);
    void IfOVPNDataAvailable();
    void TimerManagementConsoleReconnectTimer();
    void connectConsole(bool quick);
    void scheduleQuickRetry();
    void quickConsoleRetry();
    void answerPendingStarts();
    void onClientClosed(TTcpSrvClient *client);
    void refuseClient(int descriptor);
    bool consoleBelongsToOpenvpn(QString *owner) const;
    void relayConsole();
    void resumeRelay();
    void releaseConsoleWaiters();
    // The group whose members may give orders; empty with `error` set when the store could not be read
    // for want of descriptors or memory.
    QString allowedGroup(int *error = nullptr);
    struct AccessDecision;
    // Null with `error` set when the user or group database could not be read for want of resources.
    const AccessDecision *accessFor(uid_t uid, int *error);
    void turnAwayBusy(int descriptor, const QString &from, int error);
    void logRefusal(std::optional<uid_t> uid, const QString &who, const QString &from, const QString &group);
    void logCommandLine(const QString &line);
    void commandStart(TTcpSrvClient *client, const QString &rest);
    void commandRoute(TTcpSrvClient *client, const QString &line);
    // Diagnostic queries for the client's support report (diagnostics.cpp).
    void commandLog(TTcpSrvClient *client, const QString &argument);
    void commandOpenvpnVersion(TTcpSrvClient *client);
    // A client asking a diagnostic query gives the relay back to the client that had it before.
    void handBackRelay(TTcpSrvClient *client);

    ServiceOptions m_options;
    bool m_created = false;
    QString m_creationError;
    QString m_serviceBaseName;
    QString m_programFolder;
    QString m_regPath;
    QString m_ovpnExePath;
    QString m_ovpnConfigPath;
    QString m_ovpnPriority;
    quint32 m_priorityClass = NORMAL_PRIORITY_CLASS;
    TOvpnStartParameters m_params;
    OvpnCommandLine m_lastCommandLine;
    std::unique_ptr<QProcess> m_ovpnProcess;

    TcpListener m_cmdIf;
    EpollSet m_clientEvents;          // the clients' descriptors, one descriptor for the event loop
    TReplyPass m_replyPass;           // a wake-up of the clients: all replies, then its log entries
    QList<TTcpSrvClient *> m_clients; // in the order accepted
    QPointer<TTcpSrvClient> m_lastCommandClient;

    QTcpSocket m_ifOvpn;
    LineSplitter m_ifOvpnFramer{{LineSplitter::LineEnd::CrLf, ManagementLineLimit, true}};
    QTimer m_connectTimeout;
    bool m_attemptInFlight = false;
    QTimer m_timerManagementConsoleReconnect;
    QTimer m_quickRetry;
    bool m_quickAttempt = false; // the attempt in flight is a quick one: it counts and logs nothing
    int m_managementFailures = 0;
    bool m_managementConnected = false;
    QByteArray m_lastManagementLine;
    QByteArray m_relayBatch; // relayed lines of one read, sent to the target at once
    bool m_relaying = false;
    bool m_relayHeld = false;
    bool m_resumeQueued = false;
    QList<QPointer<TTcpSrvClient>> m_pendingStarts;
    QList<QPointer<TTcpSrvClient>> m_consoleWaiters; // held until the console takes its input
    bool m_logOpen = false;

    // The access check under a flood: the allowed group is read again only when the machine store changed,
    // the user database is asked once a second per user, and refusals of one user are logged once a second
    // with the number refused in between.
    struct AccessDecision
    {
        QString group;
        bool allowed = false;
        QString who;
        qint64 decidedAtMs = 0;
    };
    QByteArray m_storeIdentity;
    QString m_cachedGroup;
    QHash<uid_t, AccessDecision> m_accessDecisions;
    struct RefusalLog
    {
        qint64 loggedAtMs = 0;
        qint64 unlogged = 0;
    };
    QHash<qint64, RefusalLog> m_refusalLog;
    QElapsedTimer m_monotonic;
};

} // namespace quarvo::service
