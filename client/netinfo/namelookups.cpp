/*
 * Runs reverse name look-ups of addresses on a thread pool and remembers each outcome under the
 * address key. start() records a Running entry with a fresh cancellation flag and queues a worker.
 * The worker calls the resolver and, unless cancelled, queues deliver() on this object's thread,
 * which marks the entry Resolved or Failed and emits finished(). Shared lets workers that outlive
 * this object see that there is no owner left.
 */
#include "client/netinfo/namelookups.h"

#include "platform/nameservices.h"

#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <vector>

namespace quarvo::client::netinfo {

// One family byte ahead of the address bytes keeps addresses of different families apart even when
// their bytes match.
QByteArray TNameLookups::keyOf(const netlink::IpAddress &a)
{
    QByteArray key(1, static_cast<char>(a.family));
    key.append(reinterpret_cast<const char *>(a.bytes.data()), a.size());
    return key;
}

std::optional<QString> SystemResolve(const netlink::IpAddress &address)
{
    return nameservices::hostName(address);
}

// The workers post their results through this; once the owner is gone, `owner` is null and they post
// nothing.
struct TNameLookups::Shared
{
    QMutex mutex;
    TNameLookups *owner = nullptr;
};

TNameLookups::TNameLookups(TResolver resolver, int maxThreads, QObject *parent)
    : QObject(parent), m_resolver(std::move(resolver)), m_pool(new QThreadPool),
      m_shared(std::make_shared<Shared>())
{
    m_pool->setMaxThreadCount(std::max(1, maxThreads));
    m_shared->owner = this;
}

TNameLookups::~TNameLookups()
{
    {
        // Cleared under the mutex a worker holds while posting, so each worker has either posted
        // already or sees null and posts nothing.
        QMutexLocker lock(&m_shared->mutex);
        m_shared->owner = nullptr;
    }
    // clear() drops look-ups still waiting in the queue; only workers already inside the resolver
    // remain.
    m_pool->clear();
    // A look-up in the system's resolver cannot be interrupted; its result goes nowhere. Wait a little
    // for the workers, then let them end on their own.
    if (m_pool->waitForDone(2000))
        delete m_pool;
}

TNameLookups::State TNameLookups::state(const netlink::IpAddress &address) const
{
    const auto i = m_entries.constFind(keyOf(address));
    return i == m_entries.constEnd() ? State::None : i->state;
}

QString TNameLookups::name(const netlink::IpAddress &address) const
{
    const auto i = m_entries.constFind(keyOf(address));
    return i == m_entries.constEnd() || i->state != State::Resolved ? QString() : i->name;
}

int TNameLookups::running() const
{
    int n = 0;
    for (const Entry &e : m_entries)
        n += e.state == State::Running;
    return n;
}

QList<netlink::IpAddress> TNameLookups::runningAddresses() const
{
    QList<netlink::IpAddress> list;
    for (auto i = m_entries.constBegin(); i != m_entries.constEnd(); ++i)
        if (i->state == State::Running)
            list.append(m_addresses.value(i.key()));
    return list;
}

void TNameLookups::start(const netlink::IpAddress &address)
{
    if (!m_resolver || address.family == 0)
        return;
    const QByteArray key = keyOf(address);
    // operator[] inserts a None entry for a new key. An existing entry, running or finished,
    // blocks a second look-up until cancel() or forget() removes it.
    Entry &entry = m_entries[key];
    if (entry.state != State::None)
        return;
    entry.state = State::Running;
    // A new flag per look-up lets deliver() ignore the result of an earlier, cancelled look-up of
    // the same address.
    entry.cancelled = std::make_shared<std::atomic<bool>>(false);
    m_addresses.insert(key, address);

    auto token = entry.cancelled;
    auto shared = m_shared;
    TResolver resolver = m_resolver;
    m_pool->start([shared, token, resolver, address, key] {
        QThread::currentThread()->setPriority(QThread::IdlePriority);
        // Checked before and after the blocking call: a look-up cancelled while queued never
        // resolves, and one cancelled meanwhile posts nothing.
        if (token->load())
            return;
        const std::optional<QString> name = resolver(address);
        if (token->load())
            return;
        QMutexLocker lock(&shared->mutex);
        if (!shared->owner)
            return;
        TNameLookups *owner = shared->owner;
        // Queued, so deliver() and every change to the entries happen on the thread that owns this
        // object.
        QMetaObject::invokeMethod(
            owner, [owner, key, token, name] { owner->deliver(key, token, name); }, Qt::QueuedConnection);
    });
}

void TNameLookups::cancel(const netlink::IpAddress &address)
{
    const QByteArray key = keyOf(address);
    const auto i = m_entries.find(key);
    if (i == m_entries.end() || i->state != State::Running)
        return;
    // The flag stops the worker; erasing the entry lets a later start() begin anew with a new
    // flag.
    i->cancelled->store(true);
    m_entries.erase(i);
    m_addresses.remove(key);
}

void TNameLookups::forget(const QSet<QByteArray> &needed, int spare)
{
    std::vector<std::pair<quint64, QByteArray>> unneeded;
    for (auto i = m_entries.constBegin(); i != m_entries.constEnd(); ++i)
        if (i->state != State::Running && !needed.contains(i.key()))
            unneeded.emplace_back(i->finishedAs, i.key());
    const auto excess = qsizetype(unneeded.size()) - std::max(spare, 0);
    if (excess <= 0)
        return;
    // nth_element brings the `excess` smallest finishing orders, the oldest results, to the front
    // without sorting the rest; five candidates finished as 1..5 with spare 3 lose orders 1 and 2.
    std::nth_element(unneeded.begin(), unneeded.begin() + excess, unneeded.end());
    for (qsizetype k = 0; k < excess; ++k) {
        m_entries.remove(unneeded[size_t(k)].second);
        m_addresses.remove(unneeded[size_t(k)].second);
    }
}

void TNameLookups::deliver(const QByteArray &key, const std::shared_ptr<std::atomic<bool>> &token,
                           const std::optional<QString> &name)
{
    const auto i = m_entries.find(key);
    // Cancelled, or a newer look-up of the same address took its place.
    if (token->load() || i == m_entries.end() || i->cancelled != token)
        return;
    i->state = name ? State::Resolved : State::Failed;
    // Finishing orders start at 1 and only grow, which is how forget() finds the oldest results.
    i->finishedAs = ++m_finished;
    i->name = name.value_or(QString());
    i->cancelled.reset();
    emit finished(m_addresses.value(key));
}

} // namespace quarvo::client::netinfo
