#include "client/core/netadapters.h"
#include "platform/netif.h"
#include "tests/support/testsupport.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quarvo::client;

// Readable QStrings in failure messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// One snapshot of `ip`'s view; the maps are keyed by interface name, and the defaulted == lets the
// test detect a change between two snapshots.
struct IpView
{
    QStringList names; // non-loopback links in the kernel's order
    QHash<QString, QString> address, mask, gateway;
    bool operator==(const IpView &) const = default;
};

// Returns an empty string when ip cannot run, takes longer than 10 s or exits nonzero, so callers
// simply see no lines.
QString run(const QStringList &args)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), args);
    if (!ip.waitForFinished(10000) || ip.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(ip.readAllStandardOutput());
}

QString maskOf(int prefix)
{
    // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined; prefix 20
    // gives ~0 << 12 = 0xFFFFF000, that is 255.255.240.0.
    const quint32 m = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
    in_addr a{};
    a.s_addr = htonl(m);
    return QString::fromLatin1(inet_ntoa(a));
}

// What `ip` reports: links, their first IPv4 address and the first default gateway through each.
IpView ipView()
{
    IpView v;
    for (const QString &line : run({"-o", "link", "show"}).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(' ', Qt::SkipEmptyParts);
        if (f.size() < 3 || f[2].contains("LOOPBACK"))
            continue;
        QString name = f[1];
        // A line reads like "2: eth0@if5: <BROADCAST,...>": f[1] is "eth0@if5:", and after the
        // colon is chopped the part before '@' is the name.
        name.chop(1); // the colon
        v.names << name.section('@', 0, 0);
    }
    for (const QString &line : run({"-o", "-4", "addr", "show"}).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(' ', Qt::SkipEmptyParts);
        const qsizetype inet = f.indexOf("inet");
        if (inet < 0 || v.address.contains(f[1]))
            continue;
        v.address.insert(f[1], f[inet + 1].section('/', 0, 0));
        v.mask.insert(f[1], maskOf(f[inet + 1].section('/', 1, 1).toInt()));
    }
    const QRegularExpression route(QStringLiteral("^default via (\\S+) dev (\\S+)"));
    for (const QString &line : run({"-4", "route", "show", "default"}).split('\n', Qt::SkipEmptyParts)) {
        const auto m = route.match(line);
        // Only the first default route through each device counts.
        if (m.hasMatch() && !v.gateway.contains(m.captured(2)))
            v.gateway.insert(m.captured(2), m.captured(1));
    }
    return v;
}

TEST(NetAdapters, BroadcastAddress)
{
    struct Case
    {
        const char *address, *mask, *broadcast;
    };
    const Case cases[] = {
        {"192.0.2.2", "255.255.255.0", "192.0.2.255"},       {"172.16.5.9", "255.255.240.0", "172.16.15.255"},
        {"10.1.2.3", "255.0.0.0", "10.255.255.255"},         {"0.0.0.0", "0.0.0.0", "255.255.255.255"},
        {"198.51.100.7", "255.255.255.255", "198.51.100.7"}, {"10.0.0.1", "x", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quarvo::netif::broadcastAddress(c.address, c.mask), c.broadcast) << c.address << "/" << c.mask;
}

TEST(NetAdapters, MatchesWhatIpReportsForThisMachine)
{
    if (run({"-o", "link", "show"}).isEmpty())
        GTEST_SKIP() << "the ip command is not available";
    // Other programs may add or remove interfaces meanwhile: compare only a stable moment.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const IpView before = ipView();
        // The list starts with a stale entry, so the name comparison below also shows that the
        // enumeration replaces the list instead of appending to it.
        tNetworkInterfaceList list{tNetworkInterface{"stale", "", "", "", "", ""}};
        ASSERT_TRUE(GetNetworkInterfaces(list));
        const IpView after = ipView();
        // A change between the two snapshots spoils this attempt; up to five attempts are made.
        if (!(before == after))
            continue;
        QStringList names;
        for (const tNetworkInterface &i : list)
            names << i.Name;
        ASSERT_EQ(names, before.names);
        for (const tNetworkInterface &i : list) {
            SCOPED_TRACE(i.Name.toStdString());
            EXPECT_TRUE(i.Description.startsWith(i.Name)) << i.Description.toStdString();
            EXPECT_EQ(i.IpAddress, before.address.value(i.Name, "0.0.0.0"));
            EXPECT_EQ(i.SubnetMask, before.mask.value(i.Name, "0.0.0.0"));
            EXPECT_EQ(i.Gateway, before.gateway.value(i.Name, "0.0.0.0"));
            EXPECT_EQ(i.Broadcast, quarvo::netif::broadcastAddress(i.IpAddress, i.SubnetMask));
            // A driver the kernel knows shows in the description ("eth0 (virtio_net)").
            const QFileInfo driver("/sys/class/net/" + i.Name + "/device/driver");
            // The driver is checked only where sysfs has a driver link for the interface.
            if (driver.isSymLink()) {
                EXPECT_TRUE(i.Description.contains(QFileInfo(driver.symLinkTarget()).fileName()))
                    << i.Description.toStdString();
            }
        }
        return;
    }
    FAIL() << "the interfaces kept changing";
}

TEST(NetAdapters, VpnAdapterIsTheTunTapDriver)
{
    EXPECT_EQ(FindVpnAdapter("/nonexistent/net/tun"), "");
    QTemporaryDir dir;
    const QString plain = dir.filePath("tun");
    ASSERT_TRUE(quarvo::test::writeFile(plain, ""));
    // Only the owner may read the file, so another user is refused even a read-only open.
    QFile::setPermissions(plain, QFileDevice::ReadOwner);
    // A plain file that refuses the user is no driver. Root is refused nothing, so as root the check runs
    // in a child process that has become nobody.
    if (geteuid() != 0) {
        EXPECT_EQ(FindVpnAdapter(plain), "") << "a refused plain file is no driver";
    } else {
        // Others may traverse the directory, so for nobody the refusal comes from the file and not
        // from the directory.
        ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner | QFileDevice::ExeOther));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Groups are dropped before the uid, because once the uid is no longer root the
            // process can no longer change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
            ::_exit(FindVpnAdapter(plain).isEmpty() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: a refused plain file counted as the driver; 2: setuid failed";
    }
    // The real driver: found whenever its device opens here.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    // Checked only when this user can open the tun device.
    if (fd >= 0) {
        ::close(fd);
        EXPECT_EQ(FindVpnAdapter(), "TUN/TAP virtual network driver (/dev/net/tun)");
    }
}

} // namespace
