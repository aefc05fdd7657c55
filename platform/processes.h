#pragma once

#include <QString>

// Other processes of this machine: whether a pid runs a given program, and asking one to end.
namespace quarvo::processes {

// True when the process runs the program with that base name (its executable's base name, or the
// kernel's command name, which is cut to 15 characters, as the start of the name).
bool runsProgram(qint64 pid, const QString &programBaseName);

// Sends SIGTERM; false when the process does not exist or may not be signalled.
bool terminate(qint64 pid);

} // namespace quarvo::processes
