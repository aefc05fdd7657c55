/*
 * Reports a service's state and starts, stops or restarts it on the local machine. Under systemd
 * it asks and commands units. Otherwise a running program found through the pid file means
 * Running, and the service's ImagePath entry in the machine store means installed. Start and stop
 * first check the current state, then act, then poll until the wanted state or the Timing limit.
 * Restart is a stop, then a pause, then a start.
 */
#include "client/connection/servicemanager.h"

#include "client/core/waits.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/servicecontrol.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

namespace quarvo::client::servicemanager {

namespace {

Timing &timing()
{
    // One Timing shared by all calls. SetTiming replaces it for every later wait.
    static Timing current;
    return current;
}

bool validName(const QString &service)
{
    // The name must be an identifier. "my-service" or an empty name gives Unknown.
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return identifier.match(service).hasMatch();
}

bool localMachine(const QString &machine)
{
    // An empty name, "." or "localhost" in any case counts as local. Any other machine makes every
    // query Unknown and every command fail.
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
qint64 runningPid(const QString &service)
{
    const qint64 pid = servicecontrol::runningPid(service);
    return processes::runsProgram(pid, service) ? pid : 0;
}

ServiceState systemdStatus(const QString &service)
{
    // Inactive breaks out to Stopped. The return after the switch is reached only for Inactive.
    switch (servicecontrol::unitState(service)) {
    case servicecontrol::UnitState::Unknown:
        return ServiceState::Unknown;
    case servicecontrol::UnitState::Active:
        return ServiceState::Running;
    case servicecontrol::UnitState::Activating:
        return ServiceState::StartPending;
    case servicecontrol::UnitState::Deactivating:
        return ServiceState::StopPending;
    case servicecontrol::UnitState::Inactive:
        break;
    }
    return ServiceState::Stopped;
}

bool waitForState(const QString &service, ServiceState wanted)
{
    // The status is asked once more after the wait, and that answer is the result.
    WaitUntil([&] { return ServiceGetStatus(QString(), service) == wanted; }, timing().waitLimitMs);
    return ServiceGetStatus(QString(), service) == wanted;
}

} // namespace

void SetTiming(const Timing &t)
{
    timing() = t;
}

const Timing &CurrentTiming()
{
    return timing();
}

QString PidFilePath(const QString &service)
{
    return servicecontrol::pidFilePath(service);
}

ServiceState ServiceGetStatus(const QString &machine, const QString &service)
{
    // Without systemd only Running, Stopped or Unknown come back, never a pending state. Running
    // needs the pid check; Stopped needs the store entry.
    if (!localMachine(machine) || !validName(service))
        return ServiceState::Unknown;
    if (useSystemd())
        return systemdStatus(service);
    if (runningPid(service) > 0)
        return ServiceState::Running;
    return installed(service) ? ServiceState::Stopped : ServiceState::Unknown;
}

bool ServiceIsRunning(const QString &machine, const QString &service)
{
    return ServiceGetStatus(machine, service) == ServiceState::Running;
}

bool ServiceStartAndWait(const QString &machine, const QString &service)
{
    const ServiceState state = ServiceGetStatus(machine, service);
    // Unknown fails without acting. An already running service returns true at once, with no wait.
    if (state == ServiceState::Unknown)
        return false;
    if (state == ServiceState::Running)
        return true;
    if (useSystemd()) {
        if (!servicecontrol::startUnit(service))
            return false;
    } else {
        // The program named by ImagePath must be executable. It is started detached with no
        // arguments.
        const QString program = imagePath(service);
        if (program.isEmpty() || !QFileInfo(program).isExecutable())
            return false;
        if (!QProcess::startDetached(program, {}))
            return false;
    }
    return waitForState(service, ServiceState::Running);
}

bool ServiceStopAndWait(const QString &machine, const QString &service)
{
    const ServiceState state = ServiceGetStatus(machine, service);
    if (state == ServiceState::Unknown)
        return false;
    if (state == ServiceState::Stopped)
        return true;
    if (useSystemd()) {
        if (!servicecontrol::stopUnit(service))
            return false;
    } else if (!processes::terminate(runningPid(service))) {
        return false;
    }
    // Without systemd, a service with no store entry never reads as Stopped, only Unknown. Unknown
    // is then the state the stop waits for.
    return waitForState(service,
                        installed(service) || useSystemd() ? ServiceState::Stopped : ServiceState::Unknown);
}

bool ServiceRestart(const QString &machine, const QString &service)
{
    // A stop that failed is a failed restart (reporting success here would hide it).
    if (!ServiceStopAndWait(machine, service))
        return false;
    // The pause between stop and start is 1000 ms by default.
    WaitMilliseconds(timing().restartPauseMs);
    return ServiceStartAndWait(machine, service);
}

} // namespace quarvo::client::servicemanager
