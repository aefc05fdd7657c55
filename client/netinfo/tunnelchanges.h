#pragma once

// What the tunnel changed on this computer: a snapshot of interfaces, addresses, routes and name servers
// taken just before the tunnel starts, and its differences from the state now (added and removed routes,
// the tunnel device and its address, changed name servers), as plain lines for the network window and the
// support report.

#include "client/netinfo/netinfotables.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QStringList>

namespace quarvo::client::netinfo {

struct TNetworkSnapshot
{
    QDateTime taken;
    QMap<QString, bool> interfaces; // name -> up
    QStringList addresses;          // "10.0.1.2/24 on tun0"
    QStringList routes;             // "192.168.50.0/24 via 10.0.1.1 dev tun0 metric 0"
    QStringList nameServers;        // in the order of the resolver's file
    QString error;                  // why the kernel's tables could not be read; "" when they were

    // The snapshot of the given records (interfaces named by their index through `links`).
    static TNetworkSnapshot Make(const std::vector<netlink::LinkRecord> &links,
                                 const std::vector<netlink::AddressRecord> &addresses,
                                 const std::vector<netlink::RouteRecord> &routes,
                                 const QStringList &nameServers, const QDateTime &when);
    // The state now, from the tables and the resolver's file.
    static TNetworkSnapshot Take(INetTables &tables, const QString &resolverFile, const QDateTime &when);
};

// The "nameserver" addresses of a resolver configuration text.
QStringList NameServersOf(const QByteArray &resolverConf);

// The differences as lines ("Added route: ...", "Removed address: ...", "Name servers: ..."); empty
// when nothing changed.
QStringList DescribeChanges(const TNetworkSnapshot &before, const TNetworkSnapshot &after);

// The program's snapshot of the last connect and the changes since then.
class TTunnelChanges : public QObject
{
    Q_OBJECT
public:
    explicit TTunnelChanges(QObject *parent = nullptr);

    // Where the state comes from; the kernel's tables and /etc/resolv.conf by default.
    void SetSource(INetTables *tables, const QString &resolverFile);

    // Takes the snapshot (the connection sequence, right before the tunnel starts).
    void TakeSnapshot();
    bool HasSnapshot() const { return m_before.taken.isValid(); }
    const TNetworkSnapshot &Before() const { return m_before; }

    // The changes now, with a heading line that says when the snapshot was taken (or that none was).
    QStringList ChangesNow() const;
    QString ReportText() const { return ChangesNow().join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"); }

    static inline const QString NoSnapshotText =
        QStringLiteral("No connection has been started since the program started: nothing to compare with.");
    static inline const QString NoChangesText = QStringLiteral("No changes since connect.");

signals:
    void snapshotTaken();

private:
    INetTables *m_tables = nullptr;
    TKernelTables m_kernel;
    QString m_resolverFile = QStringLiteral("/etc/resolv.conf");
    TNetworkSnapshot m_before;
};

// The program's one.
TTunnelChanges &TunnelChanges();

} // namespace quarvo::client::netinfo
