// The check of an OpenVPN configuration against what the service's sandbox allows, on real files. Folders
// that the sandbox makes read-only are shown by the package test under systemd.
#include "service/ovpnconfig.h"
#include "tests/support/servicetestkit.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quarvo::service;
using namespace quarvo::test;

namespace {

// The unit's capabilities: CAP_NET_ADMIN (12) and CAP_SYS_NICE (23).
constexpr quint64 sandbox = quint64(1) << 12 | quint64(1) << 23;

TEST(OvpnConfigLine, WordsQuotesAndComments)
{
    const struct
    {
        QString line;
        QStringList words;
    } cases[] = {
        {"remote vpn.example.com 1194", {"remote", "vpn.example.com", "1194"}},
        {"  --up   /x.sh  ", {"up", "/x.sh"}},
        {"up \"/my dir/a \\\"b\\\".sh\" x", {"up", "/my dir/a \"b\".sh", "x"}},
        {"up '/my dir/a\\b'", {"up", "/my dir/a\\b"}},
        {"up /my\\ dir/x", {"up", "/my dir/x"}},
        {"# up /x", {}},
        {"; up /x", {}},
        {"verb 3 # up /x", {"verb", "3"}},
        {"remote a#b", {"remote", "a#b"}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SplitOvpnConfigLine(c.line), c.words) << c.line.toStdString();
}

TEST(OvpnConfigCheck, ProgramsPluginsAndMissingRightsAreRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray plain = "client\ndev tun\nremote vpn.example.com\nscript-security 2\nverb 3\n";
    const struct
    {
        QByteArray config;
        QString refusal; // "" when accepted
    } cases[] = {
        {plain, ""},
        {plain + "<ca>\nup /x.sh\nuser nobody\n</ca>\n", ""}, // inline data, not options
        {plain + "# up /x.sh\n", ""},
        {plain + "up /etc/x.sh\n", "p.ovpn line 6: 'up' runs a program"},
        {"--route-up \"/my dir/x\"\n", "p.ovpn line 1: 'route-up' runs a program"},
        {"<connection>\nremote a\n</connection>\ndown x\n", "p.ovpn line 4: 'down' runs a program"},
        {"iproute /usr/local/bin/ip\n", "'iproute' runs a program"},
        {"plugin /usr/lib/x.so\n", "'plugin' loads a library into OpenVPN"},
        {"user nobody\n", "'user' needs CAP_SETUID, CAP_SETGID and CAP_KILL"},
        {"group nogroup\n", "'group' needs CAP_SETGID and CAP_KILL"},
        {"chroot /var/empty\n", "'chroot' needs CAP_SYS_CHROOT"},
        {"mlock\n", "'mlock' needs CAP_IPC_LOCK"},
        // Files written in a writable folder, or in one that does not exist (OpenVPN reports that).
        {"status status.log\nwritepid run/openvpn.pid\nlog-append missing/x.log\n", ""},
        // Nested files are read from the working folder, which "cd" changes.
        {"config nested.conf\n", "nested.conf line 2: 'tls-verify' runs a program"},
        {"cd sub\nconfig nested.conf\n", ""},
        {"config itself.conf\n", "nested too deeply"},
    };
    ASSERT_TRUE(writeFile(dir.path() + "/nested.conf", "verb 3\ntls-verify /x.sh\n"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    ASSERT_TRUE(writeFile(dir.path() + "/sub/nested.conf", "verb 3\n"));
    ASSERT_TRUE(writeFile(dir.path() + "/itself.conf", "config itself.conf\n"));
    for (const auto &c : cases) {
        ASSERT_TRUE(writeFile(dir.path() + "/p.ovpn", c.config));
        const QString refusal = CheckOvpnConfig(dir.path(), "p.ovpn", sandbox);
        if (c.refusal.isEmpty())
            EXPECT_EQ(refusal, "") << c.config.toStdString();
        else
            EXPECT_TRUE(refusal.contains(c.refusal))
                << c.config.toStdString() << " -> " << refusal.toStdString();
    }
    // A configuration that cannot be read is left to OpenVPN to report.
    EXPECT_EQ(CheckOvpnConfig(dir.path(), "missing.ovpn", sandbox), "");
}

TEST(OvpnConfigCheck, ADropInThatGrantsTheCapabilitiesLetsTheOptionsThrough)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(writeFile(dir.path() + "/p.ovpn", "user nobody\ngroup nogroup\nmlock\n"));
    // CAP_SETUID, CAP_SETGID and CAP_KILL, but not yet CAP_IPC_LOCK.
    const quint64 withUser = sandbox | 1 << 5 | 1 << 6 | 1 << 7;
    EXPECT_TRUE(CheckOvpnConfig(dir.path(), "p.ovpn", withUser).startsWith("p.ovpn line 3: 'mlock' needs"));
    EXPECT_EQ(CheckOvpnConfig(dir.path(), "p.ovpn", withUser | 1 << 14), "");
    // Without CAP_KILL the service could not end an OpenVPN that changed its user.
    EXPECT_TRUE(CheckOvpnConfig(dir.path(), "p.ovpn", sandbox | 1 << 6 | 1 << 7)
                    .startsWith("p.ovpn line 1: 'user' needs CAP_SETUID, CAP_SETGID and CAP_KILL"));
}

} // namespace
