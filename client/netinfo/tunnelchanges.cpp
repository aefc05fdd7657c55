/*
 * Records a snapshot of the network's interfaces, addresses, routes and name servers, and later
 * lists how the current state differs from it. Each snapshot turns the records into text lines, so
 * DescribeChanges can compare them as plain strings; interfaces are compared by name together with
 * their up state. TTunnelChanges keeps one earlier snapshot and reads the current tables afresh on
 * each ChangesNow call. The tables come from the kernel unless SetSource supplies another source,
 * and TunnelChanges gives the shared instance.
 */
#include "client/netinfo/tunnelchanges.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <linux/rtnetlink.h>
#include <net/if.h>

namespace quarvo::client::netinfo {

namespace {
// Interfaces missing from the link list still get a name, such as "if7" for index 7, so their
// lines stay comparable between snapshots.
QString nameOf(const QHash<int, QString> &names, int index)
{
    const QString name = names.value(index);
    return name.isEmpty() ? QStringLiteral("if%1").arg(index) : name;
}

QString routeText(const netlink::RouteRecord &r, const QHash<int, QString> &names)
{
    // A destination with no family or a zero prefix is a default route; the IPv6 one is told apart
    // so it never matches the IPv4 default line. For example, a unicast main-table route with a
    // gateway, interface eth0 and priority 100 reads "<destination>/<prefix> via <gateway> dev
    // eth0 metric 100".
    QString destination = r.destination.family == 0 || r.prefixLength == 0
                              ? QStringLiteral("default")
                              : r.destination.toString() + QLatin1Char('/') + QString::number(r.prefixLength);
    if (r.prefixLength == 0 && r.destination.family == AF_INET6)
        destination = QStringLiteral("default (IPv6)");
    QString text = destination;
    if (r.gateway.family != 0)
        text += QStringLiteral(" via ") + r.gateway.toString();
    if (r.interfaceIndex)
        text += QStringLiteral(" dev ") + nameOf(names, r.interfaceIndex);
    if (r.type != RTN_UNICAST)
        text += QStringLiteral(" type %1").arg(r.type);
    if (r.priority)
        text += QStringLiteral(" metric %1").arg(r.priority);
    if (r.table != RT_TABLE_MAIN)
        text += QStringLiteral(" table %1").arg(r.table);
    return text;
}

// Lines in `a` that are not in `b`, in a's order.
QStringList missingFrom(const QStringList &a, const QStringList &b)
{
    // Membership ignores counts, so a line present twice in `a` and once in `b` is not reported.
    const QSet<QString> other(b.cbegin(), b.cend());
    QStringList out;
    for (const QString &line : a)
        if (!other.contains(line))
            out.append(line);
    return out;
}
} // namespace

TNetworkSnapshot TNetworkSnapshot::Make(const std::vector<netlink::LinkRecord> &links,
                                        const std::vector<netlink::AddressRecord> &addresses,
                                        const std::vector<netlink::RouteRecord> &routes,
                                        const QStringList &nameServers, const QDateTime &when)
{
    TNetworkSnapshot s;
    s.taken = when;
    QHash<int, QString> names;
    for (const netlink::LinkRecord &l : links) {
        names.insert(l.index, l.name);
        s.interfaces.insert(l.name, (l.flags & IFF_UP) != 0);
    }
    for (const netlink::AddressRecord &a : addresses)
        s.addresses.append(QStringLiteral("%1/%2 on %3")
                               .arg(a.address.toString())
                               .arg(a.prefixLength)
                               .arg(nameOf(names, a.interfaceIndex)));
    for (const netlink::RouteRecord &r : routes)
        s.routes.append(routeText(r, names));
    // Routes that produce the same text collapse to one line, so they are compared only once.
    s.routes.removeDuplicates();
    s.nameServers = nameServers;
    return s;
}

TNetworkSnapshot TNetworkSnapshot::Take(INetTables &tables, const QString &resolverFile,
                                        const QDateTime &when)
{
    std::vector<netlink::LinkRecord> links;
    std::vector<netlink::AddressRecord> addresses;
    std::vector<netlink::RouteRecord> routes;
    // Each table is read only while the previous reads succeeded. The snapshot is still made from
    // whatever was read, and the first error is kept in `error`.
    int error = tables.Links(links);
    if (!error)
        error = tables.Addresses(addresses);
    if (!error)
        error = tables.Routes(routes);
    QStringList servers;
    QFile file(resolverFile);
    // An unreadable resolver file gives an empty server list and no error; at most 256 KiB of the
    // file are read.
    if (file.open(QIODevice::ReadOnly))
        servers = NameServersOf(file.read(256 * 1024));
    TNetworkSnapshot s = Make(links, addresses, routes, servers, when);
    if (error)
        s.error = netlink::errorText(error);
    return s;
}

QStringList NameServersOf(const QByteArray &resolverConf)
{
    QStringList servers;
    for (const QByteArray &raw : resolverConf.split('\n')) {
        const QByteArray line = raw.simplified();
        // simplified() trims the line and folds runs of whitespace, so a tab after the keyword
        // still matches. The 11 bytes of "nameserver " are then skipped, and only the first word
        // is kept, which drops any trailing text.
        if (!line.startsWith("nameserver "))
            continue;
        const QString address = QString::fromLatin1(line.mid(11)).section(QLatin1Char(' '), 0, 0);
        if (!address.isEmpty())
            servers.append(address);
    }
    return servers;
}

QStringList DescribeChanges(const TNetworkSnapshot &before, const TNetworkSnapshot &after)
{
    QStringList out;
    for (auto it = after.interfaces.cbegin(); it != after.interfaces.cend(); ++it) {
        if (!before.interfaces.contains(it.key()))
            out.append(QStringLiteral("Added interface: %1 (%2)").arg(it.key(), it.value() ? "up" : "down"));
        else if (before.interfaces.value(it.key()) != it.value())
            out.append(QStringLiteral("Interface %1: now %2").arg(it.key(), it.value() ? "up" : "down"));
    }
    for (auto it = before.interfaces.cbegin(); it != before.interfaces.cend(); ++it)
        if (!after.interfaces.contains(it.key()))
            out.append(QStringLiteral("Removed interface: %1").arg(it.key()));
    for (const QString &a : missingFrom(after.addresses, before.addresses))
        out.append(QStringLiteral("Added address: ") + a);
    for (const QString &a : missingFrom(before.addresses, after.addresses))
        out.append(QStringLiteral("Removed address: ") + a);
    for (const QString &r : missingFrom(after.routes, before.routes))
        out.append(QStringLiteral("Added route: ") + r);
    for (const QString &r : missingFrom(before.routes, after.routes))
        out.append(QStringLiteral("Removed route: ") + r);
    // The lists are compared in order, so the same servers in a new order are reported as a
    // change.
    if (before.nameServers != after.nameServers) {
        const auto list = [](const QStringList &l) {
            return l.isEmpty() ? QStringLiteral("none") : l.join(QStringLiteral(", "));
        };
        out.append(QStringLiteral("Name servers: before %1; now %2")
                       .arg(list(before.nameServers), list(after.nameServers)));
    }
    return out;
}

TTunnelChanges::TTunnelChanges(QObject *parent) : QObject(parent), m_tables(&m_kernel) {}

void TTunnelChanges::SetSource(INetTables *tables, const QString &resolverFile)
{
    // A null source restores the kernel tables. The pointer is not owned, so the given tables must
    // outlive their use here.
    m_tables = tables ? tables : &m_kernel;
    m_resolverFile = resolverFile;
}

void TTunnelChanges::TakeSnapshot()
{
    // Replaces any earlier snapshot before listeners are told.
    m_before = TNetworkSnapshot::Take(*m_tables, m_resolverFile, QDateTime::currentDateTime());
    emit snapshotTaken();
}

QStringList TTunnelChanges::ChangesNow() const
{
    if (!HasSnapshot())
        return {NoSnapshotText};
    QStringList out{QStringLiteral("Changes since the snapshot taken before the tunnel started (%1):")
                        .arg(m_before.taken.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")))};
    if (!m_before.error.isEmpty())
        out.append(QStringLiteral("The snapshot is incomplete: ") + m_before.error);
    // A fresh snapshot is taken on every call, so two calls can give different answers.
    const TNetworkSnapshot now =
        TNetworkSnapshot::Take(*m_tables, m_resolverFile, QDateTime::currentDateTime());
    if (!now.error.isEmpty())
        out.append(QStringLiteral("The tables could not be read now: ") + now.error);
    const QStringList changes = DescribeChanges(m_before, now);
    out.append(changes.isEmpty() ? QStringList{NoChangesText} : changes);
    return out;
}

TTunnelChanges &TunnelChanges()
{
    // Created on first use and shared by every caller for the rest of the program.
    static TTunnelChanges changes;
    return changes;
}

} // namespace quarvo::client::netinfo
