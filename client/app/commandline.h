#pragma once

#include <QString>
#include <QStringList>

namespace quarvo::client {

// What the client's command line asks for.
struct CommandLine
{
    bool StartMinimized = false; // "s"
    bool CmdConnect = false;     // "c"
    QString CmdUser;             // a parameter containing "u:"
    QString CmdPassword;         // a parameter containing "p:"
    QString CmdServerEntry;      // a parameter containing "l:"
    quint8 StartMode = 0;        // 0 nothing, 1 user given, 2 server entry given, 3 both
};

// Evaluates the parameters (without the program path). Each parameter is compared in lower case against
// the rows "s" (whole), "c" (whole), contains "u:", "p:", "l:", top to bottom; only the first matching row
// applies. A "u:"/"p:"/"l:" parameter yields its text from the third character on, as typed.
CommandLine ParseCommandLine(const QStringList &parameters);

} // namespace quarvo::client
