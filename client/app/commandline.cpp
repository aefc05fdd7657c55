/*
 * Turns the parameter list into a CommandLine record in one pass over the parameters, then derives
 * StartMode from the texts that were given.
 */
#include "client/app/commandline.h"

namespace quarvo::client {

CommandLine ParseCommandLine(const QStringList &parameters)
{
    CommandLine result;
    for (const QString &parameter : parameters) {
        const QString lower = parameter.toLower();
        if (lower == QLatin1String("s"))
            result.StartMinimized = true;
        else if (lower == QLatin1String("c"))
            result.CmdConnect = true;
        else if (lower.contains(QLatin1String("u:")))
            result.CmdUser = parameter.mid(2);
        else if (lower.contains(QLatin1String("p:")))
            result.CmdPassword = parameter.mid(2);
        else if (lower.contains(QLatin1String("l:")))
            result.CmdServerEntry = parameter.mid(2);
    }
    if (!result.CmdUser.isEmpty())
        result.StartMode = 1;
    // A user alone gives 1, a server entry alone gives 2, and both give 3. The password is not
    // counted.
    if (!result.CmdServerEntry.isEmpty())
        result.StartMode = result.StartMode == 1 ? 3 : 2;
    return result;
}

} // namespace quarvo::client
