/*
 * Builds the client's folder paths from the platform's data and program folders, the include path
 * stored in application.inc and the program name; DataFolder joins the three and ends in '/'.
 */
#include "client/core/clientpaths.h"

#include "platform/paths.h"
#include "platform/profile.h"

#include <QDir>

namespace quarvo::client {

QString &ProgramName()
{
    static QString name = QStringLiteral("Vanterm");
    return name;
}

QString SpecialFolder(int csidl)
{
    // Any other folder number gives "".
    if (csidl == CommonAppDataFolder)
        return paths::dataFolder();
    return {};
}

QString IncludePath()
{
    QString path = ProfileFile(paths::programFolder() + QStringLiteral("/application.inc"))
                       .readString(QStringLiteral("SYSTEM"), QStringLiteral("Path"), QString());
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

QString DataFolder()
{
    QString include = IncludePath();
    // An include of "sub\dir" becomes "/sub/dir", giving <machine data folder>/sub/dir/<program
    // name>/; cleanPath also drops the doubled '/' that an include ending in '/' would leave.
    if (!include.isEmpty() && !include.startsWith(QLatin1Char('/')))
        include.prepend(QLatin1Char('/'));
    return QDir::cleanPath(SpecialFolder(CommonAppDataFolder) + include + QLatin1Char('/') + ProgramName()) +
           QLatin1Char('/');
}

QString ImagesFolder()
{
    return paths::programFolder() + QStringLiteral("/images");
}

} // namespace quarvo::client
