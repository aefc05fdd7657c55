#include "client/connection/servicewatch.h"

#include "client/connection/servicemanager.h"
#include "platform/processes.h"
#include "platform/servicecontrol.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarvo::client {

namespace {

int openPidfd(qint64 pid)
{
#ifdef SYS_pidfd_open
    return pid > 0 ? int(::syscall(SYS_pidfd_open, pid_t(pid), 0)) : -1;
#else
    Q_UNUSED(pid);
    errno = ENOSYS;
    return -1;
#endif
}

constexpr uint32_t FolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// While the folder does not exist yet: whatever appears in the nearest folder above may be (on the way
// to) it.
constexpr uint32_t AncestorEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

TServiceWatch::TServiceWatch(const QString &service, QObject *parent) : QObject(parent), m_service(service)
{
    const QFileInfo pidFile(servicemanager::PidFilePath(service));
    m_folder = pidFile.absolutePath();
    m_pidName = pidFile.fileName();
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0)
        return;
    m_folderNotifier = new QSocketNotifier(m_inotify, QSocketNotifier::Read, this);
    connect(m_folderNotifier, &QSocketNotifier::activated, this, &TServiceWatch::folderEvents);
    watchFolder();
}

TServiceWatch::~TServiceWatch()
{
    closeProcess();
    delete m_folderNotifier;
    if (m_inotify >= 0)
        ::close(m_inotify);
}

TServiceWatch &TServiceWatch::of(const QString &service)
{
    // Under the pid file's path: a program that changes its root (tests) gets the new root's watch. The
    // watches end with the application object (their notifiers need its event loop); a later one makes new.
    static QHash<QString, QPointer<TServiceWatch>> watches;
    QPointer<TServiceWatch> &watch = watches[servicemanager::PidFilePath(service)];
    if (!watch)
        watch = new TServiceWatch(service, QCoreApplication::instance());
    return *watch;
}

void TServiceWatch::watchFolder()
{
    if (m_watch >= 0)
        ::inotify_rm_watch(m_inotify, m_watch);
    m_watch = -1;
    // The folder itself, or else the nearest folder above it that exists.
    QString folder = m_folder;
    while (!QFileInfo(folder).isDir() && folder != QDir::rootPath())
        folder = QFileInfo(folder).absolutePath();
    m_watchingFolder = folder == m_folder;
    m_watch = ::inotify_add_watch(m_inotify, QFile::encodeName(folder).constData(),
                                  m_watchingFolder ? FolderEvents : AncestorEvents);
}

void TServiceWatch::folderEvents()
{
    alignas(inotify_event) char buffer[4096];
    bool rewatch = false;
    for (;;) {
        const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) {
                rewatch = true;
                forget();
            } else if (!m_watchingFolder) {
                rewatch = true; // the folder, or one on the way to it, may have appeared
                forget();
            } else if (event->len > 0 && QFile::decodeName(event->name) == m_pidName) {
                forget();
            }
        }
    }
    if (rewatch)
        watchFolder();
}

void TServiceWatch::closeProcess()
{
    // Called from the notifier's own signal too: it goes once that has returned.
    if (m_processNotifier) {
        m_processNotifier->setEnabled(false);
        m_processNotifier->deleteLater();
    }
    m_processNotifier = nullptr;
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pidfd = -1;
}

bool TServiceWatch::running()
{
    if (m_known)
        return m_running;
    ++m_asks;
    closeProcess();
    m_running = servicemanager::ServiceIsRunning(QString(), m_service);
    // The answer holds until an event says otherwise, which needs the folder watched and, for a running
    // service, its process.
    m_known = m_watch >= 0;
    if (m_known && m_running) {
        const qint64 pid = servicecontrol::runningPid(m_service);
        m_pidfd = openPidfd(pid);
        // The pid names the service still after the descriptor holds it (not a process that took a pid
        // freed meanwhile).
        if (m_pidfd < 0 || !processes::runsProgram(pid, m_service)) {
            closeProcess();
            m_known = false;
        } else {
            m_processNotifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
            connect(m_processNotifier, &QSocketNotifier::activated, this, [this] {
                closeProcess();
                forget();
            });
        }
    }
    return m_running;
}

} // namespace quarvo::client
