#include "platform/epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QVarLengthArray>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quarvo {

static_assert(EpollEventDispatcher::Readable == EPOLLIN && EpollEventDispatcher::Writable == EPOLLOUT);

namespace {
constexpr quint32 Broken = EPOLLERR | EPOLLHUP;

quint64 key(int fd, quint32 generation)
{
    return (quint64(generation) << 32) | quint32(fd);
}

// The loop's own events and calls, of known types, are sent without the sanitizer's check of the dynamic
// type: that check needs a spare descriptor (a pipe) the first time it meets a type, and the loop runs on
// when the program has run out of descriptors (a flood of connections), where the check would report a live
// event as "invalid vptr" and end the program.
#if defined(__has_attribute)
#if __has_attribute(no_sanitize)
#define QUARVO_NO_TYPE_CHECK __attribute__((no_sanitize("vptr")))
#endif
#endif
#ifndef QUARVO_NO_TYPE_CHECK
#define QUARVO_NO_TYPE_CHECK
#endif

QUARVO_NO_TYPE_CHECK void sendSocketActivation(QSocketNotifier *notifier)
{
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(notifier, &event);
}

QUARVO_NO_TYPE_CHECK void sendTimerEvent(QObject *object, int timerId)
{
    QTimerEvent event(timerId);
    QCoreApplication::sendEvent(object, &event);
}

// What the notifier of each type wants from the kernel, and what readiness it is told of.
constexpr quint32 notifierWatch[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
constexpr quint32 notifierReady[3] = {EPOLLIN | EPOLLRDHUP | Broken, EPOLLOUT | Broken, EPOLLPRI | EPOLLERR};
} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject *parent) : QAbstractEventDispatcher(parent)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wakeFd < 0)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ~quint64(0); // told apart from every descriptor's key, whose generation is never ~0
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &ev) != 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

EpollEventDispatcher *EpollEventDispatcher::current()
{
    return qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance());
}

EpollEventDispatcher::Slot *EpollEventDispatcher::slot(int fd)
{
    if (fd < 0)
        return nullptr;
    if (size_t(fd) >= m_slots.size())
        m_slots.resize(size_t(fd) + 1);
    return &m_slots[size_t(fd)];
}

// Brings the kernel's set in line with what the descriptor's users watch.
bool EpollEventDispatcher::sync(int fd)
{
    Slot &s = m_slots[size_t(fd)];
    quint32 wanted = s.watched;
    for (int type = 0; type < 3; ++type) {
        if (s.notifiers[type])
            wanted |= notifierWatch[type];
    }
    if (wanted == s.inKernel)
        return true;
    if (wanted == 0) {
        // A descriptor closed without being unwatched has already left the set: nothing to report.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        s.inKernel = 0;
        return true;
    }
    epoll_event ev{};
    ev.events = wanted;
    ev.data.u64 = key(fd, s.generation);
    int op = s.inKernel ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int result = ::epoll_ctl(m_epoll, op, fd, &ev);
    // The kernel forgets a registration when its file is closed, so a new descriptor of the same number
    // may be unknown to it; one still open in another process (a child's copy) may still be known.
    if (result != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        result = ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    else if (result != 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
        result = ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
    if (result != 0)
        return false;
    s.inKernel = wanted;
    return true;
}

bool EpollEventDispatcher::watchDescriptor(int fd, quint32 events, DescriptorWatcher *watcher)
{
    Slot *s = slot(fd);
    if (!s || !watcher || !isValid())
        return false;
    if (s->notifiers[0] || s->notifiers[1] || s->notifiers[2])
        return false;
    const bool fresh = s->watcher != watcher;
    const Slot before = *s;
    if (fresh) {
        s->generation = m_nextGeneration++;
        if (m_nextGeneration == ~quint32(0))
            m_nextGeneration = 1;
    }
    s->watcher = watcher;
    s->watched = events & (Readable | Writable);
    if (!sync(fd)) {
        *s = before;
        return false;
    }
    return true;
}

void EpollEventDispatcher::unwatchDescriptor(int fd)
{
    if (fd < 0 || size_t(fd) >= m_slots.size() || !m_slots[size_t(fd)].watcher)
        return;
    Slot &s = m_slots[size_t(fd)];
    s.watcher = nullptr;
    s.watched = 0;
    sync(fd);
}

void EpollEventDispatcher::forgetWatcher(DescriptorWatcher *watcher)
{
    for (size_t fd = 0; fd < m_slots.size(); ++fd) {
        if (m_slots[fd].watcher == watcher)
            unwatchDescriptor(int(fd));
    }
    for (PassWatchers *begun : m_passLists)
        std::replace(begun->begin(), begun->end(), watcher, static_cast<DescriptorWatcher *>(nullptr));
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    Slot *s = slot(fd);
    if (!s || type < 0 || type > 2 || !isValid())
        return;
    if (s->watcher) {
        qWarning("QSocketNotifier: descriptor %d is watched directly; notifier not registered", fd);
        return;
    }
    if (!s->used()) {
        s->generation = m_nextGeneration++;
        if (m_nextGeneration == ~quint32(0))
            m_nextGeneration = 1;
    }
    s->notifiers[type] = notifier;
    if (!sync(fd)) {
        qWarning("QSocketNotifier: cannot watch descriptor %d: %s", fd, strerror(errno));
        s->notifiers[type] = nullptr;
    }
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || size_t(fd) >= m_slots.size() || type < 0 || type > 2)
        return;
    Slot &s = m_slots[size_t(fd)];
    if (s.notifiers[type] != notifier)
        return;
    s.notifiers[type] = nullptr;
    sync(fd);
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject *object)
{
    if (timerId <= 0 || interval < 0 || !object)
        return;
    m_timers.push_back(
        {timerId, interval, timerType, object, Clock::now() + std::chrono::milliseconds(interval), false});
}

EpollEventDispatcher::Timer *EpollEventDispatcher::timer(int timerId)
{
    for (Timer &t : m_timers) {
        if (t.id == timerId)
            return &t;
    }
    return nullptr;
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it =
        std::find_if(m_timers.begin(), m_timers.end(), [&](const Timer &t) { return t.id == timerId; });
    if (it == m_timers.end())
        return false;
    m_timers.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    const auto before = m_timers.size();
    std::erase_if(m_timers, [&](const Timer &t) { return t.object == object; });
    return m_timers.size() != before;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (const Timer &t : m_timers) {
        if (t.object == object)
            list.append(TimerInfo(t.id, int(t.interval), t.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const Timer *t = timer(timerId);
    if (!t)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t->deadline - Clock::now()).count();
    return int(std::max<qint64>(left, 0));
}

void EpollEventDispatcher::wakeUp()
{
    if (m_woken.exchange(true))
        return; // already woken since the pass began
    // The loop's own thread is not waiting: its next wait sees the flag and does not block.
    if (QThread::currentThread() == thread())
        return;
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

void EpollEventDispatcher::interrupt()
{
    m_interrupt.store(true);
    // A wake-up already under way may have been taken by the pass that now runs: write the event in any
    // case from another thread.
    m_woken.store(false);
    wakeUp();
}

void EpollEventDispatcher::drainWake()
{
    quint64 count;
    [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
}

int EpollEventDispatcher::waitTimeout(bool canWait, bool includeTimers) const
{
    if (!canWait)
        return 0;
    if (!includeTimers || m_timers.empty())
        return -1;
    Clock::time_point next = Clock::time_point::max();
    for (const Timer &t : m_timers) {
        if (!t.active)
            next = std::min(next, t.deadline);
    }
    if (next == Clock::time_point::max())
        return -1;
    // Rounded up: a timer is never woken for before its time, which would spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return int(std::clamp<qint64>(ms, 0, 24 * 3600 * 1000));
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupt.store(false);
    emit awake();
    m_woken.store(false);
    QCoreApplication::sendPostedEvents();

    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !m_woken.load() && !m_interrupt.load();
    if (canWait)
        emit aboutToBlock();
    if (m_interrupt.load())
        return false;

    const int timeout = waitTimeout(canWait, includeTimers);
    int handled = 0;
    if (includeNotifiers) {
        const int count = dispatchReady(timeout); // interrupted by a signal: the loop calls again
        if (count > 0)
            handled += count;
    } else {
        // Descriptors wait for a later pass: only a wake-up or a timer ends the wait.
        pollfd wake{m_wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0)
            drainWake();
    }
    if (canWait)
        emit awake();
    if (includeTimers)
        handled += activateTimers();
    return handled > 0;
}

// Waits up to `timeout` ms and hands each ready descriptor to its users; the number handled, or -1. The
// watchers' calls go without the type check, as the events above.
QUARVO_NO_TYPE_CHECK int EpollEventDispatcher::dispatchReady(int timeout)
{
    epoll_event ready[EventsPerPass];
    const int count = ::epoll_wait(m_epoll, ready, EventsPerPass, timeout);
    if (count <= 0)
        return count;
    // The watchers begun in this pass; a nested loop (a handler that runs one) has its own.
    PassWatchers begun;
    m_passLists.push_back(&begun);
    int handled = 0;
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.u64 == ~quint64(0)) {
            drainWake();
            continue;
        }
        const int fd = int(quint32(ready[i].data.u64));
        const quint32 generation = quint32(ready[i].data.u64 >> 32);
        const quint32 events = ready[i].events;
        // An earlier handler of this pass may have closed, replaced or changed the descriptor.
        if (size_t(fd) >= m_slots.size() || m_slots[size_t(fd)].generation != generation)
            continue;
        if (DescriptorWatcher *watcher = m_slots[size_t(fd)].watcher) {
            const quint32 watched = m_slots[size_t(fd)].watched;
            const quint32 mine = ((events & Broken) ? watched : events) & watched;
            if (mine == 0)
                continue;
            if (std::find(begun.begin(), begun.end(), watcher) == begun.end()) {
                begun.push_back(watcher);
                watcher->passBegins();
            }
            watcher->descriptorReady(fd, mine);
            ++handled;
            continue;
        }
        // An error or hang-up that none of the descriptor's notifiers would be told of goes to all of them
        // (level-triggered, it would wake every pass otherwise).
        bool toAll = true;
        for (int type = 0; type < 3; ++type) {
            if (m_slots[size_t(fd)].notifiers[type] && (events & notifierReady[type]))
                toAll = false;
        }
        toAll = toAll && (events & Broken);
        // Each notifier is looked up again before its event: the one before may have removed it.
        for (int type = 0; type < 3; ++type) {
            if (size_t(fd) >= m_slots.size() || m_slots[size_t(fd)].generation != generation)
                break;
            QSocketNotifier *notifier = m_slots[size_t(fd)].notifiers[type];
            if (!notifier || !(toAll || (events & notifierReady[type])))
                continue;
            sendSocketActivation(notifier);
            ++handled;
        }
    }
    // By index: a watcher's end may begin nothing new, but may forget others of the list.
    for (qsizetype i = 0; i < begun.size(); ++i) {
        if (begun[i])
            begun[i]->passEnds();
    }
    m_passLists.pop_back();
    return handled;
}

int EpollEventDispatcher::activateTimers()
{
    if (m_timers.empty())
        return 0;
    const Clock::time_point now = Clock::now();
    QVarLengthArray<std::pair<Clock::time_point, int>, 16> due;
    for (const Timer &t : m_timers) {
        if (!t.active && t.deadline <= now)
            due.append({t.deadline, t.id});
    }
    std::sort(due.begin(), due.end());
    int sent = 0;
    for (const auto &[deadline, id] : due) {
        Timer *t = timer(id);
        // Stopped, restarted or being sent by an outer pass since the list was made.
        if (!t || t->active || t->deadline != deadline)
            continue;
        const auto interval = std::chrono::milliseconds(t->interval);
        t->deadline += interval;
        if (t->deadline <= now)
            t->deadline = now + interval;
        t->active = true;
        sendTimerEvent(t->object, id);
        ++sent;
        if (Timer *after = timer(id))
            after->active = false;
    }
    return sent;
}

} // namespace quarvo
