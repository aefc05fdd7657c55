#pragma once

#include <QString>

namespace quarvo::client {

// Asks whether the service runs, and starts and stops it. With systemd running (and no QUARVO_ROOT) this
// asks systemd; otherwise the service's pid file in the runtime folder tells whether it runs, and its
// entry in the machine store ("ImagePath") tells where it is and that it is installed.
namespace servicemanager {

// The service's state; the numbers are the ones the logs use.
enum class ServiceState : int
{
    Unknown = 0, // the service cannot be found or asked
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
};

// The waits of a start, stop and restart; the defaults are the product's values, tests may shorten them.
struct Timing
{
    int waitLimitMs = 15000;   // how long a start or stop may take before the wait gives up
    int restartPauseMs = 1000; // between the stop and the start of a restart
};
void SetTiming(const Timing &timing);
const Timing &CurrentTiming();

ServiceState ServiceGetStatus(const QString &machine, const QString &service);
bool ServiceIsRunning(const QString &machine, const QString &service);
bool ServiceStartAndWait(const QString &machine, const QString &service);
bool ServiceStopAndWait(const QString &machine, const QString &service);
bool ServiceRestart(const QString &machine, const QString &service);

// The pid file the service keeps while it runs.
QString PidFilePath(const QString &service);

} // namespace servicemanager
} // namespace quarvo::client
