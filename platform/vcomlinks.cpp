#include "platform/vcomlinks.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarvo {

namespace {

QString lockPathOf(const QString &name)
{
    return VirtualPortFolder() + QStringLiteral("/.") + name + QStringLiteral(".lock");
}

bool isPortName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^COM[0-9]+$"));
    return pattern.match(name).hasMatch();
}

// True when some process holds the lock file's lock (a live port or one being made).
bool lockHeld(const QString &lockPath)
{
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool isSymlink(const QByteArray &path)
{
    struct stat st
    {
    };
    return ::lstat(path.constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QString VirtualPortFolder()
{
    QString folder = qEnvironmentVariable("QUARVO_VCOM_FOLDER");
    if (folder.isEmpty())
        folder = paths::runtimeFolder() + QStringLiteral("/vcom");
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

QString VirtualPortPath(const QString &name)
{
    return VirtualPortFolder() + QLatin1Char('/') + name;
}

bool VirtualPortExists(int n)
{
    return lockHeld(lockPathOf(QStringLiteral("COM") + QString::number(n % 256)));
}

void RemoveStaleVirtualPorts()
{
    const QDir folder(VirtualPortFolder());
    if (!folder.exists())
        return;
    // Lock files whose lock nobody holds: take the lock ourselves, then remove link and lock file.
    for (const QString &entry :
         folder.entryList({QStringLiteral(".COM*.lock")}, QDir::Files | QDir::Hidden)) {
        const QString name = entry.mid(1, entry.size() - 6);
        if (!isPortName(name))
            continue;
        const QByteArray lock = QFile::encodeName(folder.filePath(entry));
        const int fd = ::open(lock.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            const QByteArray link = QFile::encodeName(folder.filePath(name));
            if (isSymlink(link))
                ::unlink(link.constData());
            ::unlink(lock.constData());
        }
        ::close(fd);
    }
    // Links without any lock file at all.
    for (const QString &name : folder.entryList({QStringLiteral("COM*")}, QDir::System | QDir::AllEntries)) {
        const QByteArray link = QFile::encodeName(folder.filePath(name));
        if (isPortName(name) && isSymlink(link) && !QFile::exists(lockPathOf(name)))
            ::unlink(link.constData());
    }
}

TPortLink::~TPortLink()
{
    Remove();
}

bool TPortLink::Create(const QString &name, const QString &target, QString *error)
{
    Remove();
    m_folderFailed = false;
    if (!isPortName(name)) {
        *error = QStringLiteral("not a port name: ") + name;
        return false;
    }
    const QString folder = VirtualPortFolder();
    // mkpath gives no reason when it fails: the last step, tried once more, does.
    if (!paths::ensureFolder(folder) && ::mkdir(QFile::encodeName(folder).constData(), 0755) != 0 &&
        errno != EEXIST) {
        *error = QStringLiteral("cannot create the folder %1: %2").arg(folder, systemError());
        m_folderFailed = true;
        return false;
    }
    const QString lockPath = lockPathOf(name);
    const QByteArray lock = QFile::encodeName(lockPath);
    // A stale remover may unlink the lock file between our open and our lock: then the lock we hold is on
    // a file that no longer has the name, so look again until the name and the locked file agree.
    int fd = -1;
    for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
        fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            *error = QStringLiteral("cannot open %1: %2").arg(lockPath, systemError());
            m_folderFailed = true;
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            *error = QStringLiteral("the port %1 is held by another program").arg(name);
            return false;
        }
        struct stat held
        {
        }, named{};
        if (::fstat(fd, &held) != 0 || ::stat(lock.constData(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        *error = QStringLiteral("cannot lock ") + lockPath;
        return false;
    }
    // The name is ours: replace whatever link a previous owner left, atomically.
    const QString path = VirtualPortPath(name);
    const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".new"));
    ::unlink(temporary.constData());
    if (::symlink(QFile::encodeName(target).constData(), temporary.constData()) != 0 ||
        ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        *error = QStringLiteral("cannot make the link %1: %2").arg(path, systemError());
        m_folderFailed = true;
        ::unlink(temporary.constData());
        ::unlink(lock.constData());
        ::close(fd);
        return false;
    }
    m_lockFd = fd;
    m_path = path;
    m_lockPath = lockPath;
    m_target = target;
    return true;
}

void TPortLink::Remove()
{
    if (m_lockFd < 0)
        return;
    // While we hold the lock nobody else may touch the name, so the link is ours.
    const QByteArray link = QFile::encodeName(m_path);
    if (isSymlink(link))
        ::unlink(link.constData());
    ::unlink(QFile::encodeName(m_lockPath).constData());
    ::close(m_lockFd);
    m_lockFd = -1;
    m_path.clear();
    m_lockPath.clear();
    m_target.clear();
}

} // namespace quarvo
