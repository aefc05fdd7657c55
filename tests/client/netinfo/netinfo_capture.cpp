// Records the kernel's answers that the network information window reads, as files for the row tests:
// run inside a network namespace (tests/client/netinfo/fixtures/capture.sh builds one and runs this).
//   netinfo_capture <folder>
// Writes links.nl, addresses.nl, neighbours.nl, routes.nl, tcp4.nl, tcp6.nl, udp4.nl, udp6.nl (raw
// netlink answers), snmp and snmp6 (the /proc/net files), details.txt ("index speed driver" per link) and
// owners.txt ("inode pid program" for every socket of the dumps that a process holds).
#include "platform/netlink.h"
#include "platform/netstats.h"
#include "platform/procsockets.h"
#include "platform/sockdiag.h"

#include <QFile>
#include <QTextStream>

#include <netinet/in.h>

#include <cstdio>

using namespace quarvo;

namespace {

// Opens the file write-only with truncation, so a rerun replaces an older capture rather than
// appending to it. It fails when the file cannot be opened or fewer bytes are written than given.
// A failure is reported on stderr and returned as false, so the caller can go on writing the other
// files.
bool save(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Exit code 2 is kept for wrong usage, apart from 1, which means a failed dump or a failed
    // write.
    if (argc != 2) {
        std::fprintf(stderr, "usage: netinfo_capture <folder>\n");
        return 2;
    }
    // The trailing '/' lets every file name below be appended directly to the folder.
    const QString folder = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/');
    bool ok = true;
    const std::pair<netlink::Table, const char *> tables[] = {{netlink::Table::Links, "links.nl"},
                                                              {netlink::Table::Addresses, "addresses.nl"},
                                                              {netlink::Table::Neighbours, "neighbours.nl"},
                                                              {netlink::Table::Routes, "routes.nl"}};
    // A failed netlink dump ends the whole capture at once with exit 1. A failed save only clears
    // ok, so the remaining files are still written and the failure shows in the exit code.
    for (const auto &[table, name] : tables) {
        QByteArray answer;
        if (const int e = netlink::dump(table, answer)) {
            std::fprintf(stderr, "%s: %s\n", name, qPrintable(netlink::errorText(e)));
            return 1;
        }
        ok &= save(folder + QLatin1String(name), answer);
    }

    std::vector<sockdiag::InetSocket> sockets;
    const std::tuple<int, int, const char *> socketTables[] = {{AF_INET, IPPROTO_TCP, "tcp4.nl"},
                                                               {AF_INET6, IPPROTO_TCP, "tcp6.nl"},
                                                               {AF_INET, IPPROTO_UDP, "udp4.nl"},
                                                               {AF_INET6, IPPROTO_UDP, "udp6.nl"}};
    for (const auto &[family, protocol, name] : socketTables) {
        QByteArray answer;
        // Every state is dumped, so the recording holds all sockets. TRecordedTables::Sockets
        // filters by the asked states itself when it replays these files.
        if (const int e = sockdiag::dump(family, protocol, sockdiag::AllStates, answer)) {
            std::fprintf(stderr, "%s: %s\n", name, qPrintable(netlink::errorText(e)));
            return 1;
        }
        // The parsed sockets of all four dumps gather in one vector, which is used only to write
        // owners.txt at the end.
        sockdiag::parse(answer, protocol, sockets);
        ok &= save(folder + QLatin1String(name), answer);
    }

    for (const char *name : {"snmp", "snmp6"}) {
        QByteArray text;
        // The text is saved only when readFile answers 0. Otherwise no file is written and ok
        // stays as it is.
        if (netstats::readFile(name, text) == 0)
            ok &= save(folder + QLatin1String(name), text);
    }

    std::vector<netlink::LinkRecord> links;
    netlink::readLinks(links);
    QByteArray details;
    for (const netlink::LinkRecord &l : links) {
        const netlink::LinkDetails d = netlink::linkDetails(l.name);
        // "-" stands for an empty driver, so each line keeps exactly three space-separated fields.
        // TRecordedTables::Details only accepts lines with three fields and turns "-" back into an
        // empty driver.
        details += QByteArray::number(l.index) + ' ' + QByteArray::number(d.speedMbps) + ' ' +
                   (d.driver.isEmpty() ? QByteArray("-") : d.driver.toUtf8()) + '\n';
    }
    ok &= save(folder + QStringLiteral("details.txt"), details);

    procsockets::SocketOwners owners;
    owners.scan();
    QByteArray ownerLines;
    // Sockets with inode 0 are not looked up at all, and a socket no scanned process holds gets no
    // line. The program text goes last, so it may contain spaces.
    for (const sockdiag::InetSocket &s : sockets)
        if (const procsockets::Owner *o = s.inode ? owners.find(s.inode) : nullptr)
            ownerLines += QByteArray::number(s.inode) + ' ' + QByteArray::number(o->pid) + ' ' +
                          o->program.toUtf8() + '\n';
    ok &= save(folder + QStringLiteral("owners.txt"), ownerLines);
    return ok ? 0 : 1;
}
