#pragma once

#include <QString>

namespace quarvo::client {

// Asks whether the service runs, and starts and stops it. With systemd running (and no QUARVO_ROOT) this
// asks systemd; otherwise the service's pid file in the runtime folder tells whether it runs, and its
// entry in the machine store ("ImagePath") tells where it is and that it is installed.
// State codes: 0 the service cannot be found or asked, 1 stopped, 2 start pending, 3 stop pending,
// 4 running.
namespace servicemanager {

constexpr int StateUnknown = 0;
constexpr int StateStopped = 1;
constexpr int StateStartPending = 2;
constexpr int StateStopPending = 3;
constexpr int StateRunning = 4;

int ServiceGetStatus(const QString &machine, const QString &service);
bool ServiceIsRunning(const QString &machine, const QString &service);
bool ServiceStartAndWait(const QString &machine, const QString &service);
bool ServiceStopAndWait(const QString &machine, const QString &service);
bool ServiceRestart(const QString &machine, const QString &service);

// The pid file the service keeps while it runs.
QString PidFilePath(const QString &service);
// How long a start or stop may take before the wait gives up.
constexpr int WaitLimitMs = 15000;

} // namespace servicemanager
} // namespace quarvo::client
