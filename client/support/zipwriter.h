#pragma once

// A small zip archive writer: entries stored or compressed with deflate, each with its CRC-32, then the
// central directory. Enough for a report that any unzip tool opens; no encryption, no zip64 (an archive
// stays below 4 GiB and 65 535 entries, which the writer checks).

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>

class QIODevice;

namespace quarvo::client::support {

class TZipWriter
{
public:
    enum class Method
    {
        Stored,
        Deflate
    };

    // Writes to `out`, which is open for writing and stays owned by the caller.
    explicit TZipWriter(QIODevice &out);

    // One entry: a relative path with '/' separators. False (and ErrorText) when the name is not a plain
    // relative path or is taken already, the device fails or the archive would exceed the format's
    // limits; after a failure the archive takes nothing more.
    bool AddFile(const QString &name, const QByteArray &data, const QDateTime &when,
                 Method method = Method::Deflate);
    // The central directory and its end record; nothing can be added afterwards.
    bool Finish();

    QString ErrorText() const { return m_error; }
    qint64 BytesWritten() const { return m_offset; }

    // The CRC-32 of the zip format (the one of zlib).
    static quint32 Crc32(const QByteArray &data);
    // Raw deflate data (no zlib header or trailer), as zip entries hold it.
    static QByteArray Deflate(const QByteArray &data);

private:
    bool write(const QByteArray &bytes);
    bool fail(const QString &text);

    QIODevice &m_out;
    QByteArray m_directory;
    QSet<QString> m_names;
    int m_entries = 0;
    qint64 m_offset = 0;
    bool m_finished = false;
    QString m_error;
};

} // namespace quarvo::client::support
