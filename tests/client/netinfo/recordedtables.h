#pragma once

// The system's tables from recorded kernel answers (fixtures/capture.sh): the same parsers as the
// kernel's tables, fed from files. Closing a socket only records the request.

#include "client/netinfo/netinfotables.h"

#include <QString>

namespace quarvo::test {

class TRecordedTables : public client::netinfo::INetTables
{
public:
    explicit TRecordedTables(QString folder) : m_folder(std::move(folder)) {}

    int Links(std::vector<netlink::LinkRecord> &out) override;
    netlink::LinkDetails Details(const netlink::LinkRecord &link) override;
    int Addresses(std::vector<netlink::AddressRecord> &out) override;
    int Neighbours(std::vector<netlink::NeighbourRecord> &out) override;
    int Routes(std::vector<netlink::RouteRecord> &out) override;
    int Sockets(int family, int protocol, std::uint32_t states,
                std::vector<sockdiag::InetSocket> &out) override;
    int Owners(procsockets::SocketOwners &out) override;
    int Counters(bool ipv6, netstats::Counters &out) override;
    int CloseSocket(const sockdiag::InetSocket &socket) override;

    int closeResult = 0; // what CloseSocket answers
    std::vector<sockdiag::InetSocket> closed;

private:
    // The file's bytes; ENOENT when it is missing.
    int read(const char *name, QByteArray &bytes) const;
    QString m_folder;
};

// The folder of the recorded answers in the source tree.
QString recordedFolder(const QString &name = QStringLiteral("recorded"));

} // namespace quarvo::test
