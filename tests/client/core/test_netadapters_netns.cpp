// Adapter enumeration inside a network namespace whose interfaces and addresses the test sets: the test
// binary runs itself again inside the namespace and prints what it finds.
#include "client/core/netadapters.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

using namespace quarvo::client;

// Readable QStrings in failure messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

const char *const DumpVariable = "QSET_ADAPTER_DUMP";

// Runs inside the namespace only (started by the test below).
TEST(AdapterDump, PrintForParent)
{
    if (!qEnvironmentVariableIsSet(DumpVariable))
        GTEST_SKIP() << "only runs inside the test namespace";
    tNetworkInterfaceList list;
    ASSERT_TRUE(GetNetworkInterfaces(list));
    for (const tNetworkInterface &i : list)
        std::cout << "ADAPTER|" << qPrintable(i.Name) << '|' << qPrintable(i.Description) << '|'
                  << qPrintable(i.IpAddress) << '|' << qPrintable(i.SubnetMask) << '|'
                  << qPrintable(i.Gateway) << '|' << qPrintable(i.Broadcast) << '\n';
    std::cout.flush();
}

class NetnsAdapters : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString why;
        if (!quarvo::test::canUseNetns(&why))
            GTEST_SKIP() << why.toStdString();
        ns = QStringLiteral("qset-adapters-%1").arg(getpid());
        ip({"netns", "del", ns}); // left over from a crashed run with the same id
        ASSERT_TRUE(ip({"netns", "add", ns}));
        created = true;
    }
    void TearDown() override
    {
        if (created)
            ip({"netns", "del", ns});
    }

    bool ip(QStringList args)
    {
        QProcess p;
        p.start("ip", args);
        const bool ok =
            p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!ok && args.value(0) != "netns")
            ADD_FAILURE() << "ip " << args.join(' ').toStdString() << ": "
                          << p.readAllStandardError().toStdString();
        return ok;
    }
    bool nsIp(const QString &command) { return ip(QStringList{"-n", ns} + command.split(' ')); }

    QString ns;
    bool created = false;
};

TEST_F(NetnsAdapters, ListsTheNamespaceInterfacesWithAddressesGatewayAndDriver)
{
    // qseta: two addresses (the first counts) and a default gateway; qsetb: up, no IPv4;
    // qsettun: a tun interface with a host address.
    ASSERT_TRUE(nsIp("link add qseta type veth peer name qsetb"));
    ASSERT_TRUE(nsIp("addr add 172.16.5.9/20 dev qseta"));
    ASSERT_TRUE(nsIp("addr add 172.16.5.10/20 dev qseta"));
    ASSERT_TRUE(nsIp("link set qseta up"));
    ASSERT_TRUE(nsIp("link set qsetb up"));
    ASSERT_TRUE(nsIp("route add default via 172.16.0.1 dev qseta"));
    const bool haveTun = nsIp("tuntap add mode tun name qsettun");
    if (haveTun) {
        ASSERT_TRUE(nsIp("addr add 198.51.100.1/32 dev qsettun"));
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(DumpVariable, "1");
    child.setProcessEnvironment(env);
    child.start("ip", {"netns", "exec", ns, QCoreApplication::applicationFilePath(),
                       "--gtest_filter=AdapterDump.PrintForParent"});
    ASSERT_TRUE(child.waitForFinished(30000)) << "the enumeration inside the namespace did not finish";
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
    ASSERT_EQ(child.exitCode(), 0) << out.toStdString() << child.readAllStandardError().toStdString();

    QStringList rows;
    for (const QString &line : out.split('\n'))
        if (line.startsWith("ADAPTER|"))
            rows << line.mid(8);
    QMap<QString, QString> expected = {
        {"qseta", "qseta|qseta (veth)|172.16.5.9|255.255.240.0|172.16.0.1|172.16.15.255"},
        {"qsetb", "qsetb|qsetb (veth)|0.0.0.0|0.0.0.0|0.0.0.0|255.255.255.255"},
    };
    if (haveTun)
        expected.insert("qsettun", "qsettun|qsettun (tun)|198.51.100.1|255.255.255.255|0.0.0.0|198.51.100.1");
    // In the kernel's order of the links, as `ip link` lists them; the loopback interface is left out.
    QProcess links;
    links.start("ip", {"-n", ns, "-o", "link", "show"});
    ASSERT_TRUE(links.waitForFinished(10000));
    QStringList inOrder;
    for (const QString &line :
         QString::fromLocal8Bit(links.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        const QString name = line.section(' ', 1, 1).chopped(1).section('@', 0, 0);
        if (name != "lo")
            inOrder << expected.value(name, "unexpected " + name);
    }
    EXPECT_EQ(inOrder.size(), expected.size());
    EXPECT_EQ(rows, inOrder) << out.toStdString();
}

} // namespace
