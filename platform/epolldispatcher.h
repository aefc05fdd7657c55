#pragma once

#include <QAbstractEventDispatcher>
#include <QList>
#include <QVarLengthArray>

#include <atomic>
#include <chrono>
#include <vector>

class QSocketNotifier;

namespace quarvo {

// Takes the ready descriptors of one pass of the event loop directly from the dispatcher, without an event
// per descriptor. The dispatcher calls passBegins before the first ready descriptor of a watcher in a pass
// and passEnds after the pass's last ready descriptor has been handled.
class DescriptorWatcher
{
public:
    virtual ~DescriptorWatcher() = default;
    // `events`: what the descriptor is ready for, of what it watches; an error or hang-up reports all of it.
    virtual void descriptorReady(int fd, quint32 events) = 0;
    virtual void passBegins() {}
    virtual void passEnds() {}
};

// The event loop of a program that serves many connections: one epoll instance holds every watched
// descriptor (socket notifiers, descriptors of a DescriptorWatcher, the wake-up event), so a pass costs one
// wait call and work for the ready descriptors only, however many idle ones are registered. Timers are kept
// in a list ordered by deadline; all timer kinds are kept to the millisecond. Posted events are sent at
// the start of each pass; a post from the loop's own thread needs no system call to wake it.
// Install it before the application object: QCoreApplication::setEventDispatcher(new EpollEventDispatcher).
class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    static constexpr quint32 Readable = 0x1; // EPOLLIN
    static constexpr quint32 Writable = 0x4; // EPOLLOUT
    // Ready descriptors taken per pass at most; the rest come on the next pass.
    static constexpr int EventsPerPass = 64;

    explicit EpollEventDispatcher(QObject *parent = nullptr);
    ~EpollEventDispatcher() override;

    // The dispatcher of the calling thread when it is one of these, else null.
    static EpollEventDispatcher *current();

    bool isValid() const { return m_epoll >= 0 && m_wakeFd >= 0; }

    // Watches `fd` for `events` (Readable, Writable; 0: registered, but out of the kernel's set, so errors
    // and hang-ups of a descriptor nobody watches cannot wake the loop) on behalf of `watcher`, in place of
    // what it watched before. False when the kernel refused it or a socket notifier uses the descriptor.
    bool watchDescriptor(int fd, quint32 events, DescriptorWatcher *watcher);
    // Forgets `fd`; call before closing it.
    void unwatchDescriptor(int fd);
    // Forgets every descriptor of `watcher`; call before it goes away.
    void forgetWatcher(DescriptorWatcher *watcher);

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    using Clock = std::chrono::steady_clock;

    struct Slot
    {
        QSocketNotifier *notifiers[3] = {}; // read, write, exception
        DescriptorWatcher *watcher = nullptr;
        quint32 watched = 0;    // what the watcher watches
        quint32 generation = 0; // told apart from an earlier registration of the same number
        quint32 inKernel = 0;   // what the kernel watches for it; 0: not in the kernel's set
        bool used() const { return watcher || notifiers[0] || notifiers[1] || notifiers[2]; }
    };
    struct Timer
    {
        int id;
        qint64 interval;
        Qt::TimerType type;
        QObject *object;
        Clock::time_point deadline;
        bool active = false; // its event is being sent (a nested loop must not send it again)
    };
    Slot *slot(int fd);
    bool sync(int fd);
    int waitTimeout(bool canWait, bool includeTimers) const;
    int dispatchReady(int timeout);
    int activateTimers();
    Timer *timer(int timerId);
    void drainWake();

    int m_epoll = -1;
    int m_wakeFd = -1;
    std::vector<Slot> m_slots; // by descriptor number
    quint32 m_nextGeneration = 1;
    std::vector<Timer> m_timers;
    // The watchers begun in each pass under way (an outer one, and those of loops nested in its handlers).
    using PassWatchers = QVarLengthArray<DescriptorWatcher *, 4>;
    std::vector<PassWatchers *> m_passLists;
    // A post or interrupt since the pass began: the next wait must not block. Set from any thread.
    std::atomic<bool> m_woken{false};
    std::atomic<bool> m_interrupt{false};
};

} // namespace quarvo
