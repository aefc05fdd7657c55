#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace quarvo::paths {

QString root()
{
    QString r = qEnvironmentVariable("QUARVO_ROOT");
    while (r.size() > 1 && r.endsWith(QLatin1Char('/')))
        r.chop(1);
    return r;
}

QString systemPath(const QString &absolutePath)
{
    const QString r = root();
    if (r.isEmpty())
        return absolutePath;
    if (absolutePath.startsWith(QLatin1Char('/')))
        return r + absolutePath;
    return r + QLatin1Char('/') + absolutePath;
}

QString configFolder() { return systemPath(QStringLiteral("/etc/quarvo")); }
QString dataFolder() { return systemPath(QStringLiteral("/var/lib/quarvo")); }
QString runtimeFolder() { return systemPath(QStringLiteral("/run/quarvo")); }
QString unitFolder() { return systemPath(QStringLiteral("/etc/systemd/system")); }

QString userConfigFolder()
{
    if (!root().isEmpty())
        return systemPath(QStringLiteral("/home/.config/quarvo"));
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/quarvo");
}

static QString executablePath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

QString programFolder() { return QFileInfo(executablePath()).absolutePath(); }

QString programBaseName() { return QFileInfo(executablePath()).completeBaseName(); }

bool ensureFolder(const QString &folder) { return QDir().mkpath(folder); }

} // namespace quarvo::paths
