// Row contents of every table from recorded kernel answers (fixtures/recorded, captured by
// fixtures/capture.sh in a namespace it builds), the statistics rows from counter files whose values are
// all different (fixtures/distinct: each value is 1000, or 5000 for snmp6, plus the counter's position
// in the file), the Linux meanings of the state numbers, the parsers' errors, and sorting.
#include "client/netinfo/netinfo.h"
#include "tests/client/netinfo/recordedtables.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <netinet/in.h>

using namespace quarvo;
using namespace quarvo::client::netinfo;

// Google Test uses this overload to print a QString as quoted UTF-8 in failure messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
// Prints a list one item per line, so a mismatched row list can be read row by row.
inline void PrintTo(const QStringList &l, std::ostream *os)
{
    *os << '\n';
    for (const QString &s : l)
        *os << "  " << s.toStdString() << '\n';
}

namespace {

// A TNetworkInfo over one folder of recorded kernel answers. Only TCP 8080 ("http-alt") and UDP
// 5353 ("mdns") have service names, there is no resolver, and SetByName is applied after
// construction.
struct Window
{
    test::TRecordedTables tables;
    std::unique_ptr<TNetworkInfo> info;
    explicit Window(const QString &folder = test::recordedFolder(), bool byName = false) : tables(folder)
    {
        TNetInfoEnvironment env;
        env.tables = &tables;
        env.resolver = {}; // no look-ups here
        env.hostName = QStringLiteral("ws1");
        env.serviceName = [](quint16 port, bool udp) {
            if (port == 8080 && !udp)
                return QStringLiteral("http-alt");
            return port == 5353 && udp ? QStringLiteral("mdns") : QString();
        };
        env.locale = QLocale(QLocale::English, QLocale::UnitedStates);
        info = std::make_unique<TNetworkInfo>(env);
        info->SetByName(byName);
    }
    // Joins each row's cells with '|', the same form as the expected rows in the tests.
    QStringList rows() const
    {
        QStringList out;
        for (int i = 0; i < info->List().Count(); ++i)
            out << info->List().Row(i).cells.join(QLatin1Char('|'));
        return out;
    }
    // cells.value(c) gives an empty string for a row with fewer cells instead of failing.
    QStringList column(int c) const
    {
        QStringList out;
        for (int i = 0; i < info->List().Count(); ++i)
            out << info->List().Row(i).cells.value(c);
        return out;
    }
};

} // namespace

// The namespace: lo (1), veth qni1 (2) 02:00:5e:00:00:02 with 198.51.100.7/28, its peer qni0 (3)
// 02:00:5e:00:00:01 with 192.0.2.1/24 and 2001:db8::1/64; neighbours on qni0 added permanent, stale,
// reachable, noarp and failed; routes: default via 192.0.2.254, 10.20/16 via 192.0.2.254 metric 100,
// 10.30/16 over two next hops, 203.0.113/24 on-link metric 50, IPv6 2001:db8:1::/48 and default via
// 2001:db8::fe; a python3 process (pid 21058) holds 127.0.0.1:8080 listening, a connection to it from
// port 40000, [::1]:8443 listening and UDP port 5353 on both families.
TEST(NetInfoRows, EachTableFromRecordedKernelAnswers)
{
    // The process column shows the program path, a colon and the pid.
    const QString python = QStringLiteral("/usr/bin/python3.11:21058");
    struct Case
    {
        int type;
        bool byName;
        QStringList rows;
    };
    // Some expected rows have rules of their own. lo has no link speed. A failed neighbour has no
    // MAC and reads "Unreachable", while noarp reads "Permanent". IPv4 routes show a mask and the
    // interface's address, IPv6 routes a prefix, a blank mask and the interface index. Each next
    // hop of 10.30/16 gets its own row. UDP rows have "*:*" as remote and no state, and link-local
    // IPv6 addresses carry "%index".
    const Case cases[] = {
        {TypeNIC,
         false,
         {"lo|00-00-00-00-00-00||1", "qni1 (veth)|02-00-5e-00-00-02|10,000,000,000|2",
          "qni0 (veth)|02-00-5e-00-00-01|10,000,000,000|3"}},
        {TypeARP,
         false,
         {"IPv4|192.0.2.13|02-00-5e-00-00-0d|Permanent|3", "IPv4|192.0.2.10|02-00-5e-00-00-0a|Permanent|3",
          "IPv4|192.0.2.11|02-00-5e-00-00-0b|Stale|3", "IPv4|192.0.2.14||Unreachable|3",
          "IPv4|0.0.0.0|00-00-00-00-00-00|Permanent|1", "IPv4|192.0.2.12|02-00-5e-00-00-0c|Reachable|3",
          "IPv6|ff02::1:ff00:2|33-33-ff-00-00-02|Permanent|2",
          "IPv6|2001:db8::10|02-00-5e-00-00-10|Permanent|3", "IPv6|ff02::16|33-33-00-00-00-16|Permanent|3",
          "IPv6|ff02::1:ff00:1|33-33-ff-00-00-01|Permanent|3",
          "IPv6|ff02::16|33-33-00-00-00-16|Permanent|2"}},
        {TypeIPAddress,
         false,
         {"IPv4|127.0.0.1|255.0.0.0|1", "IPv4|198.51.100.7|255.255.255.240|2",
          "IPv4|192.0.2.1|255.255.255.0|3", "IPv6|::1||1", "IPv6|fe80::5eff:fe00:2%2||2",
          "IPv6|2001:db8::1||3", "IPv6|fe80::5eff:fe00:1%3||3"}},
        {TypeRoute,
         false,
         {"IPv4|0.0.0.0|0.0.0.0|192.0.2.254|192.0.2.1|0",
          "IPv4|10.20.0.0|255.255.0.0|192.0.2.254|192.0.2.1|100",
          "IPv4|10.30.0.0|255.255.0.0|192.0.2.253|192.0.2.1|0",
          "IPv4|10.30.0.0|255.255.0.0|198.51.100.1|198.51.100.7|0",
          "IPv4|192.0.2.0|255.255.255.0|On-link|192.0.2.1|0",
          "IPv4|198.51.100.0|255.255.255.240|On-link|198.51.100.7|0",
          "IPv4|203.0.113.0|255.255.255.0|On-link|198.51.100.7|50", "IPv6|2001:db8::/64||On-link|3|256",
          "IPv6|2001:db8:1::/48||2001:db8::fe|3|1024", "IPv6|fe80::/64||On-link|2|256",
          "IPv6|fe80::/64||On-link|3|256", "IPv6|::/0||2001:db8::fe|3|1024"}},
        {TypeConnections,
         false,
         {"TCPv4|127.0.0.1:8080|0.0.0.0:0|LISTENING|" + python,
          "TCPv4|127.0.0.1:8080|127.0.0.1:40000|ESTABLISHED|" + python,
          "TCPv4|127.0.0.1:40000|127.0.0.1:8080|ESTABLISHED|" + python,
          "TCPv6|[::1]:8443|[::]:0|LISTENING|" + python, "UDPv4|0.0.0.0:5353|*:*||" + python,
          "UDPv6|[::]:5353|*:*||" + python}},
        // By name: local and unspecified hosts become the workstation's name, ports their service names;
        // remote hosts stay numeric until a look-up found a name.
        {TypeConnections,
         true,
         {"TCPv4|ws1:http-alt|ws1:0|LISTENING|" + python,
          "TCPv4|ws1:http-alt|127.0.0.1:40000|ESTABLISHED|" + python,
          "TCPv4|ws1:40000|127.0.0.1:http-alt|ESTABLISHED|" + python,
          "TCPv6|ws1:8443|ws1:0|LISTENING|" + python, "UDPv4|ws1:mdns|*:*||" + python,
          "UDPv6|ws1:mdns|*:*||" + python}},
        {TypeInterface,
         false,
         {"Bytes|614|614", "Unicast Packets|8|8", "Non-unicast Packets|0|", "Discards|0|0", "Errors|0|0",
          "Unknown Protocols|0|"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // A fresh window per case, so the name setting and the shown table of one case cannot leak
        // into the next.
        Window w(test::recordedFolder(), c.byName);
        ASSERT_TRUE(w.info->ActionExecute(c.type));
        EXPECT_EQ(w.rows(), c.rows);
        // Rows of the adapter and interface statistics tables show image 1, all others image 0.
        const int image = c.type == TypeNIC || c.type == TypeInterface ? 1 : 0;
        for (int i = 0; i < w.info->List().Count(); ++i)
            EXPECT_EQ(w.info->List().data(w.info->List().index(i, 0), TNetInfoList::ImageRole).toInt(),
                      image);
        // Each table's row set must match its declared columns in count.
        EXPECT_EQ(w.info->List().Columns().size(), Columns(c.type).size());
    }
}

TEST(NetInfoRows, StatisticsRowsTakeTheirOwnCounters)
{
    // Every counter in the distinct files differs (base plus its position), so each shown number
    // tells which counter fed that row.
    Window w(test::recordedFolder(QStringLiteral("distinct")));
    const QStringList ipLabels = IpStatisticsLabels();
    const QStringList ip4 = {"1,002", "1,003", "1,004", "1,005", "1,006", "1,007", "1,008", "1,009", "",
                             "1,010", "1,011", "1,013", "1,014", "1,015", "1,016", "1,017", "1,018"};
    // IPv6 counters are taken out of file order: the fourth row uses position 9 while the fifth
    // uses position 5. The ninth row has no counter in either version and stays blank.
    const QStringList ip6 = {"5,000", "5,001", "5,004", "5,009", "5,005", "5,007", "5,008", "5,010", "",
                             "5,011", "5,012", "5,014", "5,015", "5,016", "5,017", "5,018", "5,019"};
    QStringList expected;
    for (int i = 0; i < ipLabels.size(); ++i)
        expected << "IPv4|" + ipLabels[i] + "|" + ip4[i];
    for (int i = 0; i < ipLabels.size(); ++i)
        expected << "IPv6|" + ipLabels[i] + "|" + ip6[i];
    ASSERT_TRUE(w.info->ActionExecute(TypeIP));
    EXPECT_EQ(w.rows(), expected);

    // ICMP: received and sent; message types the kernel has not seen yet count 0.
    const QStringList icmp4 = {"1,020|1,034", "1,021|1,035", "1,023|1,038", "1,024|1,039", "1,025|1,040",
                               "1,026|1,041", "1,027|1,042", "1,028|1,043", "1,029|1,044", "1,030|1,045",
                               "1,031|1,046", "1,032|1,047", "1,033|1,048", "0|1,051",     "1,050|0"};
    // A "0" stands for a message type whose counter is absent from the file, for example received
    // on the fourteenth ICMPv4 row.
    const QStringList icmp6 = {"5,033|5,035", "5,034|5,036", "5,039|5,054", "5,040|5,055", "5,041|5,056",
                               "5,042|5,057", "5,043|5,058", "5,044|5,059", "5,045|5,060", "5,046|5,061",
                               "5,047|5,062", "5,048|5,063", "5,049|5,064", "5,050|5,065", "5,051|5,066",
                               "5,052|5,067", "5,088|0"};
    expected.clear();
    for (int i = 0; i < Icmp4StatisticsLabels().size(); ++i)
        expected << "ICMPv4|" + Icmp4StatisticsLabels()[i] + "|" + icmp4[i];
    for (int i = 0; i < Icmp6StatisticsLabels().size(); ++i)
        expected << "ICMPv6|" + Icmp6StatisticsLabels()[i] + "|" + icmp6[i];
    ASSERT_TRUE(w.info->ActionExecute(TypeICMP));
    EXPECT_EQ(w.rows(), expected);

    // The kernel's TCP counters cover both IP versions: one set of rows.
    const QStringList tcp = {"1,056", "1,057", "1,058", "1,059", "1,060", "1,061", "1,062", "1,063"};
    expected.clear();
    for (int i = 0; i < TcpStatisticsLabels().size(); ++i)
        expected << "TCPv4|" + TcpStatisticsLabels()[i] + "|" + tcp[i];
    ASSERT_TRUE(w.info->ActionExecute(TypeTCP));
    EXPECT_EQ(w.rows(), expected);

    expected = QStringList{"UDPv4|Datagrams Received|1,067", "UDPv4|No Ports|1,068",
                           "UDPv4|Receive Errors|1,069",     "UDPv4|Datagrams Sent|1,070",
                           "UDPv6|Datagrams Received|5,071", "UDPv6|No Ports|5,072",
                           "UDPv6|Receive Errors|5,073",     "UDPv6|Datagrams Sent|5,074"};
    // UDP rows are taken per version, unlike TCP, so the IPv6 base 5000 shows in the last four
    // rows.
    ASSERT_TRUE(w.info->ActionExecute(TypeUDP));
    EXPECT_EQ(w.rows(), expected);
}

TEST(NetInfoRows, WithoutIpv6CountersOnlyVersion4RowsAreShown)
{
    // Only snmp is copied, so no IPv6 counter file exists in this folder.
    QTemporaryDir dir;
    ASSERT_TRUE(
        QFile::copy(test::recordedFolder(QStringLiteral("distinct")) + "/snmp", dir.filePath("snmp")));
    Window w(dir.path());
    // Each table keeps only its version 4 rows: 17 for IP, 15 for ICMP and 4 for UDP, all labelled
    // v4.
    for (const auto &[type, rows, v4] : {std::tuple{TypeIP, 17, "IPv4"}, std::tuple{TypeICMP, 15, "ICMPv4"},
                                         std::tuple{TypeUDP, 4, "UDPv4"}}) {
        ASSERT_TRUE(w.info->ActionExecute(type));
        EXPECT_EQ(w.info->List().Count(), rows);
        for (const QString &p : w.column(0))
            EXPECT_EQ(p, QLatin1String(v4));
    }
}

TEST(NetInfoRows, InterfaceStatisticsSumAllInterfacesOrShowTheChosenOne)
{
    // Records given directly, bypassing the recorded folder, so the summing rules can be traced by
    // hand.
    netlink::LinkRecord a, b, quiet;
    a.index = 2;
    a.hasCounters = true;
    a.counters = {
        /*rxPackets*/ 1000, /*txPackets*/ 700, /*rxBytes*/ 5000000000, /*txBytes*/ 3000,
        /*rxErrors*/ 3,     /*txErrors*/ 4,    /*rxDropped*/ 5,        /*txDropped*/ 6,
        /*rxMulticast*/ 40, /*rxNoHandler*/ 7};
    b = a;
    b.index = 3;
    b.counters.rxBytes = 1;
    b.counters.rxMulticast = 0;
    quiet.index = 4; // no counters: counts nothing
    const QLocale en(QLocale::English, QLocale::UnitedStates);
    struct Case
    {
        int filter;
        QStringList rows;
    };
    // With -1 all records are summed. Received bytes are 5,000,000,000 + 1, beyond 32 bits.
    // Unicast received is rxPackets minus rxMulticast per record: (1000 − 40) + (1000 − 0) =
    // 1,960. Discards are 5 + 5 and errors 3 + 3. Filter 3 shows record b alone, and filter 9
    // matches no record, giving zeros. The record without counters adds nothing in every case.
    const Case cases[] = {
        {-1,
         {"Bytes|5,000,000,001|6,000", "Unicast Packets|1,960|1,400", "Non-unicast Packets|40|",
          "Discards|10|12", "Errors|6|8", "Unknown Protocols|14|"}},
        {3,
         {"Bytes|1|3,000", "Unicast Packets|1,000|700", "Non-unicast Packets|0|", "Discards|5|6",
          "Errors|3|4", "Unknown Protocols|7|"}},
        {9,
         {"Bytes|0|0", "Unicast Packets|0|0", "Non-unicast Packets|0|", "Discards|0|0", "Errors|0|0",
          "Unknown Protocols|0|"}},
    };
    for (const Case &c : cases) {
        QStringList rows;
        for (const TNetInfoRow &r : InterfaceStatisticsRows({a, b, quiet}, c.filter, en))
            rows << r.cells.join('|');
        EXPECT_EQ(rows, c.rows) << "filter " << c.filter;
    }
}

TEST(NetInfoRows, KernelStatesBecomeTheWindowsVocabulary)
{
    using namespace sockdiag;
    // Both SYN-received states read "SYN_RECEIVED", the bound-inactive state reads "CLOSED", and 0
    // or an unknown number gives an empty text.
    const std::pair<int, const char *> tcp[] = {{TcpEstablished, "ESTABLISHED"},
                                                {TcpSynSent, "SYN_SENT"},
                                                {TcpSynRecv, "SYN_RECEIVED"},
                                                {TcpFinWait1, "FIN_WAIT_1"},
                                                {TcpFinWait2, "FIN_WAIT_2"},
                                                {TcpTimeWait, "TIME_WAIT"},
                                                {TcpClose, "CLOSED"},
                                                {TcpCloseWait, "CLOSE_WAIT"},
                                                {TcpLastAck, "LAST_ACK"},
                                                {TcpListen, "LISTENING"},
                                                {TcpClosing, "CLOSING"},
                                                {TcpNewSynRecv, "SYN_RECEIVED"},
                                                {TcpBoundInactive, "CLOSED"},
                                                {0, ""},
                                                {99, ""}};
    for (const auto &[state, text] : tcp)
        EXPECT_EQ(TcpStateText(state), QLatin1String(text)) << state;

    // NOARP and PERMANENT both read "Permanent", FAILED reads "Unreachable" and NUD_NONE reads
    // "?".
    const std::pair<unsigned, const char *> neighbour[] = {
        {NUD_INCOMPLETE, "Incomplete"}, {NUD_REACHABLE, "Reachable"}, {NUD_STALE, "Stale"},
        {NUD_DELAY, "Delay"},           {NUD_PROBE, "Probe"},         {NUD_FAILED, "Unreachable"},
        {NUD_NOARP, "Permanent"},       {NUD_PERMANENT, "Permanent"}, {NUD_NONE, "?"}};
    for (const auto &[state, text] : neighbour)
        EXPECT_EQ(NeighbourStateText(state), QLatin1String(text)) << state;
}

TEST(NetInfoRows, BrokenOrRefusedAnswersAreErrors)
{
    QFile f(test::recordedFolder() + "/routes.nl");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray routes = f.readAll();
    std::vector<netlink::RouteRecord> out;
    // Dropping the last 7 bytes cuts the final message short of its declared length, which counts
    // as a malformed answer, not a shorter table.
    EXPECT_EQ(netlink::parseRoutes(routes.left(routes.size() - 7), out), EBADMSG) << "cut inside a message";
    out.clear();
    EXPECT_EQ(netlink::parseRoutes(routes.left(30), out), EBADMSG) << "cut inside the first message";

    // The kernel's refusal: an error message carrying -EPERM.
    struct
    {
        nlmsghdr header;
        nlmsgerr error;
    } refusal{};
    refusal.header.nlmsg_len = sizeof refusal;
    refusal.header.nlmsg_type = NLMSG_ERROR;
    refusal.error.error = -EPERM;
    const QByteArray bytes(reinterpret_cast<const char *>(&refusal), sizeof refusal);
    std::vector<sockdiag::InetSocket> sockets;
    // The negative error carried in the message comes back as the positive errno.
    EXPECT_EQ(sockdiag::parse(bytes, IPPROTO_TCP, sockets), EPERM);
    // The error's text is the system's.
    EXPECT_EQ(netlink::errorText(EPERM), QStringLiteral("Operation not permitted"));

    // A failing table call leaves the shown rows and reports the system's text.
    QTemporaryDir empty;
    // No recorded files here, so the route table call fails with ENOENT.
    test::TRecordedTables tables(empty.path());
    QStringList shown;
    TNetInfoEnvironment env;
    env.tables = &tables;
    env.resolver = {};
    env.showError = [&](const QString &t) { shown << t; };
    TNetworkInfo info(env);
    EXPECT_FALSE(info.ActionExecute(TypeRoute));
    EXPECT_EQ(shown, QStringList{netlink::errorText(ENOENT)});
    // After the failure the window is idle again and the first status field shows ReadyText.
    EXPECT_TRUE(info.Idle()) << "the clean-up runs after a failure";
    EXPECT_EQ(info.StatusText(0), ReadyText);
}

TEST(NetInfoSort, ColumnsSortByTheirKeysAndTheSameHeaderTurnsTheOrder)
{
    Window w;
    ASSERT_TRUE(w.info->ActionExecute(TypeRoute));
    // Destinations by address: dotted parts compare as numbers; IPv6 texts after IPv4, right-aligned
    // (shorter texts first).
    w.info->ColumnClicked(1);
    EXPECT_EQ(w.column(1), QStringList({"0.0.0.0", "10.20.0.0", "10.30.0.0", "10.30.0.0", "192.0.2.0",
                                        "198.51.100.0", "203.0.113.0", "::/0", "fe80::/64", "fe80::/64",
                                        "2001:db8::/64", "2001:db8:1::/48"}));
    w.info->ColumnClicked(1);
    EXPECT_EQ(w.column(1).first(), "2001:db8:1::/48");
    EXPECT_EQ(w.column(1).last(), "0.0.0.0");
    // The metric by number: 50 before 100 before 256.
    w.info->ColumnClicked(5);
    EXPECT_EQ(w.column(5),
              QStringList({"0", "0", "0", "0", "0", "50", "100", "256", "256", "256", "1024", "1024"}));
    // The first column always by text; a descending sort keeps equal rows in their order.
    w.info->ColumnClicked(0);
    w.info->ColumnClicked(0);
    EXPECT_EQ(w.column(0).first(), "IPv6");

    // Connections: endpoints by address, then port as a number.
    ASSERT_TRUE(w.info->ActionExecute(TypeConnections));
    // A new table resets the sort column to -1.
    EXPECT_EQ(w.info->List().SortColumn(), -1) << "a new table forgets the sort";
    w.info->ColumnClicked(1);
    // Endpoints compare by address and then port as a number, so 8080 comes before 40000, and
    // bracketed IPv6 endpoints come after IPv4.
    EXPECT_EQ(w.column(1), QStringList({"0.0.0.0:5353", "127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1:40000",
                                        "[::]:5353", "[::1]:8443"}));
}

TEST(NetInfoSort, Keys)
{
    struct Case
    {
        SortKey key;
        const char *text;
        const char *expected;
    };
    // Address parts are right-aligned to 3 characters, so " 10" sorts after "  0" as text. A zone
    // index goes in front. Texts that are not addresses or numbers are right-aligned to 25
    // characters, so shorter texts sort first. Endpoints also pad the port to 5, as in "   80".
    const Case cases[] = {
        {SortKey::Address, "10.0.0.2", " 10.  0.  0.  2"},
        {SortKey::Address, "fe80::1%3", "3                                                   fe80::1%3"},
        {SortKey::Address, "On-link", "                  On-link"},
        {SortKey::Number, "1,024", "                    1,024"},
        {SortKey::Endpoint, "192.168.1.5:80", "192.168.  1.  5:   80"},
        {SortKey::Endpoint, "*:*", "                        *:    *"},
        {SortKey::Text, "Stale", "Stale"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SortKeyText(c.key, QLatin1String(c.text)), QLatin1String(c.expected)) << c.text;

    // Numbers with separators order by value, however long.
    TNetInfoList list;
    list.SetLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    list.SetColumns({{"n", 10, true}});
    // The sort key is computed per row and column, and NumberSortKey orders "1,000" by value, not
    // by its characters.
    list.SetSortKeyFunction([](const TNetInfoRow &r, int c) { return NumberSortKey(r.cells.value(c)); });
    TNetInfoRows rows;
    for (const char *n : {"1,000", "999", "10,000,000,000", "0", "25"})
        rows.push_back({{QLatin1String(n)}, QByteArray(n), 0, 0, {}});
    list.Append(rows);
    list.SortBy(0, true);
    QStringList sorted;
    for (int i = 0; i < list.Count(); ++i)
        sorted << list.Row(i).cells.first();
    EXPECT_EQ(sorted, QStringList({"0", "25", "999", "1,000", "10,000,000,000"}));
    // A row added to a sorted list takes its place.
    list.Append({{{QStringLiteral("500")}, "500", 0, 0, {}}});
    EXPECT_EQ(list.Row(2).cells.first(), "500");
}
