#pragma once

#include <QString>
#include <QStringList>

// The service-manager stand-in: a systemd unit per service (written and removed by INSTALL and UNINSTALL),
// the service's entry with "ImagePath" in the machine store, and a pid file in the runtime folder that
// tells whether the service runs when systemd is not there to ask.
namespace quarvo::servicecontrol {

// Key of a service's entry in the machine store: \System\CurrentControlSet\Services\<name>.
QString serviceRegistryKey(const QString &serviceName);
// <unit folder>/<name>.service
QString unitFilePath(const QString &serviceName);
// <runtime folder>/<name>.pid
QString pidFilePath(const QString &serviceName);

// True when systemd manages this machine (its runtime folder exists below the path root). Under a
// QUARVO_ROOT without that folder it is false, so tests never touch the real service manager.
bool systemdRunning();

// The one runner of systemctl for both programs: true when it ran and ended with exit code 0; `output`
// gets what it printed (standard output and error).
bool runSystemctl(const QStringList &args, QString *output = nullptr);

// A unit's state as systemd reports it; Unknown when systemd does not know the unit or cannot be asked.
enum class UnitState
{
    Unknown,
    Inactive,
    Activating,
    Active,
    Deactivating
};
UnitState unitState(const QString &serviceName);
// systemctl start / stop of <name>.service; true when systemctl accepted it.
bool startUnit(const QString &serviceName);
bool stopUnit(const QString &serviceName);

// The unit text for a program: automatic start (wanted by multi-user.target), the program's own path, and
// the sandbox it runs in, which lets it write only its log folder and the runtime folder.
QString unitText(const QString &serviceName, const QString &executablePath, const QString &logFolder);
// The folder a log file really lives in: its link's target's folder when it is a symbolic link.
QString logFolderOf(const QString &logFile);

struct Result
{
    bool ok = false;
    QString message; // what went wrong, or what was done
};

// Writes the unit file (for the program and the folder of its log file) and the registry entry, then (when
// systemd runs) reloads systemd and enables the unit. Fails without leaving a half installation when the unit
// file or the entry cannot be written.
Result installService(const QString &serviceName, const QString &executablePath, const QString &logFile);
// Disables the unit (when systemd runs), removes the unit file and the registry entry.
Result uninstallService(const QString &serviceName);

// Pid file of the running service: written at start, removed at stop.
bool writePidFile(const QString &serviceName, qint64 pid);
bool removePidFile(const QString &serviceName);
// The pid recorded in the file when that process still lives; 0 otherwise (no file, stale or unreadable).
qint64 runningPid(const QString &serviceName);

} // namespace quarvo::servicecontrol
