#include "client/connection/servicemanager.h"

#include "client/connection/waits.h"
#include "platform/registry.h"
#include "platform/servicecontrol.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <sys/types.h>

namespace quarvo::client::servicemanager {

namespace {

bool validName(const QString &service)
{
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return identifier.match(service).hasMatch();
}

bool localMachine(const QString &machine)
{
    return machine.isEmpty() || machine == QLatin1String(".") ||
           machine.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

bool useSystemd()
{
    return servicecontrol::systemdRunning();
}

bool installed(const QString &service)
{
    return RegistryKey(Hive::LocalMachine).keyExists(servicecontrol::serviceRegistryKey(service));
}

QString imagePath(const QString &service)
{
    RegistryKey key(Hive::LocalMachine);
    if (!key.openKeyReadOnly(servicecontrol::serviceRegistryKey(service)))
        return QString();
    return key.readString(QStringLiteral("ImagePath"));
}

// The pid of the running service, or 0. A pid file left by a crashed service may name a pid that now
// belongs to another program: only a process running the service's program counts.
pid_t runningPid(const QString &service)
{
    const qint64 pid = servicecontrol::runningPid(service);
    if (pid <= 0)
        return 0;
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    const QString name =
        comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed()) : QString();
    if (QFileInfo(exe).completeBaseName() != service && (name.isEmpty() || !service.startsWith(name)))
        return 0;
    return static_cast<pid_t>(pid);
}

QString systemctl(const QStringList &args, int *exitCode = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("systemctl"), args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(1000);
        if (exitCode)
            *exitCode = -1;
        return QString();
    }
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

int systemdStatus(const QString &service)
{
    int rc = 0;
    const QString out = systemctl({QStringLiteral("show"), QStringLiteral("--property=LoadState,ActiveState"),
                                   service + QStringLiteral(".service")},
                                  &rc);
    if (rc != 0 || out.contains(QLatin1String("LoadState=not-found")))
        return StateUnknown;
    if (out.contains(QLatin1String("ActiveState=active")))
        return StateRunning;
    if (out.contains(QLatin1String("ActiveState=activating")))
        return StateStartPending;
    if (out.contains(QLatin1String("ActiveState=deactivating")))
        return StateStopPending;
    return StateStopped;
}

bool waitForState(const QString &service, int wanted)
{
    WaitUntil([&] { return ServiceGetStatus(QString(), service) == wanted; }, WaitLimitMs);
    return ServiceGetStatus(QString(), service) == wanted;
}

} // namespace

QString PidFilePath(const QString &service)
{
    return servicecontrol::pidFilePath(service);
}

int ServiceGetStatus(const QString &machine, const QString &service)
{
    if (!localMachine(machine) || !validName(service))
        return StateUnknown;
    if (useSystemd())
        return systemdStatus(service);
    if (runningPid(service) > 0)
        return StateRunning;
    return installed(service) ? StateStopped : StateUnknown;
}

bool ServiceIsRunning(const QString &machine, const QString &service)
{
    return ServiceGetStatus(machine, service) == StateRunning;
}

bool ServiceStartAndWait(const QString &machine, const QString &service)
{
    const int state = ServiceGetStatus(machine, service);
    if (state == StateUnknown)
        return false;
    if (state == StateRunning)
        return true;
    if (useSystemd()) {
        int rc = 0;
        systemctl({QStringLiteral("start"), service + QStringLiteral(".service")}, &rc);
        if (rc != 0)
            return false;
    } else {
        const QString program = imagePath(service);
        if (program.isEmpty() || !QFileInfo(program).isExecutable())
            return false;
        if (!QProcess::startDetached(program, {}))
            return false;
    }
    return waitForState(service, StateRunning);
}

bool ServiceStopAndWait(const QString &machine, const QString &service)
{
    const int state = ServiceGetStatus(machine, service);
    if (state == StateUnknown)
        return false;
    if (state == StateStopped)
        return true;
    if (useSystemd()) {
        int rc = 0;
        systemctl({QStringLiteral("stop"), service + QStringLiteral(".service")}, &rc);
        if (rc != 0)
            return false;
    } else {
        const pid_t pid = runningPid(service);
        if (pid <= 0 || ::kill(pid, SIGTERM) != 0)
            return false;
    }
    return waitForState(service, installed(service) || useSystemd() ? StateStopped : StateUnknown);
}

bool ServiceRestart(const QString &machine, const QString &service)
{
    // A stop that failed is a failed restart (reporting success here would hide it).
    if (!ServiceStopAndWait(machine, service))
        return false;
    WaitUntil([] { return false; }, 1000);
    return ServiceStartAndWait(machine, service);
}

} // namespace quarvo::client::servicemanager
