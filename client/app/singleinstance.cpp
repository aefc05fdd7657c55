/*
 * Guards against a second copy by holding an exclusive, non-blocking flock on a per-program file
 * in the user's runtime folder. Acquire opens and locks the file, writes the pid into it and keeps
 * the descriptor until Release or destruction; errors are kept in m_error for errorText.
 */
#include "client/app/singleinstance.h"

#include "platform/paths.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quarvo::client {

TSingleInstance::~TSingleInstance()
{
    Release();
}

QString TSingleInstance::LockFileFor(const QString &programName)
{
    const QString folder = paths::userRuntimeFolder();
    return folder.isEmpty() ? QString()
                            : folder + QLatin1Char('/') + programName + QStringLiteral("_Twice_Start");
}

QString TSingleInstance::AlreadyRunningText(const QString &programName)
{
    return programName + QStringLiteral(" is currently running. Check your Taskbar for the ") + programName +
           QStringLiteral(" icon");
}

QString TSingleInstance::NoLockText(const QString &programName, const QString &why)
{
    return programName + QStringLiteral(" cannot make sure that only one copy of it runs (") + why +
           QStringLiteral("). Do not start it a second time.");
}

TSingleInstance::Result TSingleInstance::Acquire(const QString &programName)
{
    // A lock already held is dropped first, so repeated calls do not leave a descriptor open.
    Release();
    m_error.clear();
    const QString folder = paths::userRuntimeFolder(&m_error);
    if (folder.isEmpty())
        return Result::Failed;
    m_path = folder + QLatin1Char('/') + programName + QStringLiteral("_Twice_Start");
    const QByteArray name = QFile::encodeName(m_path);
    // O_NOFOLLOW refuses a symbolic link in place of the file, O_CLOEXEC keeps the descriptor from
    // programs this one starts, and 0600 limits a new file to its user.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("cannot open ") + m_path + QStringLiteral(": ") +
                  QString::fromLocal8Bit(std::strerror(errno));
        return Result::Failed;
    }
    int rc;
    // The call is retried when a signal interrupts it (EINTR); LOCK_NB makes a lock held elsewhere
    // fail at once with EWOULDBLOCK instead of waiting.
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is saved before close, which may overwrite it.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Result::AlreadyRunning;
        m_error = QStringLiteral("cannot lock ") + m_path + QStringLiteral(": ") +
                  QString::fromLocal8Bit(std::strerror(err));
        return Result::Failed;
    }
    // The pid helps a person who looks at the file; the lock itself is what counts.
    const QByteArray pid = QByteArray::number(::getpid()) + '\n';
    // The file is emptied first so a shorter pid leaves no digits of an older, longer one; a
    // failed write is ignored.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, pid.constData(), size_t(pid.size()));
    }
    m_fd = fd;
    return Result::Acquired;
}

void TSingleInstance::Release()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace quarvo::client
