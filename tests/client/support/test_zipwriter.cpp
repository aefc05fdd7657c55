// The zip writer's archives as the standard tools read them: unzip's integrity test and Python's zipfile
// (every entry's bytes, names and methods), and the names and states the writer refuses.
#include "client/support/zipwriter.h"
#include "tests/support/testsupport.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quarvo::client::support;

namespace {

QByteArray run(const QString &program, const QStringList &arguments, int *exitCode)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
    }
    *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return p.readAll();
}

} // namespace

TEST(ZipWriter, ArchiveReadsBackWithTheStandardTools)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("r.zip");

    QByteArray random(70000, Qt::Uninitialized);
    QRandomGenerator gen(7);
    for (char &c : random)
        c = static_cast<char>(gen.bounded(256));
    const QByteArray text = QByteArray("route 10.0.1.0/24 via tun0\r\n").repeated(5000);
    const struct
    {
        QString name;
        QByteArray data;
        TZipWriter::Method method;
    } entries[] = {
        {"index.txt", "Index\r\n", TZipWriter::Method::Stored},
        {"logs/client.log", text, TZipWriter::Method::Deflate},
        {"random.bin", random, TZipWriter::Method::Deflate}, // does not shrink: stored
        {"empty.txt", {}, TZipWriter::Method::Deflate},
        {QString::fromUtf8("netz/Geöffnet.txt"), "ä\n", TZipWriter::Method::Stored},
    };
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        TZipWriter zip(f);
        for (const auto &e : entries)
            ASSERT_TRUE(
                zip.AddFile(e.name, e.data, QDateTime(QDate(2026, 12, 14), QTime(19, 40, 12)), e.method))
                << zip.ErrorText().toStdString();
        ASSERT_TRUE(zip.Finish()) << zip.ErrorText().toStdString();
        EXPECT_EQ(zip.BytesWritten(), f.size());
        // The text compressed well; the random data was stored as it is.
        EXPECT_LT(f.size(), random.size() + text.size() / 10);
    }

    int code = 0;
    const QByteArray unzip = run("unzip", {"-t", path}, &code);
    EXPECT_EQ(code, 0) << unzip.toStdString();
    EXPECT_TRUE(unzip.contains("No errors detected")) << unzip.toStdString();

    // Python prints for each entry: name, method, date and time, and the SHA-256 of its bytes.
    const QByteArray listing = run("python3",
                                   {"-c",
                                    "import sys,zipfile,hashlib\n"
                                    "z=zipfile.ZipFile(sys.argv[1])\n"
                                    "assert z.testzip() is None\n"
                                    "for i in z.infolist():\n"
                                    "  print(i.filename, i.compress_type, i.date_time,"
                                    " hashlib.sha256(z.read(i)).hexdigest())\n",
                                    path},
                                   &code);
    ASSERT_EQ(code, 0) << listing.toStdString();
    const QStringList lines = QString::fromUtf8(listing).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), std::size(entries)) << listing.toStdString();
    const int methods[] = {0, 8, 0, 0, 0};
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        const QString expected =
            QStringLiteral("%1 %2 (2026, 12, 14, 19, 40, 12) %3")
                .arg(entries[i].name)
                .arg(methods[i])
                .arg(QString::fromLatin1(
                    QCryptographicHash::hash(entries[i].data, QCryptographicHash::Sha256).toHex()));
        EXPECT_EQ(lines[int(i)], expected);
    }
}

TEST(ZipWriter, RefusesNamesThatLeaveTheArchiveAndUseAfterFinish)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    for (const char *bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a\\b", "./a", "a/"}) {
        TZipWriter zip(buffer);
        EXPECT_FALSE(zip.AddFile(QString::fromLatin1(bad), "x", QDateTime::currentDateTime())) << bad;
        EXPECT_FALSE(zip.ErrorText().isEmpty());
    }
    TZipWriter zip(buffer);
    EXPECT_TRUE(zip.AddFile("a.txt", "x", QDateTime::currentDateTime()));
    EXPECT_FALSE(zip.AddFile("a.txt", "y", QDateTime::currentDateTime()));
    EXPECT_TRUE(zip.ErrorText().contains("in the archive already"));
    EXPECT_FALSE(zip.Finish()); // the failed entry spoilt the archive
    TZipWriter zip2(buffer);
    EXPECT_TRUE(zip2.AddFile("a.txt", "x", QDateTime::currentDateTime()));
    EXPECT_TRUE(zip2.Finish());
    EXPECT_FALSE(zip2.AddFile("b.txt", "y", QDateTime::currentDateTime()));
    EXPECT_FALSE(zip2.Finish());
}

TEST(ZipWriter, DeviceFailureIsReported)
{
    QBuffer buffer; // not open: every write fails
    TZipWriter zip(buffer);
    EXPECT_FALSE(zip.AddFile("a.txt", "x", QDateTime::currentDateTime()));
    EXPECT_TRUE(zip.ErrorText().startsWith("cannot write the archive")) << zip.ErrorText().toStdString();
    EXPECT_FALSE(zip.Finish());
}

TEST(ZipWriter, Crc32OfKnownText)
{
    EXPECT_EQ(TZipWriter::Crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(TZipWriter::Crc32({}), 0u);
}
