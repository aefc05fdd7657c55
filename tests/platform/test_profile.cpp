/*
 * Tests an INI-style settings store in a temporary folder. ProfileFile is checked by reading the
 * file right after each write, and ProfileDocument holds changes until save(). Section and key
 * names match without regard to case, and written files use CRLF line ends. Lines that were not
 * changed keep their text, and a failed write leaves the file as it was.
 */
#include "platform/profile.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quarvo;
using quarvo::test::readFile;
using quarvo::test::writeFile;

namespace {

// One table row: the file's bytes, the section and key asked for, and the expected value, or
// "<default>" where the lookup must fall back.
struct ReadCase
{
    const char *file;
    const char *section;
    const char *key;
    const char *expected;
};

// Each test gets its own temporary folder; path() names settings.ini inside it, which need not
// exist yet.
class ProfileFileTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("settings.ini")); }
};

TEST_F(ProfileFileTest, ReadsWithProfileSemantics)
{
    // Rows cover case-blind names, trimmed spaces around values and section names, quotes removed
    // only when they wrap the whole value, later '=' kept in the value, ';' comments, the first of
    // two equal keys winning, an empty value that is not the default, and UTF-8 passed through.
    const ReadCase cases[] = {
        {"[GENERAL]\r\nproxy_name=host\r\n", "general", "PROXY_NAME", "host"},
        {"[General]\nkey = spaced value  \n", "GENERAL", "key", "spaced value"},
        {"[G]\nlist=a,b,\"c\",d\n", "G", "list", "a,b,\"c\",d"},
        {"[G]\nq=\"quoted, with comma\"\n", "G", "q", "quoted, with comma"},
        {"[G]\nq='x'y\n", "G", "q", "'x'y"},
        {"[G]\neq=a=b=c\n", "G", "eq", "a=b=c"},
        {"[G]\n;commented=1\nk=2\n", "G", "commented", "<default>"},
        {"[G]\nk=1\n[H]\nk=2\n", "H", "k", "2"},
        {"[G]\nk=first\nk=second\n", "G", "k", "first"},
        {"[G]\nnoequals\n", "G", "noequals", "<default>"},
        {"[G]\nk=\n", "G", "k", ""},
        {"", "G", "k", "<default>"},
        {"[G]\nk=v\n", "missing", "k", "<default>"},
        {"[ G ]\nk=v\n", "g", "k", "v"},
        {"[G]\nwert=Geb\xc3\xa4ude\n", "G", "wert", "Geb\xc3\xa4ude"},
    };
    // The same path is rewritten for each row and read by a fresh ProfileFile; a failing row
    // prints the file text.
    for (const auto &c : cases) {
        ASSERT_TRUE(writeFile(path(), c.file));
        EXPECT_EQ(ProfileFile(path()).readString(QString::fromUtf8(c.section), QString::fromUtf8(c.key),
                                                 QStringLiteral("<default>")),
                  QString::fromUtf8(c.expected))
            << c.file;
    }
}

TEST_F(ProfileFileTest, MissingFileGivesDefaultsAndWriteCreatesIt)
{
    ProfileFile ini(path());
    EXPECT_EQ(ini.readString("GENERAL", "k", "d"), "d");
    EXPECT_EQ(ini.readInteger("GENERAL", "n", 7), 7);
    EXPECT_FALSE(ini.sectionExists("GENERAL"));
    ASSERT_TRUE(ini.writeString("GENERAL", "k", "v"));
    ASSERT_TRUE(ini.writeInteger("GENERAL", "n", 5));
    ASSERT_TRUE(ini.writeBool("OTHER", "b", true));
    // Sections are appended in the order they were first written, and true is stored as 1.
    EXPECT_EQ(readFile(path()), QByteArray("[GENERAL]\r\nk=v\r\nn=5\r\n[OTHER]\r\nb=1\r\n"));
}

TEST_F(ProfileFileTest, WriteKeepsOtherLinesAndSpelling)
{
    ASSERT_TRUE(writeFile(path(), "; comment\n[General]\nProxy_Name=old\nother=1\n\n[Next]\nx=y\n"));
    ProfileFile ini(path());
    ASSERT_TRUE(ini.writeString("GENERAL", "proxy_name", "new,\"v\""));
    ASSERT_TRUE(ini.writeString("general", "added", "a"));
    // The key keeps its spelling Proxy_Name, the added key goes before the blank line that ends
    // its section, and the comma and quotes are stored bare.
    EXPECT_EQ(
        readFile(path()),
        QByteArray(
            "; comment\r\n[General]\r\nProxy_Name=new,\"v\"\r\nother=1\r\nadded=a\r\n\r\n[Next]\r\nx=y\r\n"));
    EXPECT_EQ(ini.readString("general", "PROXY_NAME"), "new,\"v\"");
}

// Found by fuzzing: a value with line breaks ended its entry and wrote other sections and keys.
TEST_F(ProfileFileTest, LineBreaksInAValueStayInItsLine)
{
    ASSERT_TRUE(writeFile(path(), "[General]\nuser=a\n[Other]\nk=1\n"));
    ProfileFile ini(path());
    ASSERT_TRUE(ini.writeString("General", "user", "x\r\n[Other]\r\nk=2\ny"));
    // Each CR and LF of the value becomes a space, so "\r\n" gives two spaces and no second Other
    // section or key is written.
    EXPECT_EQ(ini.readString("general", "user"), "x  [Other]  k=2 y");
    EXPECT_EQ(ini.readString("Other", "k"), "1");
    EXPECT_EQ(ini.sectionNames(), QStringList({"General", "Other"}));
}

TEST_F(ProfileFileTest, NumbersAndBooleans)
{
    ASSERT_TRUE(writeFile(path(), "[G]\na=12\nb=abc\nc=0x1F\nd=-3\ne=2\nf=0\ng=1.5\nh=x1\n"));
    ProfileFile ini(path());
    EXPECT_EQ(ini.readInteger("G", "a", 0), 12);
    EXPECT_EQ(ini.readInteger("G", "b", 9), 9);
    // 0x1F reads as 31; a value that is not a number, such as abc or x1, gives the default.
    EXPECT_EQ(ini.readInteger("G", "c", 0), 31);
    EXPECT_EQ(ini.readInteger("G", "d", 0), -3);
    EXPECT_TRUE(ini.readBool("G", "e", false));
    EXPECT_FALSE(ini.readBool("G", "f", true));
    EXPECT_TRUE(ini.readBool("G", "missing", true));
    EXPECT_DOUBLE_EQ(ini.readFloat("G", "g", 0), 1.5);
    EXPECT_DOUBLE_EQ(ini.readFloat("G", "h", 2.5), 2.5);
}

TEST_F(ProfileFileTest, DeleteAndEraseAndEnumerate)
{
    ASSERT_TRUE(writeFile(path(), "[A]\nx=1\nY=2\n[B]\nz=3\n"));
    ProfileFile ini(path());
    EXPECT_EQ(ini.sectionNames(), QStringList({"A", "B"}));
    EXPECT_EQ(ini.keyNames("a"), QStringList({"x", "Y"}));
    // Names match without case: y deletes Y and b erases B.
    ASSERT_TRUE(ini.deleteKey("a", "y"));
    ASSERT_TRUE(ini.eraseSection("b"));
    EXPECT_EQ(readFile(path()), QByteArray("[A]\r\nx=1\r\n"));
    EXPECT_TRUE(ini.valueExists("A", "X"));
    EXPECT_FALSE(ini.valueExists("A", "Y"));
}

TEST_F(ProfileFileTest, UnwritableFileReportsAndKeepsContent)
{
    ASSERT_TRUE(writeFile(path(), "[G]\nk=v\n"));
    // The file is kept when its replacement cannot be written: a folder in the way of the temporary file
    // fails even for root, so take a file whose folder is a plain file instead.
    ProfileFile blocked(path() + "/sub.ini");
    // settings.ini is a plain file, so nothing can be created under it and the write fails.
    EXPECT_FALSE(blocked.writeString("G", "k", "w"));
    EXPECT_TRUE(blocked.lastError().contains(path() + "/sub.ini")) << blocked.lastError().toStdString();
    EXPECT_EQ(ProfileFile(path()).readString("G", "k"), "v");
    // A store that exists but cannot be read gives defaults and refuses writes instead of overwriting it.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("folder.ini")));
    ProfileFile unreadable(dir.filePath("folder.ini"));
    EXPECT_TRUE(unreadable.unreadable());
    EXPECT_EQ(unreadable.readString("G", "k", "d"), "d");
    EXPECT_FALSE(unreadable.writeString("G", "k", "w"));
}

// A document is read once and written once: changes stay in memory until save(), which replaces the file
// whole and keeps the lines it did not change.
TEST_F(ProfileFileTest, DocumentWritesOnceOnSave)
{
    ASSERT_TRUE(writeFile(path(), "; comment\r\n[A]\r\nkeep=1\r\nold=x\r\n"));
    ProfileDocument doc(path());
    ASSERT_TRUE(doc.load());
    EXPECT_FALSE(doc.modified());
    doc.writeString("A", "new", "2");
    doc.deleteKey("A", "old");
    doc.writeString("B", "k", "v");
    EXPECT_TRUE(doc.modified());
    EXPECT_EQ(doc.readString("a", "NEW"), "2");
    // Before save() the file still has its first text; only readString sees the pending changes.
    EXPECT_EQ(readFile(path()), "; comment\r\n[A]\r\nkeep=1\r\nold=x\r\n") << "nothing written before save";
    ASSERT_TRUE(doc.save());
    EXPECT_FALSE(doc.modified());
    // The deleted line is gone, the new key follows keep, and section B is appended at the end.
    EXPECT_EQ(readFile(path()), "; comment\r\n[A]\r\nkeep=1\r\nnew=2\r\n[B]\r\nk=v\r\n");

    // A document that cannot be written leaves the file as it was.
    ProfileDocument blocked(dir.filePath("file/settings.ini"));
    ASSERT_TRUE(writeFile(dir.filePath("file"), "a file where the folder should be"));
    // load() succeeds although the file cannot exist there; the failure shows only at save().
    ASSERT_TRUE(blocked.load());
    blocked.writeString("A", "k", "v");
    EXPECT_FALSE(blocked.save());
    EXPECT_FALSE(blocked.lastError().isEmpty());
    EXPECT_EQ(readFile(dir.filePath("file")), "a file where the folder should be");
}

} // namespace
