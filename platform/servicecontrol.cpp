/*
 * Installs and removes the service as a systemd unit and tracks its process. installService writes
 * the sandboxed unit file, records ImagePath under the service's key in the machine registry and,
 * when systemd runs, reloads and enables the unit. uninstallService undoes these steps, carrying
 * on past failures and gathering them into one message. unitState, startUnit and stopUnit all go
 * through runSystemctl. writePidFile, removePidFile and runningPid keep a pid file in the runtime
 * folder, and runningPid reports a pid only while its process exists.
 */
#include "platform/servicecontrol.h"

#include "platform/paths.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include <cerrno>
#include <signal.h>

namespace quarvo::servicecontrol {

QString serviceRegistryKey(const QString &serviceName)
{
    return QStringLiteral("\\System\\CurrentControlSet\\Services\\") + serviceName;
}

QString unitFilePath(const QString &serviceName)
{
    return paths::unitFolder() + QLatin1Char('/') + serviceName + QStringLiteral(".service");
}

QString pidFilePath(const QString &serviceName)
{
    return paths::runtimeFolder() + QLatin1Char('/') + serviceName + QStringLiteral(".pid");
}

bool systemdRunning()
{
    // /run/systemd/system is a folder only when systemd is the running init, so the systemctl
    // steps are taken only then.
    return QFileInfo(paths::systemPath(QStringLiteral("/run/systemd/system"))).isDir();
}

// systemd's quoting for one word of ExecStart: double quotes, backslash escapes, and %% for a percent sign.
static QString quoteExecWord(const QString &word)
{
    // Example: /opt/a"b%c becomes "/opt/a\"b%%c", so a quote cannot end the word early and systemd
    // does not read %c as a specifier.
    QString q;
    for (const QChar c : word) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            q += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            q += QLatin1Char('%');
        q += c;
    }
    return QLatin1Char('"') + q + QLatin1Char('"');
}

QString logFolderOf(const QString &logFile)
{
    const QFileInfo info(logFile);
    // Under ProtectSystem=strict only ReadWritePaths can be written. For a log file that is a
    // symbolic link, the folder of its target is therefore the one that must be writable.
    return info.isSymLink() ? QFileInfo(info.symLinkTarget()).absolutePath() : info.absolutePath();
}

// The three values go in with one arg call, so a percent sign in the service name or in the quoted
// paths is not taken as another placeholder. The leading minus of -/run/quarvo and -/dev/net/tun
// tells systemd to ignore a path that does not exist.
QString unitText(const QString &serviceName, const QString &executablePath, const QString &logFolder)
{
    // The sandbox: what the service, the OpenVPN it starts and `ip route` need, and nothing else. Files:
    // the system read-only except the log folder and the runtime folder (pid file; the package makes it at
    // boot), no home folders, a /tmp of its own. Rights: network administration (tunnel device, addresses,
    // routes) and nice levels (the OpenVPN priority setting); nothing it starts gains more. Devices: only
    // the tunnel device. OpenVPN options that need more are refused by the service before OpenVPN starts.
    return QStringLiteral("[Unit]\n"
                          "Description=%1\n"
                          "After=network.target\n"
                          "\n"
                          "[Service]\n"
                          "Type=simple\n"
                          "ExecStart=%2\n"
                          // SIGTERM goes to the service alone so its stop steps end OpenVPN themselves.
                          "KillMode=mixed\n"
                          "Restart=on-failure\n"
                          // Room for many clients; running out still only pauses accepting.
                          "LimitNOFILE=16384\n"
                          "UMask=0077\n"
                          "ProtectSystem=strict\n"
                          "ReadWritePaths=%3 -/run/quarvo\n"
                          "ProtectHome=yes\n"
                          "PrivateTmp=yes\n"
                          "NoNewPrivileges=yes\n"
                          "CapabilityBoundingSet=CAP_NET_ADMIN CAP_SYS_NICE\n"
                          // A /dev of its own with the pseudo-devices, and the tunnel device added to it.
                          "PrivateDevices=yes\n"
                          "BindPaths=-/dev/net/tun\n"
                          "DeviceAllow=/dev/net/tun rw\n"
                          "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
                          "SystemCallFilter=@system-service\n"
                          "SystemCallErrorNumber=EPERM\n"
                          "SystemCallArchitectures=native\n"
                          "ProtectKernelTunables=yes\n"
                          "ProtectKernelModules=yes\n"
                          "ProtectKernelLogs=yes\n"
                          "ProtectClock=yes\n"
                          "ProtectHostname=yes\n"
                          "ProtectControlGroups=yes\n"
                          "ProtectProc=invisible\n"
                          "RestrictNamespaces=yes\n"
                          "RestrictRealtime=yes\n"
                          "RestrictSUIDSGID=yes\n"
                          "LockPersonality=yes\n"
                          "MemoryDenyWriteExecute=yes\n"
                          "KeyringMode=private\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=multi-user.target\n")
        .arg(serviceName, quoteExecWord(executablePath), quoteExecWord(logFolder));
}

bool runSystemctl(const QStringList &args, QString *output)
{
    QProcess p;
    // Merged channels put systemctl's error text into the output, which the callers quote in their
    // messages.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("systemctl"), args);
    // systemctl gets up to 5 seconds to start and 30 to finish; one that cannot start or takes
    // longer is killed and counts as a failure.
    const bool finished = p.waitForStarted(5000) && p.waitForFinished(30000);
    if (output)
        *output = QString::fromLocal8Bit(p.readAll()).trimmed();
    if (!finished) {
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    // Only a normal exit with code 0 counts as success.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

UnitState unitState(const QString &serviceName)
{
    QString out;
    // A failed systemctl call or a unit systemd does not know gives Unknown.
    if (!runSystemctl({QStringLiteral("show"), QStringLiteral("--property=LoadState,ActiveState"),
                       serviceName + QStringLiteral(".service")},
                      &out) ||
        out.contains(QLatin1String("LoadState=not-found")))
        return UnitState::Unknown;
    // "ActiveState=active" does not match inside "inactive" or "activating", so the checks cannot
    // mix. The failed state and any other state fall through to Inactive.
    if (out.contains(QLatin1String("ActiveState=active")))
        return UnitState::Active;
    if (out.contains(QLatin1String("ActiveState=activating")))
        return UnitState::Activating;
    if (out.contains(QLatin1String("ActiveState=deactivating")))
        return UnitState::Deactivating;
    return UnitState::Inactive;
}

bool startUnit(const QString &serviceName)
{
    return runSystemctl({QStringLiteral("start"), serviceName + QStringLiteral(".service")}, nullptr);
}

bool stopUnit(const QString &serviceName)
{
    return runSystemctl({QStringLiteral("stop"), serviceName + QStringLiteral(".service")}, nullptr);
}

Result installService(const QString &serviceName, const QString &executablePath, const QString &logFile)
{
    const QString unitPath = unitFilePath(serviceName);
    if (!paths::ensureFolder(QFileInfo(unitPath).absolutePath()))
        return {false, QStringLiteral("cannot create the folder of %1").arg(unitPath)};
    // QSaveFile writes to a temporary file and replaces the unit only on commit, so a failed write
    // leaves any earlier unit untouched.
    QSaveFile unit(unitPath);
    if (!unit.open(QIODevice::WriteOnly) ||
        unit.write(unitText(serviceName, executablePath, logFolderOf(logFile)).toUtf8()) < 0 ||
        !unit.commit())
        return {false, QStringLiteral("cannot write %1: %2").arg(unitPath, unit.errorString())};

    RegistryKey reg(Hive::LocalMachine);
    if (!reg.openKey(serviceRegistryKey(serviceName), true) ||
        !reg.writeString(QStringLiteral("ImagePath"), executablePath)) {
        // The error text is taken before the unit file is removed. Removing it keeps a failed
        // install from leaving a unit without its registry entry.
        const QString why = reg.lastError();
        QFile::remove(unitPath);
        return {false, QStringLiteral("cannot write the service entry: %1").arg(why)};
    }
    reg.closeKey();

    if (systemdRunning()) {
        QString out;
        // On failure here the unit file and the registry entry stay in place, and the message says
        // the unit was written.
        if (!runSystemctl({QStringLiteral("daemon-reload")}, &out) ||
            !runSystemctl({QStringLiteral("enable"), serviceName + QStringLiteral(".service")}, &out))
            return {false, QStringLiteral("unit written to %1, but systemctl failed: %2").arg(unitPath, out)};
        return {true, QStringLiteral("Service %1 installed and enabled (%2).").arg(serviceName, unitPath)};
    }
    // Without systemd the unit is only written; it is not enabled.
    return {true, QStringLiteral("Service %1 installed (%2).").arg(serviceName, unitPath)};
}

Result uninstallService(const QString &serviceName)
{
    QString problems;
    // Each step runs even when an earlier one failed, and every failure adds a sentence to
    // problems.
    if (systemdRunning()) {
        QString out;
        if (!runSystemctl({QStringLiteral("disable"), serviceName + QStringLiteral(".service")}, &out))
            problems += QStringLiteral("systemctl disable failed: %1. ").arg(out);
    }
    const QString unitPath = unitFilePath(serviceName);
    if (QFile::exists(unitPath) && !QFile::remove(unitPath))
        problems += QStringLiteral("cannot remove %1. ").arg(unitPath);
    if (systemdRunning())
        runSystemctl({QStringLiteral("daemon-reload")}, nullptr);

    RegistryKey reg(Hive::LocalMachine);
    const QString key = serviceRegistryKey(serviceName);
    // A missing key is not a problem; only a failed delete is.
    if (reg.keyExists(key) && !reg.deleteKey(key))
        problems += QStringLiteral("cannot remove the service entry: %1. ").arg(reg.lastError());
    if (!problems.isEmpty())
        return {false, problems.trimmed()};
    return {true, QStringLiteral("Service %1 uninstalled.").arg(serviceName)};
}

bool writePidFile(const QString &serviceName, qint64 pid)
{
    const QString path = pidFilePath(serviceName);
    if (!paths::ensureFolder(QFileInfo(path).absolutePath()))
        return false;
    // With QSaveFile, a reader of the pid file sees either the old number or the new one, never
    // part of one.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(QByteArray::number(pid) + '\n');
    return f.commit();
}

bool removePidFile(const QString &serviceName)
{
    const QString path = pidFilePath(serviceName);
    // A pid file that is already gone counts as removed.
    return !QFile::exists(path) || QFile::remove(path);
}

qint64 runningPid(const QString &serviceName)
{
    QFile f(pidFilePath(serviceName));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const qint64 pid = f.readAll().trimmed().toLongLong(&ok);
    // A missing or unreadable file, a non-numeric pid or one of zero or below all give 0.
    if (!ok || pid <= 0)
        return 0;
    // Signal 0 only asks whether the process exists (EPERM: it exists but belongs to someone else).
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)
        return pid;
    return 0;
}

} // namespace quarvo::servicecontrol
