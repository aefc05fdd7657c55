/*
 * Checks that the folder functions put the test root in front of each system path, and give the
 * plain paths once QUARVO_ROOT is unset.
 */
#include "platform/paths.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

using namespace quarvo;

TEST(Paths, RootPrefixesEverySystemFolder)
{
    test::ScopedRoot root;
    EXPECT_EQ(paths::configFolder(), root("/etc/quarvo"));
    EXPECT_EQ(paths::dataFolder(), root("/var/lib/quarvo"));
    EXPECT_EQ(paths::runtimeFolder(), root("/run/quarvo"));
    EXPECT_EQ(paths::unitFolder(), root("/etc/systemd/system"));
    EXPECT_TRUE(paths::userConfigFolder().startsWith(root.path() + "/"));
}

TEST(Paths, WithoutRootTheRealPathsAreUsed)
{
    // The variable is saved and put back so later tests keep their root; an empty saved value is
    // not restored.
    const QByteArray saved = qgetenv("QUARVO_ROOT");
    qunsetenv("QUARVO_ROOT");
    EXPECT_EQ(paths::configFolder(), "/etc/quarvo");
    EXPECT_EQ(paths::systemPath("/run/quarvo/x.pid"), "/run/quarvo/x.pid");
    if (!saved.isEmpty())
        qputenv("QUARVO_ROOT", saved);
}
