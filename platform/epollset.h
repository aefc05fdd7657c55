#pragma once

#include "platform/epolldispatcher.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <vector>

namespace quarvo {

// Readiness of many descriptors through one epoll instance, which the event loop watches as a single
// descriptor: a wake-up costs only the descriptors that are ready, however many idle ones are registered
// (the event loop's own notifiers are all polled on every pass). Level-triggered, like a socket notifier:
// a handler is called on each pass while its descriptor stays ready for what it watches. Errors and
// hang-ups are reported as what the descriptor watches, so the handler's read or write sees them. A
// descriptor that watches nothing is taken out of the kernel's set, so it costs nothing and cannot wake
// the loop. Handlers may add, change and remove any descriptor, their own included.
// The first few descriptors (directLimit) are watched by the event loop itself, each with its own
// notifiers: with one or two peers, the usual case, a wake-up then needs no second wait call. Later ones go
// to the epoll instance, so the loop's own work stays bounded however many peers there are.
// Under an EpollEventDispatcher every descriptor is watched by the dispatcher's own epoll instance instead,
// and a wake-up of the loop is one pass of the dispatcher.
class EpollSet : public QObject, private DescriptorWatcher
{
    Q_OBJECT
public:
    static constexpr quint32 Readable = 0x1; // EPOLLIN
    static constexpr quint32 Writable = 0x4; // EPOLLOUT
    using Handler = std::function<void(quint32 events)>;

    // Ready descriptors handled per wake-up at most; the rest come on the next pass.
    static constexpr int EventsPerWake = 64;

    static constexpr int DefaultDirectLimit = 4;

    explicit EpollSet(int directLimit = DefaultDirectLimit, QObject *parent = nullptr);
    ~EpollSet() override;

    bool isValid() const { return m_dispatcher || m_epoll >= 0; }

    // Registers `fd` watching `events` (Readable, Writable or both; 0 for nothing yet). False when the
    // kernel refused it (the descriptor is then not registered).
    bool add(int fd, quint32 events, Handler handler);
    // What `fd` watches from now on; 0 for nothing.
    bool setEvents(int fd, quint32 events);
    quint32 events(int fd) const;
    // Forgets `fd`; call before closing it.
    void remove(int fd);
    // Called before and after the handlers of each wake-up that has ready descriptors (a user can collect
    // what its handlers produce and hand it on once per wake-up).
    void setWakeHooks(std::function<void()> before, std::function<void()> after);

private:
    struct Entry
    {
        std::shared_ptr<Handler> handler; // null: not registered
        quint32 events = 0;               // what the handler watches
        quint32 generation = 0;           // told apart from an earlier registration of the same number
        bool inKernel = false;
        // Watched by the event loop itself (see above).
        QSocketNotifier *readNotifier = nullptr;
        QSocketNotifier *writeNotifier = nullptr;
    };
    Entry *entry(int fd);
    const Entry *entry(int fd) const;
    bool apply(int fd, Entry &e, quint32 events);
    void dispatch();
    void dispatchDirect(int fd, quint32 generation, quint32 events);
    void runHandler(Entry &e, quint32 events);
    void descriptorReady(int fd, quint32 events) override;
    void passBegins() override;
    void passEnds() override;

    int m_directLimit;
    int m_directCount = 0;
    QPointer<EpollEventDispatcher> m_dispatcher;
    int m_epoll = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::vector<Entry> m_entries; // by descriptor number
    quint32 m_nextGeneration = 1;
    std::function<void()> m_beforeWake;
    std::function<void()> m_afterWake;
};

} // namespace quarvo
