/*
 * Builds the program's system and user paths from QUARVO_ROOT, so that one environment variable
 * moves them under another folder. root() reads the variable again on every call, so a change
 * takes effect at once; systemPath prefixes it, and most folder functions only add their fixed
 * path. userRuntimeFolder creates and checks a folder.
 */
#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvo::paths {

QString root()
{
    QString r = qEnvironmentVariable("QUARVO_ROOT");
    // Trailing slashes are cut, "/x//" gives "/x", but a lone "/" stays, so systemPath("/etc")
    // then gives "//etc".
    while (r.size() > 1 && r.endsWith(QLatin1Char('/')))
        r.chop(1);
    return r;
}

QString systemPath(const QString &absolutePath)
{
    const QString r = root();
    if (r.isEmpty())
        return absolutePath;
    // A relative path still gets a separator: "etc" under the root "/r" gives "/r/etc".
    if (absolutePath.startsWith(QLatin1Char('/')))
        return r + absolutePath;
    return r + QLatin1Char('/') + absolutePath;
}

QString configFolder()
{
    return systemPath(QStringLiteral("/etc/quarvo"));
}
QString dataFolder()
{
    return systemPath(QStringLiteral("/var/lib/quarvo"));
}
QString runtimeFolder()
{
    return systemPath(QStringLiteral("/run/quarvo"));
}
QString userRuntimeFolder(QString *error)
{
    if (root().isEmpty()) {
        const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (xdg.startsWith(QLatin1Char('/')))
            return xdg;
    }
    // A folder of our own below the temporary folder, which anyone may write to: it must be a real folder
    // of this user that no one else can enter, or another user could hold our locks.
    const uid_t uid = ::geteuid();
    const QString temp = root().isEmpty() ? QDir::tempPath() : systemPath(QStringLiteral("/tmp"));
    const QString folder = temp + QStringLiteral("/quarvo-") + QString::number(uid);
    // Under a root of its own the temporary folder may not exist yet; the system's always does.
    if (!root().isEmpty())
        QDir().mkpath(temp);
    const QByteArray name = QFile::encodeName(folder);
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return QString();
    };
    // EEXIST is accepted because the folder may be left from an earlier run or made by someone
    // else; the lstat check below decides whether it may be used.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return fail(QStringLiteral("cannot create the folder %1: %2")
                        .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st = {};
    // lstat rather than stat, so that a symbolic link at this name is seen as a link and fails the
    // folder test instead of being followed.
    if (::lstat(name.constData(), &st) != 0)
        return fail(QStringLiteral("cannot use the folder %1: %2")
                        .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    // 077 masks the group and other permission bits; any of them set, another owner or a
    // non-folder rejects it.
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
        return fail(QStringLiteral("%1 is not a private folder of this user").arg(folder));
    return folder;
}

QString unitFolder()
{
    return systemPath(QStringLiteral("/etc/systemd/system"));
}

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
    // Without a QCoreApplication, the kernel's link to the running executable gives its path.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

QString programFolder()
{
    return QFileInfo(executablePath()).absolutePath();
}

QString programBaseName()
{
    return QFileInfo(executablePath()).completeBaseName();
}

bool ensureFolder(const QString &folder)
{
    return QDir().mkpath(folder);
}

} // namespace quarvo::paths
