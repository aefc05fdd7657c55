/*
 * Writes a ZIP archive to a caller's device in one pass. AddFile writes each entry's local header
 * and data at once, deflated unless that does not shrink it. It also appends the matching central
 * directory record to a buffer in memory. Finish writes that buffer and the end record, pointing
 * at offsets counted by write. The first error is kept and makes every later call fail, and Finish
 * may be called only once.
 */
#include "client/support/zipwriter.h"

#include <QIODevice>
#include <QtEndian>
#include <limits>
#include <zlib.h>

namespace quarvo::client::support {

namespace {
// The ZIP format's signatures for the local header, the central directory record and the end
// record.
constexpr quint32 LocalHeaderSignature = 0x04034b50;
constexpr quint32 CentralHeaderSignature = 0x02014b50;
constexpr quint32 EndSignature = 0x06054b50;
constexpr quint16 VersionNeeded = 20;       // 2.0: deflate
constexpr quint16 VersionMadeBy = 0x0314;   // made on a Unix system, format 2.0
constexpr quint16 Utf8NamesFlag = 0x0800;   // names are UTF-8
// Octal Unix mode. It goes into the high 16 bits of the external attributes, as the format does
// for Unix-made entries.
constexpr quint32 FileAttributes = 0100644; // a regular file, rw-r--r--

void put16(QByteArray &b, quint16 v)
{
    char bytes[2];
    qToLittleEndian(v, bytes);
    b.append(bytes, 2);
}

void put32(QByteArray &b, quint32 v)
{
    char bytes[4];
    qToLittleEndian(v, bytes);
    b.append(bytes, 4);
}

// The MS-DOS time and date of the format (two-second steps, years 1980 to 2107).
void dosTime(const QDateTime &when, quint16 &time, quint16 &date)
{
    QDateTime t = when.isValid() ? when.toLocalTime() : QDateTime::currentDateTime();
    const int year = qBound(1980, t.date().year(), 2107);
    // Hours take bits 11 to 15, minutes bits 5 to 10, and seconds halved bits 0 to 4. For example,
    // 14:37:59 gives 28672 | 1184 | 29 = 29885. A year before 1980 is clamped and gives a year
    // field of 0. The year 2000 gives 20 << 9 = 10240 before month and day are added.
    time = static_cast<quint16>((t.time().hour() << 11) | (t.time().minute() << 5) | (t.time().second() / 2));
    date = static_cast<quint16>(((year - 1980) << 9) | (t.date().month() << 5) | t.date().day());
}

// Keeps entries from naming absolute paths or leaving the extraction folder. "logs/client.log"
// passes. "../x", "/x", "a//b", a trailing "/" and anything with a backslash or NUL are rejected.
bool plainRelativePath(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QChar(0)))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    for (const QString &p : parts)
        if (p.isEmpty() || p == QLatin1String(".") || p == QLatin1String(".."))
            return false;
    return true;
}
} // namespace

TZipWriter::TZipWriter(QIODevice &out) : m_out(out) {}

quint32 TZipWriter::Crc32(const QByteArray &data)
{
    // zlib's crc32 takes a uInt length, so larger data is fed in pieces that continue the running
    // value.
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto *p = reinterpret_cast<const Bytef *>(data.constData());
    qsizetype left = data.size();
    while (left > 0) {
        const uInt chunk = static_cast<uInt>(std::min<qsizetype>(left, std::numeric_limits<uInt>::max()));
        crc = crc32(crc, p, chunk);
        p += chunk;
        left -= chunk;
    }
    return static_cast<quint32>(crc);
}

QByteArray TZipWriter::Deflate(const QByteArray &data)
{
    z_stream s{};
    // Negative window bits give raw deflate without a zlib header or trailer, which is the form
    // ZIP entries store.
    if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out;
    // Sized by deflateBound, so a single Z_FINISH call always has room. An empty result means
    // failure; AddFile calls this only for data that is not empty.
    out.resize(static_cast<qsizetype>(deflateBound(&s, static_cast<uLong>(data.size()))));
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&s, Z_FINISH);
    const qsizetype produced = static_cast<qsizetype>(s.total_out);
    deflateEnd(&s);
    if (result != Z_STREAM_END)
        return {};
    out.truncate(produced);
    return out;
}

bool TZipWriter::fail(const QString &text)
{
    // Only the first error is kept. It returns false so callers can return fail(...) directly.
    if (m_error.isEmpty())
        m_error = text;
    return false;
}

bool TZipWriter::write(const QByteArray &bytes)
{
    if (m_out.write(bytes) != bytes.size())
        return fail(QStringLiteral("cannot write the archive: ") + m_out.errorString());
    // The running offset gives each entry's local header position for the central directory and
    // the directory's own position for the end record.
    m_offset += bytes.size();
    return true;
}

bool TZipWriter::AddFile(const QString &name, const QByteArray &data, const QDateTime &when, Method method)
{
    if (m_finished)
        return fail(QStringLiteral("the archive is already finished"));
    // After any earlier error every call fails with the first message unchanged.
    if (!m_error.isEmpty())
        return false;
    if (!plainRelativePath(name))
        return fail(QStringLiteral("not a plain relative entry name: '%1'").arg(name));
    if (m_names.contains(name))
        return fail(QStringLiteral("entry '%1' is in the archive already").arg(name));
    const QByteArray encodedName = name.toUtf8();
    if (encodedName.size() > 0xffff)
        return fail(QStringLiteral("entry name too long: '%1'").arg(name));
    // Data of at most 1 GiB a call keeps the sizes in the format's 32 bits and zlib's one-call limits.
    constexpr qsizetype MaxEntry = qsizetype(1) << 30;
    if (data.size() > MaxEntry)
        return fail(QStringLiteral("entry '%1' is larger than %2 bytes").arg(name).arg(MaxEntry));
    // The end record counts entries in 16 bits.
    if (m_entries >= 0xffff)
        return fail(QStringLiteral("too many entries"));

    QByteArray body = data;
    quint16 methodCode = 0;
    if (method == Method::Deflate && !data.isEmpty()) {
        const QByteArray packed = Deflate(data);
        if (packed.isEmpty())
            return fail(QStringLiteral("cannot compress entry '%1'").arg(name));
        // Data that does not shrink is stored as it is.
        if (packed.size() < data.size()) {
            body = packed;
            methodCode = 8;
        }
    }
    // The CRC and the second size are over the uncompressed data, whichever method is stored.
    const quint32 crc = Crc32(data);
    quint16 time = 0, date = 0;
    dosTime(when, time, date);
    const qint64 headerOffset = m_offset;
    // 30 is the fixed size of a local header before its name.
    const qint64 end = headerOffset + 30 + encodedName.size() + body.size();
    if (end > std::numeric_limits<quint32>::max())
        return fail(QStringLiteral("the archive would exceed 4 GiB"));

    QByteArray header;
    put32(header, LocalHeaderSignature);
    put16(header, VersionNeeded);
    put16(header, Utf8NamesFlag);
    put16(header, methodCode);
    put16(header, time);
    put16(header, date);
    put32(header, crc);
    put32(header, static_cast<quint32>(body.size()));
    put32(header, static_cast<quint32>(data.size()));
    put16(header, static_cast<quint16>(encodedName.size()));
    put16(header, 0); // no extra field
    header += encodedName;
    if (!write(header) || !write(body))
        return false;

    // The central directory record repeats the local header's fields. It adds the Unix attributes
    // and the local header's offset, and is written only by Finish.
    put32(m_directory, CentralHeaderSignature);
    put16(m_directory, VersionMadeBy);
    put16(m_directory, VersionNeeded);
    put16(m_directory, Utf8NamesFlag);
    put16(m_directory, methodCode);
    put16(m_directory, time);
    put16(m_directory, date);
    put32(m_directory, crc);
    put32(m_directory, static_cast<quint32>(body.size()));
    put32(m_directory, static_cast<quint32>(data.size()));
    put16(m_directory, static_cast<quint16>(encodedName.size()));
    put16(m_directory, 0); // extra field
    put16(m_directory, 0); // comment
    put16(m_directory, 0); // disk number
    put16(m_directory, 0); // internal attributes
    put32(m_directory, FileAttributes << 16);
    put32(m_directory, static_cast<quint32>(headerOffset));
    m_directory += encodedName;
    m_names.insert(name);
    ++m_entries;
    return true;
}

bool TZipWriter::Finish()
{
    if (m_finished)
        return fail(QStringLiteral("the archive is already finished"));
    if (!m_error.isEmpty())
        return false;
    const qint64 directoryOffset = m_offset;
    // 22 is the fixed size of the end record without a comment.
    if (directoryOffset + m_directory.size() + 22 > std::numeric_limits<quint32>::max())
        return fail(QStringLiteral("the archive would exceed 4 GiB"));
    QByteArray end;
    put32(end, EndSignature);
    put16(end, 0); // this disk
    put16(end, 0); // the disk of the directory
    put16(end, static_cast<quint16>(m_entries));
    put16(end, static_cast<quint16>(m_entries));
    put32(end, static_cast<quint32>(m_directory.size()));
    put32(end, static_cast<quint32>(directoryOffset));
    put16(end, 0); // no comment
    // Set before writing, so even a failed write leaves the archive finished and a second Finish
    // fails.
    m_finished = true;
    return write(m_directory) && write(end);
}

} // namespace quarvo::client::support
