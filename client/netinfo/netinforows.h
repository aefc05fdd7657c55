#pragma once

// The ten tables of the network information window as rows of texts: their columns, vocabularies, the
// row contents made from the system's records, the sort keys and the report formats. No widgets.

#include "platform/netlink.h"
#include "platform/netstats.h"
#include "platform/procsockets.h"
#include "platform/sockdiag.h"

#include <QByteArray>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace quarvo::client::netinfo {

enum TableType : int
{
    TypeNIC = 0,
    TypeARP = 1,
    TypeIPAddress = 2,
    TypeRoute = 3,
    TypeConnections = 4,
    TypeInterface = 5,
    TypeIP = 6,
    TypeICMP = 7,
    TypeTCP = 8,
    TypeUDP = 9,
};
constexpr int TableTypeCount = 10;

struct ColumnSpec
{
    QString caption;
    int width = 0;
    bool rightAligned = false;
};

enum class SortKey
{
    Text,
    Address,
    Number,
    Endpoint
};

// The table's action: caption (with its accelerator) and hint, which is also the table's title.
QString TableCaption(int type);
QString TableHint(int type);
QList<ColumnSpec> Columns(int type);
// How a column sorts; in the connections table it depends on "By Name".
SortKey ColumnSortKey(int type, int column, bool byName);
// The report's line format ("%-8s %-40s ...") of a table.
QString ReportFormat(int type);

// Vocabularies.
const QStringList &TcpStateNames();       // the system's TCP states 1-12
const QStringList &NeighbourStateNames(); // the system's neighbour states 0-7
const QStringList &InterfaceStatisticsLabels();
const QStringList &IpStatisticsLabels();
const QStringList &Icmp4StatisticsLabels();
const QStringList &Icmp6StatisticsLabels();
const QStringList &TcpStatisticsLabels();
const QStringList &UdpStatisticsLabels();
inline const QString OnLinkText = QStringLiteral("On-link");
inline const QString AllText = QStringLiteral("All");
inline const QString ReadyText = QStringLiteral("Ready");
inline const QString UpdatingText = QStringLiteral("Updating...");
inline const QString CloseText = QStringLiteral("&Close");
inline const QString ExitText = QStringLiteral("E&xit");
inline const QString SaveFilterText = QStringLiteral("Text Documents (*%s)|*%s|");

// Linux meanings of the system's numbers: the kernel's TCP state (TCP_ESTABLISHED ...) as the state
// number 1-12 of the vocabulary, and the kernel's neighbour state bits (NUD_*) as the neighbour state 0-7.
int TcpStateNumber(int kernelState);
QString TcpStateText(int kernelState);
int NeighbourStateNumber(unsigned nudState);
QString NeighbourStateText(unsigned nudState);

// One row of the list: its cells (caption and sub-items), the key that finds it again at the next
// refresh, its image, and a copy of the system record it was made from (the row's data).
struct TNetInfoRow
{
    QStringList cells;
    QByteArray key;
    int image = 0;
    int interfaceIndex = 0;      // the record's interface (neighbours, addresses, routes)
    sockdiag::InetSocket socket; // connections
};
using TNetInfoRows = std::vector<TNetInfoRow>;

// Text helpers.
QString HardwareAddressText(const QByteArray &address);  // "00-1a-2b-3c-4d-5e"; "" when empty
QString NetmaskText(int prefixLength);                   // IPv4 mask of a prefix length
QString NumberText(const QLocale &locale, qint64 value); // with the locale's thousands separators

// Row contents per table.
TNetInfoRows NicRows(const std::vector<netlink::LinkRecord> &links,
                     const std::function<netlink::LinkDetails(const netlink::LinkRecord &)> &details,
                     const QLocale &locale);
TNetInfoRows NeighbourRows(const std::vector<netlink::NeighbourRecord> &neighbours);
TNetInfoRows AddressRows(const std::vector<netlink::AddressRecord> &addresses);
TNetInfoRows RouteRows(const std::vector<netlink::RouteRecord> &routes,
                       const std::vector<netlink::AddressRecord> &addresses);

// How the connections table writes addresses.
struct TEndpointNames
{
    bool byName = false;
    QString hostName;                                            // the workstation's name
    std::function<QString(quint16 port, bool udp)> service;      // "" when the port has no name
    std::function<QString(const netlink::IpAddress &)> resolved; // a remote host's found name, or ""
};
QString LocalAddressText(const sockdiag::InetSocket &socket, const TEndpointNames &names);
QString RemoteAddressText(const sockdiag::InetSocket &socket, const TEndpointNames &names);
// "path:pid", "name:pid" or "?:0" when no process was seen holding the socket.
QString ProcessText(const procsockets::SocketOwners &owners, std::uint32_t inode);
TNetInfoRows ConnectionRows(const std::vector<sockdiag::InetSocket> &sockets,
                            const procsockets::SocketOwners &owners, const TEndpointNames &names);

// Statistics. `interfaceFilter` is an interface number, or -1 for the sum of all interfaces.
TNetInfoRows InterfaceStatisticsRows(const std::vector<netlink::LinkRecord> &links, int interfaceFilter,
                                     const QLocale &locale);
// Version-6 counters are left out when `v6` is null (the kernel has none).
TNetInfoRows IpStatisticsRows(const netstats::Counters &v4, const netstats::Counters *v6,
                              const QLocale &locale);
TNetInfoRows IcmpStatisticsRows(const netstats::Counters &v4, const netstats::Counters *v6,
                                const QLocale &locale);
TNetInfoRows TcpStatisticsRows(const netstats::Counters &v4, const QLocale &locale);
TNetInfoRows UdpStatisticsRows(const netstats::Counters &v4, const netstats::Counters *v6,
                               const QLocale &locale);

// Sort keys.
QString AddressSortKey(const QString &text);
QString NumberSortKey(const QString &text);
QString EndpointSortKey(const QString &text);
QString SortKeyText(SortKey key, const QString &text);

} // namespace quarvo::client::netinfo
