/*
 * Sets up the service and reads its settings. The constructor derives the name and program folder,
 * then wires the command listener, the clients' wake hooks, and the management console socket with
 * its timeout and retry timers. ServiceStart opens the log and writes the pid file. It then reads
 * settings through GetServiceProgrammPath, GetServiceRegistryPath and GetRegistryInfo, and listens
 * for commands only when those settings were read. ServiceStop disconnects the console and stops
 * OpenVPN before closing the log. allowedGroup caches the group keyed on the machine store file's
 * identity, which also resets the cached per-user access decisions.
 */
#include "service/quarvoservice.h"

#include "platform/paths.h"
#include "platform/peercred.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/servicecontrol.h"
#include "shared/diaglog.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quarvo::service {

TQuarvoservice::TQuarvoservice(ServiceOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    // ServiceCreate: names, program folder, no OpenVPN process.
    m_serviceBaseName = m_options.baseName.isEmpty() ? paths::programBaseName() : m_options.baseName;
    m_programFolder = m_options.programFolder.isEmpty() ? paths::programFolder() : m_options.programFolder;
    // Trailing slashes go, but a root folder "/" keeps its one slash because of the size check.
    while (m_programFolder.size() > 1 && m_programFolder.endsWith(QLatin1Char('/')))
        m_programFolder.chop(1);
    // An invalid name only records the error and clears m_created; the rest of the setup still
    // runs.
    if (!IsValidServiceName(m_serviceBaseName))
        m_creationError = QStringLiteral("'%1' is not a valid service name (letters, digits and underscore, "
                                         "not beginning with a digit)")
                              .arg(m_serviceBaseName);
    m_created = m_creationError.isEmpty();

    m_monotonic.start();
    m_cmdIf.setBusyLine("Sorry, too many clients\r\n");
    connect(&m_cmdIf, &TcpListener::accepted, this, &TQuarvoservice::CMDIfClientConnect);
    connect(&m_cmdIf, &TcpListener::acceptPaused, this, [](int error, int pauseMs, bool closedPeer) {
        WriteLog(QStringLiteral("[CMDIfClientConnect], accepting paused for %1 ms: %2%3")
                     .arg(pauseMs)
                     .arg(QString::fromLocal8Bit(std::strerror(error)))
                     .arg(closedPeer ? QStringLiteral(" (a waiting client was closed)") : QString()));
    });
    connect(&m_cmdIf, &TcpListener::acceptResumed, this,
            [] { WriteLog(QStringLiteral("[CMDIfClientConnect], accepting again")); });

    // The replies of one wake-up of the clients go out first; its log entries follow in one write, before the
    // loop waits again (the write to the log file would otherwise be on every reply's way).
    m_clientEvents.setWakeHooks(
        [this] {
            HoldLogWrites();
            m_replyPass.begin();
        },
        [this] {
            m_replyPass.end();
            ReleaseLogWrites();
        });

    m_timerManagementConsoleReconnect.setInterval(m_options.managementRetryMs);
    connect(&m_timerManagementConsoleReconnect, &QTimer::timeout, this,
            &TQuarvoservice::TimerManagementConsoleReconnectTimer);
    m_quickRetry.setSingleShot(true);
    connect(&m_quickRetry, &QTimer::timeout, this, &TQuarvoservice::quickConsoleRetry);
    m_connectTimeout.setSingleShot(true);
    // m_attemptInFlight lets only the first of timeout, connected and errorOccurred report an
    // attempt; each clears it, so the later ones return early.
    connect(&m_connectTimeout, &QTimer::timeout, this, [this] {
        if (!m_attemptInFlight)
            return;
        // abort drops the pending connect, so no connected or error signal from it arrives after
        // the timeout has reported.
        m_ifOvpn.abort();
        m_attemptInFlight = false;
        IfOVPNSessionConnected(ETIMEDOUT);
    });
    connect(&m_ifOvpn, &QTcpSocket::connected, this, [this] {
        if (!m_attemptInFlight)
            return;
        m_attemptInFlight = false;
        m_connectTimeout.stop();
        // Anyone on this machine could listen on the console's port before OpenVPN does: nothing (user
        // names, passwords) goes to a console that is not OpenVPN's.
        QString owner;
        if (!consoleBelongsToOpenvpn(&owner)) {
            WriteLog(
                QStringLiteral("[IfOVPNClientConnect], management console 127.0.0.1:%1 belongs to %2, not "
                               "to the started openvpn: not used")
                    .arg(m_options.managementPort)
                    .arg(owner));
            m_ifOvpn.abort();
            // A foreign console is reported as EACCES, the same as a refused access.
            IfOVPNSessionConnected(EACCES);
            return;
        }
        IfOVPNSessionConnected(0);
    });
    connect(&m_ifOvpn, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (!m_attemptInFlight)
            return;
        m_attemptInFlight = false;
        m_connectTimeout.stop();
        // Errors without an errno counterpart still get a number: HostNotFoundError (2) gives
        // 1002.
        int number;
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            number = ECONNREFUSED;
            break;
        case QAbstractSocket::SocketTimeoutError:
            number = ETIMEDOUT;
            break;
        case QAbstractSocket::NetworkError:
            number = ENETUNREACH;
            break;
        case QAbstractSocket::SocketAccessError:
            number = EACCES;
            break;
        default:
            number = 1000 + static_cast<int>(error);
        }
        IfOVPNSessionConnected(number);
    });
    connect(&m_ifOvpn, &QTcpSocket::readyRead, this, &TQuarvoservice::IfOVPNDataAvailable);
    // Once the console's unsent output falls to ConsoleResumeBytes (256 KiB), the clients held
    // back by ConsoleHoldBytes are let go.
    connect(&m_ifOvpn, &QTcpSocket::bytesWritten, this, [this] {
        if (m_ifOvpn.bytesToWrite() <= ConsoleResumeBytes)
            releaseConsoleWaiters();
    });
    // Leaving the connected state releases the waiting clients too, because no bytesWritten will
    // come for them.
    connect(&m_ifOvpn, &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state != QAbstractSocket::ConnectedState)
            releaseConsoleWaiters();
    });
    // Read no more than this ahead of the relay, so holding the relay back holds the console back.
    m_ifOvpn.setReadBufferSize(ManagementReadBytes);
}

TQuarvoservice::~TQuarvoservice()
{
    // The clients leave the epoll set before it goes (as children they would go only after it).
    qDeleteAll(std::exchange(m_clients, {}));
    // The process is killed and given up to 2 seconds to finish before the unique_ptr destroys it.
    if (m_ovpnProcess && m_ovpnProcess->state() != QProcess::NotRunning) {
        m_ovpnProcess->kill();
        m_ovpnProcess->waitForFinished(2000);
    }
}

bool TQuarvoservice::IsValidServiceName(const QString &name)
{
    // The expression is built once for all calls. "_svc1" matches, while "1svc", "my-svc" and the
    // empty name do not.
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return identifier.match(name).hasMatch();
}

QString TQuarvoservice::logFilePath() const
{
    return m_programFolder + QStringLiteral("/vpnservicelog.txt");
}

// Started is always set true, even when settings or listening fail; those failures are only
// logged.
void TQuarvoservice::ServiceStart(bool &Started)
{
    OpenLogFile(logFilePath());
    m_logOpen = true;
    if (m_options.writePidFile &&
        !servicecontrol::writePidFile(m_serviceBaseName, QCoreApplication::applicationPid()))
        WriteLog(QStringLiteral("FAIL: [ServiceStart], could not write %1")
                     .arg(servicecontrol::pidFilePath(m_serviceBaseName)));
    if (ReadSettings()) {
        // Closing first lets a repeated start bind the port again instead of failing on a listener
        // already open.
        if (m_cmdIf.isListening())
            m_cmdIf.close();
        // The owner look-ups of the access check keep their socket from now on, so that they need no new
        // descriptor when a flood of connections has taken them all.
        peercred::prepareLookups();
        if (m_cmdIf.listen(m_options.commandAddress, m_options.commandPort, 5))
            WriteLog(QStringLiteral("service started (") + m_programFolder + QLatin1Char(')'));
        else
            WriteLog(QStringLiteral("FAIL: [ServiceStart], could not listen on %1:%2, %3")
                         .arg(m_options.commandAddress.toString())
                         .arg(m_options.commandPort)
                         .arg(m_cmdIf.errorString()));
    }
    Started = true;
}

// The console goes before the OpenVPN process, and the log closes only after the last entry.
// m_logOpen keeps a second stop from closing it again.
void TQuarvoservice::ServiceStop(bool &Stopped)
{
    WriteLog(QStringLiteral("service stopping"));
    DisconnectManagementConsole();
    StopOVPNService();
    WriteLog(QStringLiteral("service stopped"));
    Stopped = true;
    if (m_logOpen) {
        CloseLogFile();
        m_logOpen = false;
    }
    if (m_options.writePidFile)
        servicecontrol::removePidFile(m_serviceBaseName);
    emit stopped();
}

void TQuarvoservice::ServiceBeforeUninstall()
{
    // The stopped result is not used; stopping is all that uninstalling needs here.
    bool stoppedFlag = false;
    ServiceStop(stoppedFlag);
}

QString TQuarvoservice::GetServiceProgrammPath()
{
    RegistryKey reg(Hive::LocalMachine);
    if (!reg.openKeyReadOnly(servicecontrol::serviceRegistryKey(m_serviceBaseName))) {
        WriteLog(
            QStringLiteral("FAIL: [GetServiceProgrammPath], Could not open the Registry HKEY_LOCAL_MACHINE"));
        return {};
    }
    const QString imagePath = reg.readString(QStringLiteral("ImagePath"));
    reg.closeKey();
    // The folder is ImagePath up to its last slash: "/opt/q/bin/quarvoservice" gives "/opt/q/bin".
    // A path without a slash gives an empty folder.
    const qsizetype slash = imagePath.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash < 0 ? QString() : imagePath.left(slash);
    WriteLog(QStringLiteral("[GetServiceProgrammPath], ") + folder);
    return folder;
}

QString TQuarvoservice::GetServiceRegistryPath(const QString &folder)
{
    const ProfileFile ini(folder + QStringLiteral("/application.ini"));
    // RegPath comes from the [GENERAL] section, with DefaultRegPath when the file or key does not
    // give one.
    const QString regPath =
        ini.readString(QStringLiteral("GENERAL"), QStringLiteral("RegPath"), DefaultRegPath);
    WriteLog(QStringLiteral("[GetServiceRegistryPath], ") + regPath);
    return regPath;
}

bool TQuarvoservice::GetRegistryInfo(const QString &regPath)
{
    RegistryKey reg(Hive::LocalMachine);
    if (!reg.openKeyReadOnly(regPath)) {
        WriteLog(QStringLiteral("FAIL: [GetRegistryInfo], Could not open the Registry HKEY_LOCAL_MACHINE"));
        return false;
    }
    m_ovpnExePath = reg.readString(QStringLiteral("ovpn_exe_path"));
    m_ovpnConfigPath = reg.readString(QStringLiteral("ovpn_config_path"));
    m_ovpnPriority = reg.readString(QStringLiteral("ovpn_pri"));
    WriteLog(QStringLiteral("[GetRegistryInfo], ") + m_ovpnExePath + QLatin1Char(',') + m_ovpnConfigPath +
             QLatin1Char(',') + m_ovpnPriority);
    reg.closeKey();
    // An unknown or empty ovpn_pri gives the normal class through PriorityClassFromName.
    m_priorityClass = PriorityClassFromName(m_ovpnPriority);
    return true;
}

// m_regPath is set even when GetRegistryInfo fails, and only that last step decides the result.
bool TQuarvoservice::ReadSettings()
{
    const QString folder = GetServiceProgrammPath();
    m_regPath = GetServiceRegistryPath(folder);
    return GetRegistryInfo(m_regPath);
}

QString TQuarvoservice::allowedGroup(int *error)
{
    if (error)
        *error = 0;
    // Read again only when the machine store is another file or was written since (one stat a call).
    struct stat st
    {
    };
    const QString store = RegistryKey::storePath(Hive::LocalMachine);
    QByteArray identity;
    // The identity joins device, inode, size, modification time to the nanosecond, and the
    // registry path. A replaced file, a write or a new path therefore each force a fresh read.
    if (::stat(QFile::encodeName(store).constData(), &st) == 0)
        identity = QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino)) +
                   ':' + QByteArray::number(qint64(st.st_size)) + ':' +
                   QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' +
                   QByteArray::number(qint64(st.st_mtim.tv_nsec)) + ':' + m_regPath.toUtf8();
    // When stat fails the identity is empty and never counts as a match, so the store is read on
    // every call.
    if (!identity.isEmpty() && identity == m_storeIdentity)
        return m_cachedGroup;
    // A store that cannot be opened for want of descriptors or memory gives no answer (the default group
    // would be wrong, and it would stay until the store changed).
    if (const int fd = ::open(QFile::encodeName(store).constData(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::close(fd);
    } else if (peercred::isResourceError(errno)) {
        if (error)
            *error = errno;
        return {};
    }
    RegistryKey reg(Hive::LocalMachine);
    // A key that cannot be opened, or one without allowed_group, leaves DefaultAllowedGroup; a
    // value that is given is trimmed.
    QString group = DefaultAllowedGroup;
    if (reg.openKeyReadOnly(m_regPath) && reg.valueExists(QStringLiteral("allowed_group")))
        group = reg.readString(QStringLiteral("allowed_group")).trimmed();
    m_storeIdentity = identity;
    m_cachedGroup = group;
    // The decisions were taken against the old group, so they are dropped whenever the group is
    // read again.
    m_accessDecisions.clear();
    return group;
}

} // namespace quarvo::service
