#pragma once

// The kernel's protocol counters from /proc/net: "snmp" (IPv4, ICMP, TCP and UDP, the TCP counters
// covering both IP versions) and "snmp6" (IPv6, ICMPv6, UDPv6). Counters are keyed as the files name
// them: "Ip.InReceives", "IcmpMsg.InType10", "Tcp.ActiveOpens" from snmp; "Ip6InReceives" from snmp6.

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

namespace quarvo::netstats {

using Counters = QHash<QString, qint64>;

// The file of the calling thread's network namespace; 0 or errno (ENOENT for snmp6 without IPv6).
int readFile(const char *name, QByteArray &content);

// False when the text is not in the file's format (counters read so far stay).
bool parseSnmp(QByteArrayView text, Counters &out);
bool parseSnmp6(QByteArrayView text, Counters &out);

} // namespace quarvo::netstats
