/*
 * Replays recorded kernel answers through the network tables interface. Each table method reads
 * one file from the folder given at construction. Binary dumps go to the netlink, sockdiag or
 * netstats parsers, while details.txt and owners.txt are split into lines and fields here. Errors
 * from read or a parser are handed back unchanged, except in Details, which has no error to
 * return. CloseSocket changes no file: it only appends to closed and answers closeResult, so a
 * later Sockets still lists the socket.
 */
#include "tests/client/netinfo/recordedtables.h"

#include "tests/support/labsupport.h"

#include <QFile>

#include <netinet/in.h>

namespace quarvo::test {

// The folder is built from sourceDir(), so the recordings are read from the source tree rather
// than the build tree.
QString recordedFolder(const QString &name)
{
    return sourceDir() + QStringLiteral("/tests/client/netinfo/fixtures/") + name;
}

// Any failure to open the file is reported as ENOENT, whatever its cause. On success the whole
// file is read into bytes.
int TRecordedTables::read(const char *name, QByteArray &bytes) const
{
    QFile f(m_folder + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        return ENOENT;
    bytes = f.readAll();
    return 0;
}

int TRecordedTables::Links(std::vector<netlink::LinkRecord> &out)
{
    QByteArray b;
    if (const int e = read("links.nl", b))
        return e;
    return netlink::parseLinks(b, out);
}

netlink::LinkDetails TRecordedTables::Details(const netlink::LinkRecord &link)
{
    netlink::LinkDetails d;
    QByteArray b;
    // A missing details.txt gives default LinkDetails instead of an error.
    if (read("details.txt", b))
        return d;
    // The trailing empty piece after the last newline splits into one field and is skipped by the
    // size check. If an index appears on several lines, the last one wins.
    for (const QByteArray &line : b.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 3 && f[0].toInt() == link.index) {
            d.speedMbps = f[1].toLongLong();
            d.driver = f[2] == "-" ? QString() : QString::fromUtf8(f[2]);
        }
    }
    return d;
}

int TRecordedTables::Addresses(std::vector<netlink::AddressRecord> &out)
{
    QByteArray b;
    if (const int e = read("addresses.nl", b))
        return e;
    return netlink::parseAddresses(b, out);
}

int TRecordedTables::Neighbours(std::vector<netlink::NeighbourRecord> &out)
{
    QByteArray b;
    if (const int e = read("neighbours.nl", b))
        return e;
    return netlink::parseNeighbours(b, out);
}

int TRecordedTables::Routes(std::vector<netlink::RouteRecord> &out)
{
    QByteArray b;
    if (const int e = read("routes.nl", b))
        return e;
    return netlink::parseRoutes(b, out);
}

int TRecordedTables::Sockets(int family, int protocol, std::uint32_t states,
                             std::vector<sockdiag::InetSocket> &out)
{
    // Any protocol other than TCP reads the UDP files, and any family other than AF_INET reads the
    // IPv6 ones.
    const char *name = protocol == IPPROTO_TCP ? (family == AF_INET ? "tcp4.nl" : "tcp6.nl")
                                               : (family == AF_INET ? "udp4.nl" : "udp6.nl");
    QByteArray b;
    if (const int e = read(name, b))
        return e;
    std::vector<sockdiag::InetSocket> all;
    // A parse error returns before anything is appended, so out is left as it was.
    if (const int e = sockdiag::parse(b, protocol, all))
        return e;
    // The kernel answers only with the asked states.
    for (const sockdiag::InetSocket &s : all)
        if (states & sockdiag::stateBit(s.state))
            out.push_back(s);
    return 0;
}

int TRecordedTables::Owners(procsockets::SocketOwners &out)
{
    QByteArray b;
    if (const int e = read("owners.txt", b))
        return e;
    // The inode and pid come from the first two fields. The program is everything after the second
    // space, so names that contain spaces survive. A line with fewer than three fields, such as
    // the trailing empty one, is skipped.
    for (const QByteArray &line : b.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() >= 3)
            out.insert(f[0].toUInt(), {f[1].toInt(), QString::fromUtf8(line).section(QLatin1Char(' '), 2)});
    }
    return 0;
}

int TRecordedTables::Counters(bool ipv6, netstats::Counters &out)
{
    QByteArray b;
    if (const int e = read(ipv6 ? "snmp6" : "snmp", b))
        return e;
    // A parser that answers false becomes EBADMSG, which keeps the int error convention of the
    // other methods.
    const bool ok = ipv6 ? netstats::parseSnmp6(b, out) : netstats::parseSnmp(b, out);
    return ok ? 0 : EBADMSG;
}

// Tests set closeResult to choose the answer, and read closed to see which sockets were asked to
// close.
int TRecordedTables::CloseSocket(const sockdiag::InetSocket &socket)
{
    closed.push_back(socket);
    return closeResult;
}

} // namespace quarvo::test
