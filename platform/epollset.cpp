/*
 * Keeps one handler per descriptor number and calls it when the descriptor is ready, by one of
 * three routes: the thread's EpollEventDispatcher, which calls descriptorReady between passBegins
 * and passEnds; the set's own epoll instance, emptied by dispatch when a read notifier on it
 * fires; or, for the first directLimit descriptors, a read and a write notifier per descriptor.
 * Each registration gets a new generation, carried in the epoll key or captured by the notifiers'
 * lambdas, so readiness queued for an earlier registration of a reused number is dropped. A
 * handler is copied by shared pointer before each call, so a handler that removes its own
 * descriptor keeps running.
 */
#include "platform/epollset.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarvo {

static_assert(EpollSet::Readable == EPOLLIN && EpollSet::Writable == EPOLLOUT);

namespace {
// The generation goes in the high 32 bits and the descriptor in the low 32, so fd 7 of generation
// 3 gives 0x0000000300000007; dispatch splits the key back the same way.
quint64 key(int fd, quint32 generation)
{
    return (quint64(generation) << 32) | quint32(fd);
}
} // namespace

EpollSet::EpollSet(int directLimit, QObject *parent) : QObject(parent), m_directLimit(directLimit)
{
    if (EpollEventDispatcher *dispatcher = EpollEventDispatcher::current();
        dispatcher && dispatcher->isValid()) {
        m_dispatcher = dispatcher;
        // The dispatcher's epoll instance takes every descriptor, so a zero limit keeps add from
        // making direct notifiers.
        m_directLimit = 0;
        return;
    }
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        return;
    // The set's epoll descriptor turns readable when any member is ready, so this one notifier
    // stands for them all.
    m_notifier = std::make_unique<QSocketNotifier>(m_epoll, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &EpollSet::dispatch);
}

EpollSet::~EpollSet()
{
    // forgetWatcher drops this watcher's descriptors and its place in passes under way, so the
    // dispatcher never calls this object after it is gone.
    if (m_dispatcher)
        m_dispatcher->forgetWatcher(this);
    m_notifier.reset();
    if (m_epoll >= 0)
        ::close(m_epoll);
}

EpollSet::Entry *EpollSet::entry(int fd)
{
    if (fd < 0 || size_t(fd) >= m_entries.size() || !m_entries[size_t(fd)].handler)
        return nullptr;
    return &m_entries[size_t(fd)];
}

const EpollSet::Entry *EpollSet::entry(int fd) const
{
    return const_cast<EpollSet *>(this)->entry(fd);
}

bool EpollSet::apply(int fd, Entry &e, quint32 events)
{
    events &= Readable | Writable;
    // add makes both notifiers together, so a read notifier means a write notifier exists too.
    if (e.readNotifier) {
        e.readNotifier->setEnabled(events & Readable);
        e.writeNotifier->setEnabled(events & Writable);
        e.events = events;
        return true;
    }
    if (m_dispatcher) {
        if (!m_dispatcher->watchDescriptor(fd, events, this))
            return false;
        e.events = events;
        return true;
    }
    if (events == 0) {
        // Out of the kernel's set: errors and hang-ups of a descriptor nobody watches would wake the loop
        // on every pass.
        if (e.inKernel)
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        e.inKernel = false;
        e.events = 0;
        return true;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key(fd, e.generation);
    if (::epoll_ctl(m_epoll, e.inKernel ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0)
        return false;
    e.inKernel = true;
    e.events = events;
    return true;
}

bool EpollSet::add(int fd, quint32 events, Handler handler)
{
    if (!isValid() || fd < 0 || !handler)
        return false;
    if (size_t(fd) >= m_entries.size())
        m_entries.resize(size_t(fd) + 1);
    // Adding a number already registered replaces the old registration; its new generation makes
    // events still queued for the old one be skipped.
    remove(fd);
    Entry &e = m_entries[size_t(fd)];
    e.generation = m_nextGeneration++;
    e.handler = std::make_shared<Handler>(std::move(handler));
    if (m_directCount < m_directLimit) {
        ++m_directCount;
        const quint32 generation = e.generation;
        e.readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        e.readNotifier->setEnabled(false);
        connect(e.readNotifier, &QSocketNotifier::activated, this,
                [this, fd, generation] { dispatchDirect(fd, generation, Readable); });
        e.writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        e.writeNotifier->setEnabled(false);
        connect(e.writeNotifier, &QSocketNotifier::activated, this,
                [this, fd, generation] { dispatchDirect(fd, generation, Writable); });
    }
    if (!apply(fd, e, events)) {
        // A failed registration leaves a null handler, so entry() treats the number as
        // unregistered.
        e = Entry{};
        return false;
    }
    return true;
}

bool EpollSet::setEvents(int fd, quint32 events)
{
    Entry *e = entry(fd);
    if (!e)
        return false;
    // Bits other than Readable and Writable are ignored, and an unchanged mask costs no system
    // call.
    if ((events & (Readable | Writable)) == e->events)
        return true;
    return apply(fd, *e, events);
}

quint32 EpollSet::events(int fd) const
{
    const Entry *e = entry(fd);
    return e ? e->events : 0;
}

void EpollSet::remove(int fd)
{
    Entry *e = entry(fd);
    if (!e)
        return;
    if (m_dispatcher)
        m_dispatcher->unwatchDescriptor(fd);
    else
        apply(fd, *e, 0);
    if (e->readNotifier) {
        // A handler may remove its own descriptor while its notifier is still sending.
        e->readNotifier->deleteLater();
        e->writeNotifier->deleteLater();
        // Frees a direct place, so a later add can be watched by notifiers again.
        --m_directCount;
    }
    *e = Entry{};
}

void EpollSet::runHandler(Entry &e, quint32 events)
{
    if (m_beforeWake)
        m_beforeWake();
    // The handler may remove itself: it stays alive until it returns.
    const std::shared_ptr<Handler> handler = e.handler;
    (*handler)(events);
    if (m_afterWake)
        m_afterWake();
}

void EpollSet::dispatchDirect(int fd, quint32 generation, quint32 events)
{
    Entry *e = entry(fd);
    // Skips a notifier of a replaced registration whose deletion is still pending, and readiness
    // for what the entry no longer watches.
    if (!e || e->generation != generation || !(e->events & events))
        return;
    runHandler(*e, events);
}

void EpollSet::setWakeHooks(std::function<void()> before, std::function<void()> after)
{
    m_beforeWake = std::move(before);
    m_afterWake = std::move(after);
}

void EpollSet::descriptorReady(int fd, quint32 events)
{
    Entry *e = entry(fd);
    if (!e)
        return;
    // Masked again against what the entry watches now, as an earlier handler of the same pass may
    // have changed it.
    events &= e->events;
    if (events == 0)
        return;
    // The handler may remove itself: it stays alive until it returns.
    const std::shared_ptr<Handler> handler = e->handler;
    (*handler)(events);
}

void EpollSet::passBegins()
{
    if (m_beforeWake)
        m_beforeWake();
}

void EpollSet::passEnds()
{
    if (m_afterWake)
        m_afterWake();
}

void EpollSet::dispatch()
{
    epoll_event ready[EventsPerWake];
    int count;
    do
        count = ::epoll_wait(m_epoll, ready, EventsPerWake, 0);
    while (count < 0 && errno == EINTR);
    if (count <= 0)
        return;
    if (m_beforeWake)
        m_beforeWake();
    for (int i = 0; i < count; ++i) {
        const int fd = int(quint32(ready[i].data.u64));
        const quint32 generation = quint32(ready[i].data.u64 >> 32);
        // An earlier handler of this pass may have removed or replaced the descriptor, or changed what it
        // watches.
        Entry *e = entry(fd);
        if (!e || e->generation != generation)
            continue;
        quint32 events = ready[i].events;
        // Watching only Readable and getting EPOLLHUP reports Readable, so the handler's read
        // meets the hang-up.
        if (events & (EPOLLERR | EPOLLHUP))
            events |= e->events;
        events &= e->events;
        if (events == 0)
            continue;
        // The handler may remove itself: it stays alive until it returns.
        const std::shared_ptr<Handler> handler = e->handler;
        (*handler)(events);
    }
    if (m_afterWake)
        m_afterWake();
}

} // namespace quarvo
