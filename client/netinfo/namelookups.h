#pragma once

// Name look-ups of remote addresses on worker threads of idle priority, one per address. A worker never
// touches the window's rows: it hands its result (the name, or the failure) to the thread that owns this
// object, which remembers it and announces it. A cancelled look-up delivers nothing.

#include "platform/netlink.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

class QThreadPool;

namespace quarvo::client::netinfo {

// Resolves an address to a host name (a name is required, numeric answers count as failure). Runs on a
// worker thread and may block.
using TResolver = std::function<std::optional<QString>(const netlink::IpAddress &)>;
// The system's resolver (a name is required).
std::optional<QString> SystemResolve(const netlink::IpAddress &address);

class TNameLookups : public QObject
{
    Q_OBJECT
public:
    enum class State
    {
        None,
        Running,
        Resolved,
        Failed
    };

    explicit TNameLookups(TResolver resolver, int maxThreads = 4, QObject *parent = nullptr);
    ~TNameLookups() override;

    State state(const netlink::IpAddress &address) const;
    QString name(const netlink::IpAddress &address) const; // "" unless resolved
    // Starts a look-up unless one runs, or the address was resolved or failed before.
    void start(const netlink::IpAddress &address);
    // Asks a running look-up to stop: it delivers nothing and the address may be looked up again.
    void cancel(const netlink::IpAddress &address);
    // Forgets finished look-ups of addresses not in `needed` (keys) beyond the `spare` most recently
    // finished: the memory of names stays bounded by the rows shown, however many remote addresses came
    // and went while the window was open (a peer may connect from ever new addresses). A forgotten address
    // that is shown again is looked up again.
    static constexpr int SpareEntries = 1024;
    void forget(const QSet<QByteArray> &needed, int spare = SpareEntries);
    // Addresses remembered (running or finished).
    int remembered() const { return int(m_entries.size()); }

    int running() const;
    QList<netlink::IpAddress> runningAddresses() const;
    // The identity of an address in the look-ups' memory.
    static QByteArray keyOf(const netlink::IpAddress &address);

signals:
    // A look-up ended (resolved or failed); state() and name() tell which.
    void finished(const quarvo::netlink::IpAddress &address);

private:
    struct Entry
    {
        State state = State::None;
        QString name;
        std::shared_ptr<std::atomic<bool>> cancelled;
        quint64 finishedAs = 0; // the order of finishing
    };
    struct Shared; // what the workers may reach after this object is gone
    void deliver(const QByteArray &key, const std::shared_ptr<std::atomic<bool>> &token,
                 const std::optional<QString> &name);

    TResolver m_resolver;
    QThreadPool *m_pool;
    std::shared_ptr<Shared> m_shared;
    QHash<QByteArray, Entry> m_entries;
    QHash<QByteArray, netlink::IpAddress> m_addresses;
    quint64 m_finished = 0;
};

} // namespace quarvo::client::netinfo
