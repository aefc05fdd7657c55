/*
 * Tests the operating-system queries of TOSInfo and OsDescription against version records the
 * tests install with SetRecord, in place of the running system. The description is product,
 * edition and service pack joined by single blanks, and the tests compare codes and texts against
 * tables. Registry tests write keys through RegistryKey after the record is set, and the next
 * query sees them without another SetRecord. The fixture gathers reported errors into a list, and
 * TearDown restores the real system and removes the reporter so no state leaks into later tests.
 */
#include "platform/registry.h"
#include "shared/osinfo.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QProcess>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace quarvo;

namespace {

// Builds a record for the nt cases: platform id 2, extended info available, and product type and
// suite mask that default to 1 and 0.
OsVersionRecord nt(int major, int minor, const char *csd, quint8 type = 1, quint16 suite = 0)
{
    OsVersionRecord r;
    r.platformId = 2;
    r.major = major;
    r.minor = minor;
    r.csdVersion = csd;
    r.extendedInfoAvailable = true;
    r.productType = type;
    r.suiteMask = suite;
    return r;
}

// Builds a record for the win9x cases: platform id 1, major version 4, no extended info, with only
// minor version and CSD text varying.
OsVersionRecord win9x(int minor, const char *csd)
{
    OsVersionRecord r;
    r.platformId = 1;
    r.major = 4;
    r.minor = minor;
    r.csdVersion = csd;
    return r;
}

struct OsInfoTest : ::testing::Test
{
    // Kept for the whole test, so the test's registry writes and files live only as long as the
    // fixture.
    test::ScopedRoot root;
    QStringList errors;
    void SetUp() override
    {
        // Every error TOSInfo reports lands in errors, so a test can assert how many there were
        // and what they say.
        TOSInfo::SetErrorReporter([this](const QString &e) { errors << e; });
    }
    void TearDown() override
    {
        // Returns to the real system first, so the next test starts from the machine's own record
        // rather than this test's last SetRecord.
        TOSInfo::ResetToSystem();
        TOSInfo::SetErrorReporter({});
    }
};

// An empty edition or service pack still keeps its blank, so "Win7  Service Pack 1" has two blanks
// and "WinVista  " ends in two.
TEST_F(OsInfoTest, DescriptionTable)
{
    OsVersionRecord media = nt(5, 1, "Service Pack 2");
    media.mediaCenter = true;
    struct Case
    {
        OsVersionRecord record;
        int product;
        int type;
        const char *description;
    } cases[] = {
        {nt(5, 1, "Service Pack 3"), 6, 2, "WinXP Professional Service Pack 3"},
        {nt(5, 1, "Service Pack 2", 1, 512), 6, 2, "WinXP Home Edition Service Pack 2"},
        {media, 6, 2, "WinXP Media Center Edition Service Pack 2"},
        {nt(6, 1, "Service Pack 1"), 9, 2, "Win7  Service Pack 1"},
        {nt(6, 0, ""), 8, 2, "WinVista  "},
        {nt(6, 2, ""), 0, 2, "osUnknown  "},
        {nt(10, 0, ""), 0, 2, "osUnknown  "},
        {nt(5, 0, "Service Pack 4", 3, 2), 5, 3, "Win2000 Advanced Server Service Pack 4"},
        {nt(5, 0, "", 2, 128), 5, 4, "Win2000 Datacenter Server "},
        {nt(5, 2, "", 3, 1024), 7, 3, "WinServer2003 Web Edition "},
        {nt(5, 2, "", 3, 0), 7, 3, "WinServer2003 Standard Edition "},
        {nt(4, 0, "Service Pack 5", 3, 2), 4, 3, "WinNT4 Server 4.0, Enterprise Edition Service Pack 5"},
        {nt(4, 0, "Service Pack 5", 1, 0), 4, 2, "WinNT4 Workstation 4.0 Service Pack 5"},
        {win9x(0, "B"), 1, 0, "Win95  OSR2"},
        {win9x(10, "a"), 2, 0, "Win98  SE"},
        {win9x(90, ""), 3, 0, "WinMe  "},
        {OsVersionRecord(), 0, 0, "osUnknown  "},
    };
    // All cases share the one static TOSInfo state; each SetRecord replaces the previous record
    // before the three queries.
    for (const auto &c : cases) {
        TOSInfo::SetRecord(c.record);
        EXPECT_EQ(TOSInfo::ProductCode(), c.product) << c.description;
        EXPECT_EQ(TOSInfo::ProductTypeCode(), c.type) << c.description;
        EXPECT_EQ(OsDescription(), QString(c.description));
    }
    // No record in the table may lead to an error report, including the all-default
    // OsVersionRecord() that gives "osUnknown".
    EXPECT_TRUE(errors.isEmpty());
}

// On Linux: the distribution and its version, the kernel release and the machine, in the places of
// product, edition and service pack.
TEST_F(OsInfoTest, LinuxTextFromOsReleaseAndTheKernel)
{
    // As the table shows, NAME plus VERSION_ID wins over PRETTY_NAME; PRETTY_NAME is used alone
    // only without NAME. Single or double quotes and backslash escapes are undone, lines starting
    // with # are skipped, and empty input gives "Linux".
    const struct
    {
        const char *osRelease, *distribution;
    } files[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12"},
        {"NAME='Fedora Linux'\nVERSION_ID=40\n# NAME=commented\n", "Fedora Linux 40"},
        {"NAME=\"Arch \\\"Linux\\\"\"\n", "Arch \"Linux\""}, // no version, escaped quotes
        {"PRETTY_NAME=\"Some OS 3\"\n", "Some OS 3"},
        {"", "Linux"},
    };
    for (const auto &f : files)
        EXPECT_EQ(LinuxDistribution(f.osRelease), QString(f.distribution)) << f.osRelease;

    // The kernel release is left empty, so the description is "Debian GNU/Linux 12" + " " + "" + "
    // " + "x86_64", and the two blanks show where it would be.
    OsVersionRecord r;
    r.distribution = "Debian GNU/Linux 12";
    r.machine = "x86_64";
    TOSInfo::SetRecord(r);
    EXPECT_EQ(OsDescription(), "Debian GNU/Linux 12  x86_64") << "an empty part keeps its blanks";

    // This machine as the programs report it.
    TOSInfo::ResetToSystem();
    // Runs uname with one option, waits up to 10 seconds and returns its trimmed output; the
    // results are the kernel release and machine the description should hold.
    const auto uname = [](const char *option) {
        QProcess p;
        p.start("uname", {option});
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };
    const QByteArray osRelease = test::readFile("/etc/os-release");
    // Without this the comparison below would run against the "Linux" fallback and could pass or
    // fail for the wrong reason.
    ASSERT_FALSE(osRelease.isEmpty());
    EXPECT_EQ(OsDescription(), LinuxDistribution(osRelease) + " " + uname("-r") + " " + uname("-m"));
    EXPECT_FALSE(OsDescription().contains("osUnknown"));
}

// Without extended info the product type comes from the registry's ProductOptions key, read on
// every query. No key gives code 1 and no edition, "WinNT" gives WorkStation and code 2, and
// "ServerNT" gives Advanced Server and a server product.
TEST_F(OsInfoTest, RegistryPathWhenTheExtendedQueryFails)
{
    OsVersionRecord r = nt(5, 1, "Service Pack 3");
    r.extendedInfoAvailable = false;
    TOSInfo::SetRecord(r);
    EXPECT_EQ(TOSInfo::EditionText(), "") << "no ProductOptions key: code 1, no edition";
    EXPECT_EQ(TOSInfo::ProductTypeCode(), 1);

    RegistryKey key(Hive::LocalMachine);
    ASSERT_TRUE(key.openKey("SYSTEM\\CurrentControlSet\\Control\\ProductOptions", true));
    ASSERT_TRUE(key.writeString("ProductType", "WinNT"));
    // The edition text ends with the major.minor of the record, 5.1 here.
    EXPECT_EQ(TOSInfo::EditionText(), "WorkStation 5.1");
    EXPECT_EQ(TOSInfo::ProductTypeCode(), 2);
    ASSERT_TRUE(key.writeString("ProductType", "ServerNT"));
    EXPECT_EQ(TOSInfo::EditionText(), "Advanced Server 5.1");
    EXPECT_TRUE(TOSInfo::IsServerProduct());
}

// NT 4 with CSD "service pack 6" reports the CSD unchanged until the Q246009 hotfix key exists;
// from then on it reports "Service Pack 6a" with the code's own capitalisation.
TEST_F(OsInfoTest, Nt4ServicePack6aNeedsTheHotfixKey)
{
    TOSInfo::SetRecord(nt(4, 0, "service pack 6", 1));
    EXPECT_EQ(TOSInfo::ServicePackText(), "service pack 6");
    RegistryKey key(Hive::LocalMachine);
    ASSERT_TRUE(key.openKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", true));
    EXPECT_EQ(TOSInfo::ServicePackText(), "Service Pack 6a");
}

// A directory at the store file's path makes opening the store fail. ProductTypeCode falls back to
// 1 and exactly one error, beginning with the shown text, is reported.
TEST_F(OsInfoTest, UnreadableStoreIsReportedAsRegistryError)
{
    // A folder where the store file belongs cannot be read, even by root.
    ASSERT_TRUE(QDir().mkpath(RegistryKey::storePath(Hive::LocalMachine)));
    OsVersionRecord r = nt(5, 1, "");
    r.extendedInfoAvailable = false;
    TOSInfo::SetRecord(r);
    EXPECT_EQ(TOSInfo::ProductTypeCode(), 1);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith("Could not open the Registry (10)."));
}

// The first check runs before SetRecord, against the record left by the fixture, which reports no
// WOW64 query.
TEST_F(OsInfoTest, Wow64)
{
    OsVersionRecord r = nt(6, 1, "");
    EXPECT_FALSE(TOSInfo::RunsUnderWow64()) << "this system has no such query";
    r.wow64QueryAvailable = true;
    r.wow64 = true;
    TOSInfo::SetRecord(r);
    EXPECT_TRUE(TOSInfo::RunsUnderWow64());
    r.wow64 = false;
    TOSInfo::SetRecord(r);
    EXPECT_FALSE(TOSInfo::RunsUnderWow64());
    // With the query available but failing, RunsUnderWow64 throws instead of returning either
    // answer.
    r.wow64QueryFails = true;
    TOSInfo::SetRecord(r);
    EXPECT_THROW(TOSInfo::RunsUnderWow64(), std::runtime_error);
}

} // namespace
