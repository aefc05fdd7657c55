/*
 * Drives the network information table without widgets. ActionExecute() picks a table type, fill()
 * reads the matching kernel records through INetTables and turns them into rows, and put() either
 * appends them to an emptied list or merges them into the shown rows, refreshing only listed
 * columns. For connections, syncLookups() keeps the name look-ups in step with the shown TCP rows,
 * and lookupFinished() writes names into those rows as they arrive. m_idle is false while a table
 * is filled, and table actions, saving and closing a connection refuse to run then; the timer
 * repeats the current table and may save the report each time.
 */
#include "client/netinfo/netinfo.h"

#include "client/netinfo/netinforeport.h"
#include "platform/nameservices.h"

#include <QFile>
#include <QSet>
#include <QSysInfo>

#include <netinet/in.h>

namespace quarvo::client::netinfo {

TNetworkInfo::TNetworkInfo(TNetInfoEnvironment environment, QObject *parent)
    : QObject(parent), m_env(std::move(environment)), m_lookups(m_env.resolver)
{
    if (m_env.hostName.isEmpty())
        m_env.hostName = QSysInfo::machineHostName();
    m_list.SetLocale(m_env.locale);
    // The sort key is built when a sort runs, so it uses the type and By Name option current at
    // that moment, not those at construction.
    m_list.SetSortKeyFunction([this](const TNetInfoRow &row, int column) {
        return SortKeyText(ColumnSortKey(m_currentType, column, m_byName), row.cells.value(column));
    });
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &TNetworkInfo::timerTick);
    connect(&m_lookups, &TNameLookups::finished, this, &TNetworkInfo::lookupFinished);
    m_idle = true;
}

TNetworkInfo::~TNetworkInfo() = default;

void TNetworkInfo::showError(const QString &text) const
{
    if (m_env.showError)
        m_env.showError(text);
}

void TNetworkInfo::ApplySettings(const TNetInfoViewSettings &s)
{
    m_byName = s.ShowByName;
    m_allEndpoints = s.ShowAllEndpoints;
    m_appendStatistics = s.AppendStatistics;
    m_autoSave = s.AutoSave;
    m_closeToTray = s.CloseToTray;
    m_lastFile = s.LastFile;
    SetInterval(s.Interval);
    SetAutoRefresh(s.AutoRefresh);
    emit LastFileChanged(m_lastFile);
}

void TNetworkInfo::StoreSettings(TNetInfoViewSettings &s) const
{
    s.ShowByName = m_byName;
    s.ShowAllEndpoints = m_allEndpoints;
    s.AutoRefresh = AutoRefresh();
    s.AppendStatistics = m_appendStatistics;
    s.AutoSave = m_autoSave;
    s.CloseToTray = m_closeToTray;
    s.StatType = m_currentType;
    s.Interval = Interval();
    s.LastFile = m_lastFile;
}

// ---- table actions

bool TNetworkInfo::ActionExecute(int type)
{
    // A call while a table is being filled, or with a type outside 0..TableTypeCount-1, does
    // nothing.
    if (!m_idle || type < 0 || type >= TableTypeCount)
        return false;
    m_idle = false;
    // Switching type, or a list without columns, starts from empty rows. Repeating the shown type
    // keeps the rows and merges into them, so the sort survives a refresh.
    const bool rebuild = type != m_currentType || !m_list.HasColumns();
    if (rebuild) {
        m_interfaceFilter = -1;
        m_list.SetColumns({});
        syncLookups(); // the rows are gone: their look-ups deliver nothing
    }
    m_status0 = UpdatingText;
    m_status1 = TableHint(type);
    emit StatusChanged();

    // The type is the chosen one while the rows are made (sort keys and look-ups ask for it).
    m_currentType = type;
    const int error = fill(type, rebuild);

    // Cleared after the fill that used it, so a By Name toggle refreshes the name columns in
    // exactly one fill.
    m_namesChanged = false;
    m_idle = true;
    m_status0 = ReadyText;
    emit StatusChanged();
    emit TypeShown(type);
    // The status and TypeShown are updated even when the fill failed; only after that is the error
    // shown.
    if (error) {
        showError(netlink::errorText(error));
        return false;
    }
    return true;
}

bool TNetworkInfo::ShowNextType()
{
    // The last type wraps round to 0.
    return ActionExecute((m_currentType + 1) % TableTypeCount);
}

void TNetworkInfo::put(TNetInfoRows rows, bool rebuild, const QList<int> &refreshed)
{
    // After a rebuild the list is empty, so the rows are appended. Otherwise rows are matched by
    // key, and only the `refreshed` columns of kept rows take new text.
    if (rebuild)
        m_list.Append(std::move(rows));
    else
        m_list.Merge(std::move(rows), refreshed);
}

int TNetworkInfo::fill(int type, bool rebuild)
{
    if (rebuild)
        m_list.SetColumns(Columns(type));
    // Each case returns the first non-zero error of a table read and puts no rows in that case; 0
    // means success.
    INetTables &t = *m_env.tables;
    switch (type) {
    case TypeNIC: {
        std::vector<netlink::LinkRecord> links;
        if (const int e = t.Links(links))
            return e;
        put(NicRows(
                links, [&t](const netlink::LinkRecord &l) { return t.Details(l); }, m_env.locale),
            rebuild, {});
        return 0;
    }
    case TypeARP: {
        std::vector<netlink::NeighbourRecord> neighbours;
        if (const int e = t.Neighbours(neighbours))
            return e;
        put(NeighbourRows(neighbours), rebuild, {3});
        return 0;
    }
    case TypeIPAddress: {
        std::vector<netlink::AddressRecord> addresses;
        if (const int e = t.Addresses(addresses))
            return e;
        put(AddressRows(addresses), rebuild, {2});
        return 0;
    }
    case TypeRoute: {
        std::vector<netlink::RouteRecord> routes;
        std::vector<netlink::AddressRecord> addresses;
        if (const int e = t.Routes(routes))
            return e;
        if (const int e = t.Addresses(addresses))
            return e;
        // Route rows need both tables, and either read failing aborts the fill.
        put(RouteRows(routes, addresses), rebuild, {3, 5});
        return 0;
    }
    case TypeConnections:
        return fillConnections(rebuild);
    case TypeInterface: {
        std::vector<netlink::LinkRecord> links;
        if (const int e = t.Links(links))
            return e;
        // The interface list for the pop-up is rebuilt on each read, each entry shown as the name
        // or as "name (driver)".
        m_interfaces.clear();
        for (const netlink::LinkRecord &l : links) {
            const netlink::LinkDetails d = t.Details(l);
            m_interfaces.append(
                {l.index, d.driver.isEmpty() ? l.name : l.name + QStringLiteral(" (%1)").arg(d.driver)});
        }
        put(InterfaceStatisticsRows(links, m_interfaceFilter, m_env.locale), rebuild, {1, 2});
        return 0;
    }
    default: {
        netstats::Counters v4, v6;
        if (const int e = t.Counters(false, v4))
            return e;
        // Without IPv6 in the kernel there are no version-6 counters: only the version-4 rows.
        const int e6 = t.Counters(true, v6);
        if (e6 && e6 != ENOENT)
            return e6;
        // A version-6 read that ended in ENOENT passes null, so the row builders get no version-6
        // counters; the TCP rows never take them.
        const netstats::Counters *six = e6 ? nullptr : &v6;
        TNetInfoRows rows;
        if (type == TypeIP)
            rows = IpStatisticsRows(v4, six, m_env.locale);
        else if (type == TypeICMP)
            rows = IcmpStatisticsRows(v4, six, m_env.locale);
        else if (type == TypeTCP)
            rows = TcpStatisticsRows(v4, m_env.locale);
        else
            rows = UdpStatisticsRows(v4, six, m_env.locale);
        put(std::move(rows), rebuild, {2, 3});
        return 0;
    }
    }
}

int TNetworkInfo::fillConnections(bool rebuild)
{
    INetTables &t = *m_env.tables;
    if (!m_allEndpoints && !rebuild) {
        // Without "All Endpoints" closed and listening endpoints and UDP endpoints go first.
        m_list.RemoveIf([](const TNetInfoRow &row) {
            const QString &state = row.cells.value(3);
            return state.isEmpty() || state == TcpStateNames().at(0) || state == TcpStateNames().at(1);
        });
    }
    using namespace sockdiag;
    // Without All Endpoints the kernel is asked only for TCP states other than listening, closed
    // and bound-inactive.
    const std::uint32_t tcpStates =
        m_allEndpoints ? AllStates
                       : AllStates & ~(stateBit(TcpListen) | stateBit(TcpClose) | stateBit(TcpBoundInactive));
    std::vector<InetSocket> sockets;
    auto add = [&](int family, int protocol, std::uint32_t states) {
        const int e = t.Sockets(family, protocol, states, sockets);
        // A kernel without IPv6 has no IPv6 sockets.
        return family == AF_INET6 && (e == ENOENT || e == EAFNOSUPPORT) ? 0 : e;
    };
    if (const int e = add(AF_INET, IPPROTO_TCP, tcpStates))
        return e;
    if (const int e = add(AF_INET6, IPPROTO_TCP, tcpStates))
        return e;
    // UDP sockets are listed only with All Endpoints.
    if (m_allEndpoints) {
        if (const int e = add(AF_INET, IPPROTO_UDP, AllStates))
            return e;
        if (const int e = add(AF_INET6, IPPROTO_UDP, AllStates))
            return e;
    }
    procsockets::SocketOwners owners;
    if (const int e = t.Owners(owners))
        return e;
    // After a By Name toggle, columns 1 and 2, whose text depends on that option, are refreshed
    // along with the state column; otherwise only the state column 3 is.
    const QList<int> refreshed = m_namesChanged ? QList<int>{1, 2, 3} : QList<int>{3};
    put(ConnectionRows(sockets, owners, endpointNames()), rebuild, refreshed);
    // Runs after the rows are in place, since it reads the shown rows to decide which look-ups to
    // keep and start.
    syncLookups();
    return 0;
}

TEndpointNames TNetworkInfo::endpointNames() const
{
    TEndpointNames names;
    names.byName = m_byName;
    names.hostName = m_env.hostName;
    names.service = [this](quint16 port, bool udp) { return serviceName(port, udp); };
    // Answers only from the look-ups' memory; it never starts a look-up, which is left to
    // syncLookups().
    names.resolved = [this](const netlink::IpAddress &a) { return m_lookups.name(a); };
    return names;
}

QString TNetworkInfo::serviceName(quint16 port, bool udp) const
{
    // The port is shifted left by one, with the protocol in the low bit: port 80 gives key 160 for
    // TCP and 161 for UDP.
    const quint32 key = (static_cast<quint32>(port) << 1) | (udp ? 1 : 0);
    const auto i = m_services.constFind(key);
    if (i != m_services.constEnd())
        return i.value();
    const QString name =
        m_env.serviceName ? m_env.serviceName(port, udp) : nameservices::serviceName(port, udp);
    // Every answer is cached, an empty one too, so each port and protocol pair is asked at most
    // once.
    m_services.insert(key, name);
    return name;
}

// ---- name look-ups

void TNetworkInfo::syncLookups()
{
    // Addresses that a shown row still needs; look-ups for any other address are stopped.
    QSet<QByteArray> needed;
    std::vector<netlink::IpAddress> toStart;
    // Only the connections table with its columns in place needs names. In any other state
    // `needed` stays empty, which cancels every running look-up.
    if (m_currentType == TypeConnections && m_list.HasColumns()) {
        for (int i = 0; i < m_list.Count(); ++i) {
            const sockdiag::InetSocket &s = m_list.Row(i).socket;
            if (s.protocol != IPPROTO_TCP || s.remote.isUnspecified())
                continue;
            // An address counts as needed even with By Name off, so its remembered name survives
            // forget() while the address is still shown.
            needed.insert(TNameLookups::keyOf(s.remote));
            // Names are only looked up while they are shown.
            if (m_byName && m_lookups.state(s.remote) == TNameLookups::State::None)
                toStart.push_back(s.remote);
        }
    }
    // Cancelled look-ups leave no entry. forget() then trims the finished ones, keeping those
    // needed plus the 1024 most recently finished.
    for (const netlink::IpAddress &a : m_lookups.runningAddresses())
        if (!needed.contains(TNameLookups::keyOf(a)))
            m_lookups.cancel(a);
    m_lookups.forget(needed);
    // A failed address is not retried while it is remembered, because its state is no longer None.
    for (const netlink::IpAddress &a : toStart)
        m_lookups.start(a);
}

void TNetworkInfo::lookupFinished(const netlink::IpAddress &address)
{
    // A name that arrives while another table is shown, or with By Name off, or from a failed
    // look-up changes nothing.
    if (m_currentType != TypeConnections || !m_byName ||
        m_lookups.state(address) != TNameLookups::State::Resolved)
        return;
    const QString name = m_lookups.name(address);
    // Only rows that still exist take the name: the numeric host gives way to it, the port part stays.
    for (int i = 0; i < m_list.Count(); ++i) {
        const TNetInfoRow &row = m_list.Row(i);
        if (row.socket.protocol != IPPROTO_TCP || !(row.socket.remote == address))
            continue;
        const QString previous = row.cells.value(2);
        const qsizetype colon = previous.lastIndexOf(QLatin1Char(':'));
        m_list.SetCell(i, 2, name + (colon < 0 ? QString() : previous.mid(colon)));
    }
}

// ---- options

void TNetworkInfo::SetByName(bool on)
{
    if (m_byName == on)
        return;
    m_byName = on;
    // The rows are not rebuilt here; the next fill refreshes the name columns.
    m_namesChanged = true;
    emit OptionsChanged();
}

void TNetworkInfo::SetAllEndpoints(bool on)
{
    if (m_allEndpoints == on)
        return;
    m_allEndpoints = on;
    // Takes effect with the next fill.
    emit OptionsChanged();
}

void TNetworkInfo::SetInterval(int ms)
{
    // Intervals below MinimumInterval are raised to it.
    m_timer.setInterval(std::max(ms, MinimumInterval));
}

void TNetworkInfo::SetAutoRefresh(bool on)
{
    // OptionsChanged is emitted only when the timer actually starts or stops.
    if (on == m_timer.isActive())
        return;
    if (on)
        m_timer.start();
    else
        m_timer.stop();
    emit OptionsChanged();
}

void TNetworkInfo::timerTick()
{
    Refresh();
    // Auto-save writes only to a file already chosen, so a tick never opens the Save As dialog.
    if (m_autoSave && !m_lastFile.isEmpty())
        Save();
}

void TNetworkInfo::SetInterfaceFilter(int interfaceIndex)
{
    m_interfaceFilter = interfaceIndex;
    // While automatic refresh runs, the next tick applies the filter.
    if (!AutoRefresh())
        Refresh();
}

void TNetworkInfo::ColumnClicked(int column)
{
    if (column == m_list.SortColumn())
        m_list.SortBy(column, !m_list.SortAscending());
    else
        m_list.SortBy(column, true);
}

// ---- report

QString TNetworkInfo::SaveFilter()
{
    return QString(SaveFilterText).replace(QLatin1String("%s"), QLatin1String(".txt"));
}

QByteArray TNetworkInfo::ReportBytes() const
{
    TReport report;
    // The title is the table hint shown in the second status panel.
    report.title = m_status1;
    report.format = ReportFormat(m_currentType);
    for (const ColumnSpec &c : m_list.Columns())
        report.captions << c.caption;
    for (int i = 0; i < m_list.Count(); ++i)
        report.rows << m_list.Row(i).cells;
    return ReportText(report, m_env.now(), m_env.locale);
}

bool TNetworkInfo::Save()
{
    if (!m_idle)
        return false;
    if (m_lastFile.isEmpty())
        return SaveAs();
    QString error;
    // Save honours the append option, while SaveAsFile() always writes without appending.
    if (!WriteReport(m_lastFile, ReportBytes(), m_appendStatistics, &error)) {
        showError(error);
        return false;
    }
    return true;
}

bool TNetworkInfo::SaveAs()
{
    if (!m_idle || !m_env.askSaveFile)
        return false;
    const QString chosen =
        m_env.askSaveFile(m_lastFile.isEmpty() ? QStringLiteral("*.txt") : m_lastFile, SaveFilter());
    if (chosen.isEmpty())
        return false;
    return SaveAsFile(chosen);
}

bool TNetworkInfo::SaveAsFile(const QString &chosen)
{
    if (!m_idle || chosen.isEmpty())
        return false;
    // The name written and remembered is the one ReportFileName() derives from the choice, which
    // need not equal the chosen text.
    const QString file = ReportFileName(chosen);
    QString error;
    if (!WriteReport(file, ReportBytes(), false, &error)) {
        showError(error);
        return false;
    }
    m_lastFile = file;
    emit LastFileChanged(m_lastFile);
    return true;
}

// ---- close connection

bool TNetworkInfo::CanCloseConnection(int row) const
{
    if (m_currentType != TypeConnections || row < 0 || row >= m_list.Count())
        return false;
    const TNetInfoRow &r = m_list.Row(row);
    // Only TCPv4 rows whose state is the entry at index 4 of TcpStateNames() can be closed.
    return r.cells.value(0) == QLatin1String("TCPv4") && r.cells.value(3) == TcpStateNames().at(4);
}

QString TNetworkInfo::RemoteAddress(int row) const
{
    if (m_currentType != TypeConnections || row < 0 || row >= m_list.Count())
        return {};
    const netlink::IpAddress &remote = m_list.Row(row).socket.remote;
    return remote.isUnspecified() ? QString() : remote.toString();
}

bool TNetworkInfo::CloseConnection(int row)
{
    if (!m_idle || !CanCloseConnection(row))
        return false;
    if (const int error = m_env.tables->CloseSocket(m_list.Row(row).socket)) {
        showError(netlink::errorText(error));
        return false;
    }
    // The row is removed at once rather than by a refresh, and the look-up of its address is
    // cancelled if no other row needs it.
    m_list.RemoveRow(row);
    syncLookups();
    return true;
}

// ---- pop-up

QList<TPopupItem> TNetworkInfo::PopupItems(int selectedRow) const
{
    QList<TPopupItem> items;
    if (m_currentType == TypeConnections) {
        items.append({TPopupItem::ByName, QStringLiteral("By Na&me"), m_byName, true, -1});
        items.append({TPopupItem::AllEndpoints, QStringLiteral("A&ll Endpoints"), m_allEndpoints, true, -1});
        items.append({TPopupItem::Separator, {}, false, true, -1});
        items.append({TPopupItem::CloseConnection, QStringLiteral("Clo&se Connection"), false,
                      CanCloseConnection(selectedRow), -1});
    } else if (m_currentType == TypeInterface) {
        items.append({TPopupItem::AllInterfaces, AllText, m_interfaceFilter == -1, true, -1});
        items.append({TPopupItem::Separator, {}, false, true, -1});
        // Each interface gets an entry, checked when it matches the filter; with filter -1 only
        // All is checked.
        for (const auto &[index, description] : m_interfaces)
            items.append({TPopupItem::Interface, description, m_interfaceFilter == index, true, index});
    }
    return items;
}

} // namespace quarvo::client::netinfo
