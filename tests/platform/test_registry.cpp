/*
 * These tests cover a key/value store that mimics a registry and is kept in files under a scoped
 * test root. They check where each hive's store lives, and that opening a key read-only fails
 * until a writable open has created it. They also check that key paths and value names match
 * regardless of case and leading or trailing backslashes, that read-only keys refuse writes, and
 * that string, integer and binary values survive a round trip and can be deleted along with their
 * keys.
 */
#include "platform/registry.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

using namespace quarvo;

TEST(RegistryStore, StoresLiveUnderTheRoot)
{
    test::ScopedRoot root;
    // The local-machine hive maps to one fixed file below the root; only the user hive's location
    // is checked loosely, by its prefix.
    EXPECT_EQ(RegistryKey::storePath(Hive::LocalMachine), root("/etc/quarvo/registry.ini"));
    EXPECT_TRUE(RegistryKey::storePath(Hive::CurrentUser).startsWith(root.path()));
}

TEST(RegistryStore, OpenForReadingNeedsTheKeyAndCreateMakesIt)
{
    test::ScopedRoot root;
    RegistryKey key(Hive::LocalMachine);
    EXPECT_FALSE(key.openKeyReadOnly("\\Software\\Veltrana\\Vanterm"));
    EXPECT_FALSE(key.openKey("\\Software\\Veltrana\\Vanterm", false));
    ASSERT_TRUE(key.openKey("\\Software\\Veltrana\\Vanterm", true));
    ASSERT_TRUE(key.writeString("ovpn_config_path", "/opt/vpn config,\"x\""));
    key.closeKey();

    RegistryKey other(Hive::LocalMachine);
    // Different case, no leading backslash and a trailing backslash still name the key that was
    // created above.
    ASSERT_TRUE(other.openKeyReadOnly("software\\VELTRANA\\vanterm\\"));
    EXPECT_EQ(other.readString("OVPN_CONFIG_PATH"), "/opt/vpn config,\"x\"");
    EXPECT_TRUE(other.valueExists("ovpn_config_path"));
    EXPECT_FALSE(other.valueExists("ovpn_exe_path"));
    // A missing string value reads as empty, so valueExists is the only way to tell it apart from
    // a stored empty string.
    EXPECT_EQ(other.readString("ovpn_exe_path"), "");
    EXPECT_FALSE(other.writeString("x", "y")) << "read-only key must refuse writes";
    // A parent of an existing key exists too.
    EXPECT_TRUE(other.keyExists("\\Software\\Veltrana"));
    EXPECT_FALSE(other.keyExists("\\Software\\Veltran"));
    // The user hive is a different store.
    EXPECT_FALSE(RegistryKey(Hive::CurrentUser).keyExists("\\Software\\Veltrana\\Vanterm"));
}

TEST(RegistryStore, IntegersAndBinaryValues)
{
    test::ScopedRoot root;
    RegistryKey key(Hive::CurrentUser);
    ASSERT_TRUE(key.openKey("Software\\Test", true));
    // 4294967295 is the largest 32-bit unsigned value, so this checks that it survives as a 64-bit
    // number rather than wrapping.
    ASSERT_TRUE(key.writeInteger("n", 4294967295LL));
    const QByteArray bytes("\x46\x00\x00\x00\x01\xff", 6);
    ASSERT_TRUE(key.writeBinary("b", bytes));
    EXPECT_EQ(key.readInteger("n"), 4294967295LL);
    EXPECT_FALSE(key.readInteger("missing").has_value());
    EXPECT_EQ(key.readBinary("b"), bytes);
    // Names come back in the order they were written, not sorted.
    EXPECT_EQ(key.valueNames(), QStringList({"n", "b"}));
    ASSERT_TRUE(key.deleteValue("n"));
    EXPECT_FALSE(key.valueExists("n"));
    // Deleting the parent also removes the subkey below it, as the next check shows.
    EXPECT_TRUE(key.deleteKey("Software"));
    EXPECT_FALSE(key.keyExists("Software\\Test"));
}
