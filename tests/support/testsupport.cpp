/*
 * Implements the shared test helpers. ScopedRoot points QUARVO_ROOT at its temporary directory and
 * afterwards restores or unsets the variable. waitFor polls a condition in 10 ms slices of a
 * nested event loop, so timers, socket and process signals are delivered while it waits.
 * runLoopBriefly reuses waitFor with a condition that never holds.
 */
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace quarvo::test {

ScopedRoot::ScopedRoot()
{
    // Kept apart from the value, since qgetenv gives empty bytes both for an unset and an empty
    // variable, and the destructor must tell them apart to unset it.
    m_hadPrevious = qEnvironmentVariableIsSet("QUARVO_ROOT");
    m_previous = qgetenv("QUARVO_ROOT");
    qputenv("QUARVO_ROOT", QFile::encodeName(m_dir.path()));
}

ScopedRoot::~ScopedRoot()
{
    if (m_hadPrevious)
        qputenv("QUARVO_ROOT", m_previous);
    else
        qunsetenv("QUARVO_ROOT");
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates missing parent folders first, so deep paths inside a fresh root can be written; an
    // open failure still reports false.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write counts as failure.
    return f.write(bytes) == bytes.size();
}

bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds deadline)
{
    QDeadlineTimer until(deadline);
    while (!condition()) {
        // Checked once more after expiry, so a condition that became true during the last slice
        // still counts.
        if (until.hasExpired())
            return condition();
        // A fresh nested loop per slice, quit by a 10 ms single-shot timer, lets queued events run
        // even when the caller is not inside a loop.
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void runLoopBriefly(std::chrono::milliseconds time)
{
    // The condition never holds, so this always runs the full time.
    waitFor([] { return false; }, time);
}

std::array<int, 2> localSocketPair()
{
    std::array<int, 2> fds{-1, -1};
    // On failure both ends are set to -1, so callers only check for -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds.data()) != 0)
        fds = {-1, -1};
    return fds;
}

bool canUseNetns(QString *why)
{
    if (geteuid() != 0) {
        if (why)
            *why = QStringLiteral("needs root to create network namespaces");
        return false;
    }
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")});
    // A time-out and a nonzero exit both count as unusable.
    if (!ip.waitForFinished(5000) || ip.exitCode() != 0) {
        if (why)
            *why = QStringLiteral("'ip netns' is not usable here");
        return false;
    }
    return true;
}

} // namespace quarvo::test
