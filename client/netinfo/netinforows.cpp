/*
 * Builds the rows of the network information tables from netlink, socket-diagnostic, socket-owner
 * and kernel counter records. It also describes each table: its action caption and hint, its
 * report line format, and its columns with the way each one sorts. Each row carries display cells
 * and a byte key made from the fields that identify the entry, so a refresh can match fresh rows
 * to shown ones; statistics rows key by protocol and label. Numbers are shown with locale group
 * separators, and kernel state codes map by number onto fixed name lists. The sort-key functions
 * pad addresses, numbers and endpoints so that fields of unequal length line up when compared as
 * text.
 */
#include "client/netinfo/netinforows.h"

#include <QHash>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

namespace quarvo::client::netinfo {

namespace {

// One row per table: the action's caption (with its accelerator) and hint, the report's line format and
// the columns with the way each one sorts.
struct ColumnRow
{
    // Caption shown in the column header.
    const char *caption;
    // Column width handed on through ColumnSpec; the report layout uses the table's format, not
    // this.
    int width;
    bool rightAligned;
    // Chooses how SortKeyText turns the column's cells into sort text.
    SortKey sort;
};

struct TableRow
{
    const char *caption;
    const char *hint;
    // printf-like report line with one "%[-]<width>s" per column, parsed by FormatLine.
    const char *format;
    std::vector<ColumnRow> columns;
};

// Indexes by table type with no bounds check; every public caller tests validType first. The
// entries are in table type order.
const TableRow &tableRow(int type)
{
    constexpr SortKey T = SortKey::Text, A = SortKey::Address, N = SortKey::Number, E = SortKey::Endpoint;
    static const TableRow Tables[TableTypeCount] = {
        {"&NIC Table",
         "NIC Table",
         "%-80s %-17s %25s %9s",
         {{"Name", 280, false, T},
          {"MAC Address", 120, false, T},
          {"Speed", 130, true, N},
          {"Number", 100, true, N}}},
        {"&ARP Table",
         "ARP Table",
         "%-8s %-40s %-17s %-11s %9s",
         {{"Protocol", 70, false, T},
          {"IP Address", 150, false, A},
          {"MAC Address", 120, false, T},
          {"State", 100, false, T},
          {"Interface", 100, true, N}}},
        {"IP A&ddress Table",
         "IP Address Table",
         "%-8s %-50s %-15s %9s",
         {{"Protocol", 70, false, T},
          {"IP Address", 150, false, A},
          {"Netmask", 110, false, A},
          {"Interface", 100, true, N}}},
        {"R&oute Table",
         "Route Table",
         "%-8s %-44s %-15s %-15s %-15s %9s",
         {{"Protocol", 70, false, T},
          {"Network Destination", 150, false, A},
          {"Netmask", 110, false, A},
          {"Gateway", 150, false, A},
          {"Interface", 110, false, A},
          {"Metric", 60, true, N}}},
        {"Conn&ections Table",
         "Connections Table",
         "%-8s %-58s %-80s %-12s %-80s",
         {{"Protocol", 70, false, T},
          {"Local Address", 200, false, E},
          {"Remote Address", 200, false, E},
          {"State", 100, false, T},
          {"Process", 300, false, T}}},
        {"Inter&face Statistics",
         "Interface Statistics",
         "%-21s %25s %25s",
         {{"Interface Description", 210, false, T}, {"Received", 130, true, N}, {"Sent", 130, true, N}}},
        {"&IP Statistics",
         "IP Statistics",
         "%-8s %-33s %25s",
         {{"Protocol", 70, false, T}, {"IP Description", 210, false, T}, {"Value", 130, false, N}}},
        {"I&CMP Statistics",
         "ICMP Statistics",
         "%-8s %-23s %25s %25s",
         {{"Protocol", 70, false, T},
          {"ICMP Description", 210, false, T},
          {"Received", 130, false, N},
          {"Sent", 130, false, N}}},
        {"TC&P Statistics",
         "TCP Statistics",
         "%-8s %-26s %25s",
         {{"Protocol", 70, false, T}, {"TCP Description", 210, false, T}, {"Value", 130, false, N}}},
        {"&UDP Statistics",
         "UDP Statistics",
         "%-8s %-18s %25s",
         {{"Protocol", 70, false, T}, {"UDP Description", 210, false, T}, {"Value", 130, false, N}}},
    };
    return Tables[type];
}

bool validType(int type)
{
    return type >= 0 && type < TableTypeCount;
}

// Appends raw bytes of a value to a row key.
template <typename T> void keyAdd(QByteArray &key, const T &value)
{
    // Copies the value's bytes as they lie in memory. A key therefore matches only keys built from
    // the same types in the same order; keys are compared, never read back.
    key.append(reinterpret_cast<const char *>(&value), sizeof value);
}

void keyAdd(QByteArray &key, const netlink::IpAddress &address)
{
    // The family byte comes first, so equal bytes of different families give different keys; then
    // only address.size() bytes follow.
    key.append(static_cast<char>(address.family));
    key.append(reinterpret_cast<const char *>(address.bytes.data()), address.size());
}

QString familyText(int family, const char *name)
{
    // Any family other than AF_INET6 reads as v4, so "IP" becomes "IPv4" or "IPv6".
    return QLatin1String(name) + (family == AF_INET6 ? QLatin1String("v6") : QLatin1String("v4"));
}

} // namespace

QString TableCaption(int type)
{
    // An out-of-range type gives empty text here; Columns gives an empty list and ReportFormat an
    // empty format.
    return validType(type) ? QString::fromLatin1(tableRow(type).caption) : QString();
}

QString TableHint(int type)
{
    return validType(type) ? QString::fromLatin1(tableRow(type).hint) : QString();
}

// Each ColumnSpec gets caption, width and alignment. The sort kind stays in the table and is read
// through ColumnSortKey.
QList<ColumnSpec> Columns(int type)
{
    QList<ColumnSpec> columns;
    if (validType(type))
        for (const ColumnRow &c : tableRow(type).columns)
            columns.append({QString::fromLatin1(c.caption), c.width, c.rightAligned});
    return columns;
}

SortKey ColumnSortKey(int type, int column, bool byName)
{
    // An unknown type or column falls back to plain text sorting.
    if (!validType(type) || column < 0 || column >= int(tableRow(type).columns.size()))
        return SortKey::Text;
    const SortKey key = tableRow(type).columns[size_t(column)].sort;
    // In the connections table "By Name" shows names in place of addresses: they sort as text.
    return byName && key == SortKey::Endpoint ? SortKey::Text : key;
}

QString ReportFormat(int type)
{
    return validType(type) ? QString::fromLatin1(tableRow(type).format) : QString();
}

// ---- vocabularies

const QStringList &TcpStateNames()
{
    // Position n - 1 holds the name for TcpStateNumber result n.
    static const QStringList names = {"CLOSED",      "LISTENING",  "SYN_SENT",   "SYN_RECEIVED",
                                      "ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2", "CLOSE_WAIT",
                                      "CLOSING",     "LAST_ACK",   "TIME_WAIT",  "DELETE_TCB"};
    return names;
}

const QStringList &NeighbourStateNames()
{
    // Index order matches the results of NeighbourStateNumber, with "?" last for states no known
    // bit describes.
    static const QStringList names = {"Unreachable", "Incomplete", "Probe",     "Delay",
                                      "Stale",       "Reachable",  "Permanent", "?"};
    return names;
}

const QStringList &InterfaceStatisticsLabels()
{
    // Label i names row i of InterfaceStatisticsRows, which picks these labels by position.
    static const QStringList labels = {"Bytes",    "Unicast Packets", "Non-unicast Packets",
                                       "Discards", "Errors",          "Unknown Protocols"};
    return labels;
}

const QStringList &IpStatisticsLabels()
{
    // One label per IP counter. The V4 and V6 name arrays in IpStatisticsRows follow this order,
    // one entry per label.
    static const QStringList labels = {"Packets Received",
                                       "Received Header Errors",
                                       "Received Address Errors",
                                       "Datagrams Forwarded",
                                       "Unknown Protocols Received",
                                       "Received Packets Discarded",
                                       "Received Packets Delivered",
                                       "Output Requests",
                                       "Routing Discards",
                                       "Discarded Output Packets",
                                       "Output Packet No Route",
                                       "Reassembly Required",
                                       "Reassembly Successful",
                                       "Reassembly Failures",
                                       "Datagrams Successfully Fragmented",
                                       "Datagrams Failing Fragmentation",
                                       "Fragments Created"};
    return labels;
}

const QStringList &Icmp4StatisticsLabels()
{
    // Paired by position with the V4 name pairs in IcmpStatisticsRows.
    static const QStringList labels = {"Messages",
                                       "Errors",
                                       "Destination Unreachable",
                                       "Time Exceeded",
                                       "Parameter Problems",
                                       "Source Quenchs",
                                       "Redirects",
                                       "Echos",
                                       "Echo Replies",
                                       "Timestamps",
                                       "Timestamp Replies",
                                       "Address Masks",
                                       "Address Mask Replies",
                                       "Router Solicitations",
                                       "Router Advertisements"};
    return labels;
}

const QStringList &Icmp6StatisticsLabels()
{
    // Paired by position with the V6 name pairs in IcmpStatisticsRows.
    static const QStringList labels = {"Messages",
                                       "Errors",
                                       "Destination Unreachable",
                                       "Packet Too Big",
                                       "Time Exceeded",
                                       "Parameter Problems",
                                       "Echos",
                                       "Echo Replies",
                                       "MLD Queries",
                                       "MLD Reports",
                                       "MLD Dones",
                                       "Router Solicitations",
                                       "Router Advertisements",
                                       "Neighbor Solicitations",
                                       "Neighbor Advertisements",
                                       "Redirects",
                                       "Router Renumberings"};
    return labels;
}

const QStringList &TcpStatisticsLabels()
{
    // Paired by position with the counter names in TcpStatisticsRows.
    static const QStringList labels = {
        "Active Opens",      "Passive Opens",         "Failed Connection Attempts",
        "Reset Connections", "Current Connections",   "Segments Received",
        "Segments Sent",     "Segments Retransmitted"};
    return labels;
}

const QStringList &UdpStatisticsLabels()
{
    // Paired by position with both the V4 and the V6 names in UdpStatisticsRows.
    static const QStringList labels = {"Datagrams Received", "No Ports", "Receive Errors", "Datagrams Sent"};
    return labels;
}

int TcpStateNumber(int kernelState)
{
    using namespace sockdiag;
    // Gives the 1-based position in TcpStateNames, and 0 for a kernel state not listed here. Both
    // TcpClose and TcpBoundInactive read as CLOSED. Example: TcpEstablished gives 5,
    // "ESTABLISHED".
    switch (kernelState) {
    case TcpClose:
    case TcpBoundInactive:
        return 1;
    case TcpListen:
        return 2;
    case TcpSynSent:
        return 3;
    case TcpSynRecv:
    case TcpNewSynRecv: // a connection request not yet accepted
        return 4;
    case TcpEstablished:
        return 5;
    case TcpFinWait1:
        return 6;
    case TcpFinWait2:
        return 7;
    case TcpCloseWait:
        return 8;
    case TcpClosing:
        return 9;
    case TcpLastAck:
        return 10;
    case TcpTimeWait:
        return 11;
    default:
        return 0;
    }
}

QString TcpStateText(int kernelState)
{
    // An unlisted state (0) gives empty text, not a name.
    const int n = TcpStateNumber(kernelState);
    return n > 0 ? TcpStateNames().at(n - 1) : QString();
}

// Gives a 0-based index into NeighbourStateNames by testing the bits in a fixed order, so the
// first match decides. Example: NUD_STALE together with NUD_PROBE gives 4, "Stale". A value with
// no known bit, 0 among them, gives 7, "?".
int NeighbourStateNumber(unsigned nudState)
{
    // The most telling bit wins; an entry that needs no resolution (NOARP) counts as permanent.
    if (nudState & NUD_PERMANENT)
        return 6;
    if (nudState & NUD_NOARP)
        return 6;
    if (nudState & NUD_REACHABLE)
        return 5;
    if (nudState & NUD_STALE)
        return 4;
    if (nudState & NUD_DELAY)
        return 3;
    if (nudState & NUD_PROBE)
        return 2;
    if (nudState & NUD_INCOMPLETE)
        return 1;
    if (nudState & NUD_FAILED)
        return 0;
    return 7;
}

QString NeighbourStateText(unsigned nudState)
{
    return NeighbourStateNames().at(NeighbourStateNumber(nudState));
}

// ---- texts

QString HardwareAddressText(const QByteArray &address)
{
    // Bytes as lowercase hex pairs joined by '-', for example 00-1a-2b-3c-4d-5e; an empty address
    // gives empty text.
    return QString::fromLatin1(address.toHex('-'));
}

QString NetmaskText(int prefixLength)
{
    prefixLength = std::clamp(prefixLength, 0, 32);
    const quint32 mask = prefixLength == 0 ? 0 : ~quint32(0) << (32 - prefixLength);
    return QStringLiteral("%1.%2.%3.%4")
        .arg(mask >> 24)
        .arg((mask >> 16) & 0xff)
        .arg((mask >> 8) & 0xff)
        .arg(mask & 0xff);
}

QString NumberText(const QLocale &locale, qint64 value)
{
    QLocale l = locale;
    // Clears OmitGroupSeparator so the locale's thousands separator always shows, for example
    // 1234567 as "1,234,567" in an English locale.
    l.setNumberOptions(l.numberOptions() & ~QLocale::OmitGroupSeparator);
    return l.toString(value);
}

// ---- tables

TNetInfoRows NicRows(const std::vector<netlink::LinkRecord> &links,
                     const std::function<netlink::LinkDetails(const netlink::LinkRecord &)> &details,
                     const QLocale &locale)
{
    TNetInfoRows rows;
    rows.reserve(links.size());
    for (const netlink::LinkRecord &link : links) {
        // `details` may be empty; the row then has no driver and no speed.
        const netlink::LinkDetails d = details ? details(link) : netlink::LinkDetails{};
        TNetInfoRow row;
        // Image number 1, the same as interface statistics rows.
        row.image = 1;
        row.interfaceIndex = link.index;
        // The interface index alone identifies a NIC row.
        keyAdd(row.key, link.index);
        const QString name =
            d.driver.isEmpty() ? link.name : link.name + QStringLiteral(" (%1)").arg(d.driver);
        // The driver's speed is in Mbit/s; the column shows bit/s.
        const QString speed = d.speedMbps > 0 ? NumberText(locale, d.speedMbps * 1000000) : QString();
        // Cells follow the NIC columns: the name with the driver in parentheses when known, the
        // MAC, the speed (empty when not positive, so 1000 Mbit/s shows as 1,000,000,000), and the
        // index.
        row.cells = {name, HardwareAddressText(link.hardwareAddress), speed, NumberText(locale, link.index)};
        rows.push_back(std::move(row));
    }
    return rows;
}

TNetInfoRows NeighbourRows(const std::vector<netlink::NeighbourRecord> &neighbours)
{
    TNetInfoRows rows;
    rows.reserve(neighbours.size());
    for (const netlink::NeighbourRecord &n : neighbours) {
        TNetInfoRow row;
        row.interfaceIndex = n.interfaceIndex;
        // Interface and address together key the entry, so the same address on two interfaces
        // gives two rows.
        keyAdd(row.key, n.interfaceIndex);
        keyAdd(row.key, n.address);
        // The interface column uses QString::number, so it has no group separators, unlike the NIC
        // table.
        row.cells = {familyText(n.address.family, "IP"), n.address.toString(),
                     HardwareAddressText(n.linkAddress), NeighbourStateText(n.state),
                     QString::number(n.interfaceIndex)};
        rows.push_back(std::move(row));
    }
    return rows;
}

TNetInfoRows AddressRows(const std::vector<netlink::AddressRecord> &addresses)
{
    TNetInfoRows rows;
    rows.reserve(addresses.size());
    for (const netlink::AddressRecord &a : addresses) {
        TNetInfoRow row;
        row.interfaceIndex = a.interfaceIndex;
        // Keyed like neighbour rows: interface index, then address.
        keyAdd(row.key, a.interfaceIndex);
        keyAdd(row.key, a.address);
        QString text = a.address.toString();
        // The zone of an address valid only on its link is the interface.
        if (a.address.family == AF_INET6 && a.scope == RT_SCOPE_LINK && a.interfaceIndex != 0)
            text += QLatin1Char('%') + QString::number(a.interfaceIndex);
        // Only IPv4 addresses get netmask text; IPv6 leaves that cell empty.
        row.cells = {familyText(a.address.family, "IP"), text,
                     a.address.family == AF_INET ? NetmaskText(a.prefixLength) : QString(),
                     QString::number(a.interfaceIndex)};
        rows.push_back(std::move(row));
    }
    return rows;
}

TNetInfoRows RouteRows(const std::vector<netlink::RouteRecord> &routes,
                       const std::vector<netlink::AddressRecord> &addresses)
{
    // The first IPv4 address of each interface stands for the interface in IPv4 routes.
    QHash<int, QString> interfaceAddress;
    // contains() keeps the first IPv4 address seen, so the order of `addresses` decides which one
    // an interface shows.
    for (const netlink::AddressRecord &a : addresses)
        if (a.address.family == AF_INET && !interfaceAddress.contains(a.interfaceIndex))
            interfaceAddress.insert(a.interfaceIndex, a.address.toString());
    // Shown in an IPv4 route's interface column when that interface has no IPv4 address.
    const QString noAddress = QStringLiteral("0.0.0.0");

    TNetInfoRows rows;
    rows.reserve(routes.size());
    for (const netlink::RouteRecord &r : routes) {
        TNetInfoRow row;
        row.interfaceIndex = r.interfaceIndex;
        // Interface, destination, prefix length, table, TOS and priority together key a route.
        // Routes that differ only in table or metric therefore stay separate rows.
        keyAdd(row.key, r.interfaceIndex);
        keyAdd(row.key, r.destination);
        // The key keeps the prefix length as one byte.
        keyAdd(row.key, static_cast<qint8>(r.prefixLength));
        keyAdd(row.key, r.table);
        keyAdd(row.key, r.tos);
        keyAdd(row.key, r.priority);
        const bool v4 = r.destination.family == AF_INET;
        const QString gateway =
            r.gateway.family == 0 || r.gateway.isUnspecified() ? OnLinkText : r.gateway.toString();
        // IPv4 routes show the prefix as a netmask and the interface by its address. IPv6 routes
        // add "/prefix" to the destination, leave the netmask empty and show the interface index.
        if (v4)
            row.cells = {QStringLiteral("IPv4"),
                         r.destination.toString(),
                         NetmaskText(r.prefixLength),
                         gateway,
                         interfaceAddress.value(r.interfaceIndex, noAddress),
                         QString::number(r.priority)};
        else
            row.cells = {QStringLiteral("IPv6"),
                         r.destination.toString() + QLatin1Char('/') + QString::number(r.prefixLength),
                         QString(),
                         gateway,
                         QString::number(r.interfaceIndex),
                         QString::number(r.priority)};
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- connections

namespace {

QString numericHost(const netlink::IpAddress &address, std::uint32_t interfaceIndex)
{
    // Non-IPv6 families show as plain text. IPv6 is bracketed so the port after the last colon
    // stays apart. A link-local address also gets "%index" when the index is known, for example
    // "[fe80::1%2]".
    if (address.family != AF_INET6)
        return address.toString();
    QString text = address.toString();
    if (address.isIpv6LinkLocal() && interfaceIndex != 0)
        text += QLatin1Char('%') + QString::number(interfaceIndex);
    return QLatin1Char('[') + text + QLatin1Char(']');
}

QString serviceText(quint16 port, bool udp, const TEndpointNames &names)
{
    // A name is used only when names are wanted, a lookup is set, and it finds one; otherwise the
    // port number is shown.
    if (names.byName && names.service) {
        const QString name = names.service(port, udp);
        if (!name.isEmpty())
            return name;
    }
    return QString::number(port);
}

} // namespace

QString LocalAddressText(const sockdiag::InetSocket &s, const TEndpointNames &names)
{
    const bool udp = s.protocol == IPPROTO_UDP;
    // With names on, every local address shows as names.hostName, whatever the socket's address
    // is.
    const QString host = names.byName ? names.hostName : numericHost(s.local, s.interfaceIndex);
    return host + QLatin1Char(':') + serviceText(s.localPort, udp, names);
}

QString RemoteAddressText(const sockdiag::InetSocket &s, const TEndpointNames &names)
{
    // UDP rows show no remote end.
    if (s.protocol == IPPROTO_UDP)
        return QStringLiteral("*:*");
    QString host;
    // A wildcard remote shows the own host name; otherwise the resolver is asked. An empty answer,
    // or no resolver, falls back to numeric text.
    if (names.byName) {
        if (s.remote.isUnspecified())
            host = names.hostName;
        else if (names.resolved)
            host = names.resolved(s.remote);
    }
    if (host.isEmpty())
        host = numericHost(s.remote, s.interfaceIndex);
    // Remote services are looked up as TCP, since UDP returned above.
    return host + QLatin1Char(':') + serviceText(s.remotePort, false, names);
}

QString ProcessText(const procsockets::SocketOwners &owners, std::uint32_t inode)
{
    // Inode 0 skips the lookup. No owner, or an owner with an empty program name, gives "?:0";
    // otherwise the text is "program:pid".
    const procsockets::Owner *owner = inode ? owners.find(inode) : nullptr;
    if (!owner || owner->program.isEmpty())
        return QStringLiteral("?:0");
    return owner->program + QLatin1Char(':') + QString::number(owner->pid);
}

TNetInfoRows ConnectionRows(const std::vector<sockdiag::InetSocket> &sockets,
                            const procsockets::SocketOwners &owners, const TEndpointNames &names)
{
    TNetInfoRows rows;
    rows.reserve(sockets.size());
    QHash<int, QString> processes; // pid -> text, made once per process
    for (const sockdiag::InetSocket &s : sockets) {
        TNetInfoRow row;
        const bool udp = s.protocol == IPPROTO_UDP;
        keyAdd(row.key, static_cast<qint8>(s.protocol));
        keyAdd(row.key, s.local);
        keyAdd(row.key, s.localPort);
        keyAdd(row.key, s.remote);
        keyAdd(row.key, s.remotePort);
        keyAdd(row.key, s.cookie); // two sockets may share their endpoints (listeners with SO_REUSEPORT)
        // The whole socket record travels with the row.
        row.socket = s;
        QString process;
        const procsockets::Owner *owner = s.inode ? owners.find(s.inode) : nullptr;
        if (owner) {
            // The first socket found for a pid fixes that process's text for all its other sockets
            // in this call.
            auto p = processes.find(owner->pid);
            if (p == processes.end())
                p = processes.insert(owner->pid, ProcessText(owners, s.inode));
            process = p.value();
        } else {
            process = QStringLiteral("?:0");
        }
        // UDP rows leave the state cell empty.
        row.cells = {familyText(s.family, udp ? "UDP" : "TCP"), LocalAddressText(s, names),
                     RemoteAddressText(s, names), udp ? QString() : TcpStateText(s.state), process};
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- statistics

namespace {

// A counter's text; "" when the kernel has no such counter. Counters of single ICMP message types are
// only listed once such a message was seen: missing means 0.
QString counterText(const netstats::Counters &counters, const char *name, const QLocale &locale)
{
    // A null name stands for a counter Linux does not keep and gives an empty cell.
    if (!name)
        return {};
    const QString key = QString::fromLatin1(name);
    const auto i = counters.constFind(key);
    if (i != counters.constEnd())
        return NumberText(locale, i.value());
    if (key.startsWith(QLatin1String("IcmpMsg.")) || key.startsWith(QLatin1String("Icmp6InType")) ||
        key.startsWith(QLatin1String("Icmp6OutType")))
        return NumberText(locale, 0);
    return {};
}

TNetInfoRow statisticsRow(const QString &protocol, const QString &label, QStringList values)
{
    TNetInfoRow row;
    // The key is "protocol|label", so the same counter keeps its row across refreshes.
    row.key = (protocol + QLatin1Char('|') + label).toUtf8();
    row.cells = QStringList{protocol, label} + values;
    return row;
}

struct Pair
{
    const char *first;
    const char *second;
};

// `names` must hold at least one entry per label, in label order; the labels decide how many rows
// are added.
void addSingles(TNetInfoRows &rows, const QString &protocol, const QStringList &labels,
                const char *const *names, const netstats::Counters &counters, const QLocale &locale)
{
    for (qsizetype i = 0; i < labels.size(); ++i)
        rows.push_back(statisticsRow(protocol, labels[i], {counterText(counters, names[i], locale)}));
}

// Each pair is the received counter, then the sent counter, filling the Received and Sent cells.
void addPairs(TNetInfoRows &rows, const QString &protocol, const QStringList &labels, const Pair *names,
              const netstats::Counters &counters, const QLocale &locale)
{
    for (qsizetype i = 0; i < labels.size(); ++i)
        rows.push_back(statisticsRow(
            protocol, labels[i],
            {counterText(counters, names[i].first, locale), counterText(counters, names[i].second, locale)}));
}

} // namespace

TNetInfoRows InterfaceStatisticsRows(const std::vector<netlink::LinkRecord> &links, int interfaceFilter,
                                     const QLocale &locale)
{
    // Sums the counters of every link that has them into one set of totals. When `interfaceFilter`
    // is not -1, only the link with that index is summed.
    netlink::LinkCounters sum;
    for (const netlink::LinkRecord &link : links) {
        if (!link.hasCounters || (interfaceFilter != -1 && link.index != interfaceFilter))
            continue;
        const netlink::LinkCounters &c = link.counters;
        sum.rxBytes += c.rxBytes;
        sum.txBytes += c.txBytes;
        sum.rxPackets += c.rxPackets;
        sum.txPackets += c.txPackets;
        sum.rxMulticast += c.rxMulticast;
        sum.rxDropped += c.rxDropped;
        sum.txDropped += c.txDropped;
        sum.rxErrors += c.rxErrors;
        sum.txErrors += c.txErrors;
        sum.rxNoHandler += c.rxNoHandler;
    }
    auto n = [&](std::uint64_t v) { return NumberText(locale, static_cast<qint64>(v)); };
    const QStringList &labels = InterfaceStatisticsLabels();
    // The kernel counts received multicast packets apart but not sent ones: sent unicast is every sent
    // packet, sent non-unicast is not known.
    const std::uint64_t rxUnicast = sum.rxPackets >= sum.rxMulticast ? sum.rxPackets - sum.rxMulticast : 0;
    // rxUnicast is clamped at 0 when multicast exceeds received packets, so the unsigned
    // subtraction cannot wrap. Example: 1000 received and 40 multicast give 960 unicast.
    const QList<QStringList> cells = {
        {labels[0], n(sum.rxBytes), n(sum.txBytes)},   {labels[1], n(rxUnicast), n(sum.txPackets)},
        {labels[2], n(sum.rxMulticast), QString()},    {labels[3], n(sum.rxDropped), n(sum.txDropped)},
        {labels[4], n(sum.rxErrors), n(sum.txErrors)}, {labels[5], n(sum.rxNoHandler), QString()},
    };
    TNetInfoRows rows;
    for (const QStringList &c : cells) {
        TNetInfoRow row;
        row.image = 1;
        // The label alone keys these rows, since all interfaces share them.
        row.key = c.first().toUtf8();
        row.cells = c;
        rows.push_back(std::move(row));
    }
    return rows;
}

TNetInfoRows IpStatisticsRows(const netstats::Counters &v4, const netstats::Counters *v6,
                              const QLocale &locale)
{
    // In the order of the labels; Linux keeps no count of discarded routing entries.
    static const char *const V4[] = {"Ip.InReceives",    "Ip.InHdrErrors",     "Ip.InAddrErrors",
                                     "Ip.ForwDatagrams", "Ip.InUnknownProtos", "Ip.InDiscards",
                                     "Ip.InDelivers",    "Ip.OutRequests",     nullptr,
                                     "Ip.OutDiscards",   "Ip.OutNoRoutes",     "Ip.ReasmReqds",
                                     "Ip.ReasmOKs",      "Ip.ReasmFails",      "Ip.FragOKs",
                                     "Ip.FragFails",     "Ip.FragCreates"};
    static const char *const V6[] = {"Ip6InReceives",       "Ip6InHdrErrors",     "Ip6InAddrErrors",
                                     "Ip6OutForwDatagrams", "Ip6InUnknownProtos", "Ip6InDiscards",
                                     "Ip6InDelivers",       "Ip6OutRequests",     nullptr,
                                     "Ip6OutDiscards",      "Ip6OutNoRoutes",     "Ip6ReasmReqds",
                                     "Ip6ReasmOKs",         "Ip6ReasmFails",      "Ip6FragOKs",
                                     "Ip6FragFails",        "Ip6FragCreates"};
    TNetInfoRows rows;
    // `v6` is optional; without it only IPv4 rows are built. This holds for the ICMP and UDP
    // tables as well.
    addSingles(rows, QStringLiteral("IPv4"), IpStatisticsLabels(), V4, v4, locale);
    if (v6)
        addSingles(rows, QStringLiteral("IPv6"), IpStatisticsLabels(), V6, *v6, locale);
    return rows;
}

TNetInfoRows IcmpStatisticsRows(const netstats::Counters &v4, const netstats::Counters *v6,
                                const QLocale &locale)
{
    // Each entry is the received name, then the sent name, in the order of Icmp4StatisticsLabels.
    static const Pair V4[] = {{"Icmp.InMsgs", "Icmp.OutMsgs"},
                              {"Icmp.InErrors", "Icmp.OutErrors"},
                              {"Icmp.InDestUnreachs", "Icmp.OutDestUnreachs"},
                              {"Icmp.InTimeExcds", "Icmp.OutTimeExcds"},
                              {"Icmp.InParmProbs", "Icmp.OutParmProbs"},
                              {"Icmp.InSrcQuenchs", "Icmp.OutSrcQuenchs"},
                              {"Icmp.InRedirects", "Icmp.OutRedirects"},
                              {"Icmp.InEchos", "Icmp.OutEchos"},
                              {"Icmp.InEchoReps", "Icmp.OutEchoReps"},
                              {"Icmp.InTimestamps", "Icmp.OutTimestamps"},
                              {"Icmp.InTimestampReps", "Icmp.OutTimestampReps"},
                              {"Icmp.InAddrMasks", "Icmp.OutAddrMasks"},
                              {"Icmp.InAddrMaskReps", "Icmp.OutAddrMaskReps"},
                              {"IcmpMsg.InType10", "IcmpMsg.OutType10"},
                              {"IcmpMsg.InType9", "IcmpMsg.OutType9"}};
    static const Pair V6[] = {{"Icmp6InMsgs", "Icmp6OutMsgs"},
                              {"Icmp6InErrors", "Icmp6OutErrors"},
                              {"Icmp6InDestUnreachs", "Icmp6OutDestUnreachs"},
                              {"Icmp6InPktTooBigs", "Icmp6OutPktTooBigs"},
                              {"Icmp6InTimeExcds", "Icmp6OutTimeExcds"},
                              {"Icmp6InParmProblems", "Icmp6OutParmProblems"},
                              {"Icmp6InEchos", "Icmp6OutEchos"},
                              {"Icmp6InEchoReplies", "Icmp6OutEchoReplies"},
                              {"Icmp6InGroupMembQueries", "Icmp6OutGroupMembQueries"},
                              {"Icmp6InGroupMembResponses", "Icmp6OutGroupMembResponses"},
                              {"Icmp6InGroupMembReductions", "Icmp6OutGroupMembReductions"},
                              {"Icmp6InRouterSolicits", "Icmp6OutRouterSolicits"},
                              {"Icmp6InRouterAdvertisements", "Icmp6OutRouterAdvertisements"},
                              {"Icmp6InNeighborSolicits", "Icmp6OutNeighborSolicits"},
                              {"Icmp6InNeighborAdvertisements", "Icmp6OutNeighborAdvertisements"},
                              {"Icmp6InRedirects", "Icmp6OutRedirects"},
                              {"Icmp6InType138", "Icmp6OutType138"}};
    TNetInfoRows rows;
    addPairs(rows, QStringLiteral("ICMPv4"), Icmp4StatisticsLabels(), V4, v4, locale);
    if (v6)
        addPairs(rows, QStringLiteral("ICMPv6"), Icmp6StatisticsLabels(), V6, *v6, locale);
    return rows;
}

// Only IPv4 TCP counters are read; this table has no IPv6 rows.
TNetInfoRows TcpStatisticsRows(const netstats::Counters &v4, const QLocale &locale)
{
    static const char *const V4[] = {"Tcp.ActiveOpens", "Tcp.PassiveOpens", "Tcp.AttemptFails",
                                     "Tcp.EstabResets", "Tcp.CurrEstab",    "Tcp.InSegs",
                                     "Tcp.OutSegs",     "Tcp.RetransSegs"};
    TNetInfoRows rows;
    addSingles(rows, QStringLiteral("TCPv4"), TcpStatisticsLabels(), V4, v4, locale);
    return rows;
}

TNetInfoRows UdpStatisticsRows(const netstats::Counters &v4, const netstats::Counters *v6,
                               const QLocale &locale)
{
    static const char *const V4[] = {"Udp.InDatagrams", "Udp.NoPorts", "Udp.InErrors", "Udp.OutDatagrams"};
    static const char *const V6[] = {"Udp6InDatagrams", "Udp6NoPorts", "Udp6InErrors", "Udp6OutDatagrams"};
    TNetInfoRows rows;
    addSingles(rows, QStringLiteral("UDPv4"), UdpStatisticsLabels(), V4, v4, locale);
    if (v6)
        addSingles(rows, QStringLiteral("UDPv6"), UdpStatisticsLabels(), V6, *v6, locale);
    return rows;
}

// ---- sort keys

namespace {

// True only for four dot-separated parts of one to three digits each. `parts` holds the split text
// either way.
bool dottedQuad(const QString &text, QStringList &parts)
{
    parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &p : parts) {
        if (p.isEmpty() || p.size() > 3)
            return false;
        for (const QChar c : p)
            if (!c.isDigit())
                return false;
    }
    return true;
}

} // namespace

QString AddressSortKey(const QString &text)
{
    QStringList parts;
    if (dottedQuad(text, parts)) {
        for (QString &p : parts)
            p = p.rightJustified(3, QLatin1Char(' '));
        return parts.join(QLatin1Char('.'));
    }
    if (text.contains(QLatin1Char(':')))
        return QLatin1Char('3') + text.rightJustified(60, QLatin1Char(' '));
    return text.rightJustified(25, QLatin1Char(' '));
}

QString NumberSortKey(const QString &text)
{
    // Right-aligning to 25 lines up numbers of different length digit by digit; group separators
    // stay in the text.
    return text.rightJustified(25, QLatin1Char(' '));
}

QString EndpointSortKey(const QString &text)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    const QString host = colon < 0 ? text : text.left(colon);
    const QString port = colon < 0 ? QString() : text.mid(colon + 1);
    return AddressSortKey(host) + QLatin1Char(':') + port.rightJustified(5, QLatin1Char(' '));
}

QString SortKeyText(SortKey key, const QString &text)
{
    switch (key) {
    case SortKey::Address:
        return AddressSortKey(text);
    case SortKey::Number:
        return NumberSortKey(text);
    case SortKey::Endpoint:
        return EndpointSortKey(text);
    case SortKey::Text:
        break;
    }
    // Text columns sort by their cells unchanged.
    return text;
}

} // namespace quarvo::client::netinfo
