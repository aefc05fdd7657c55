/*
 * Tells which program a process runs from its /proc entries, and asks a process to end by sending
 * it SIGTERM.
 */
#include "platform/processes.h"

#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <sys/types.h>

namespace quarvo::processes {

bool runsProgram(qint64 pid, const QString &programBaseName)
{
    if (pid <= 0)
        return false;
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    if (!exe.isEmpty() && QFileInfo(exe).completeBaseName() == programBaseName)
        return true;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    const QString name =
        comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed()) : QString();
    // The kernel's command name holds at most 15 characters, so it only needs to be the start of
    // the wanted name. An empty or unreadable name never matches.
    return !name.isEmpty() && programBaseName.startsWith(name);
}

bool terminate(qint64 pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

} // namespace quarvo::processes
