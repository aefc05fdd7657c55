/*
 * Keeps a bounded, timestamped record of the traffic and notes on one virtual port. Data and Event
 * build entries and hand them to add, which stamps wall-clock and elapsed times and trims the
 * deque to its cap, counting what it drops. Data also pairs the first device reply with the latest
 * write to get a request-to-reply time. Line renders one entry, Text joins all of them, and Save
 * writes Text through QSaveFile.
 */
#include "client/vcom/vcomtrace.h"

#include <QSaveFile>

#include <algorithm>

namespace quarvo::client {

// A cap of zero or less becomes 1, so add always keeps at least the newest entry.
TVcomTrace::TVcomTrace(int maxEntries) : m_max(std::max(maxEntries, 1))
{
    m_clock.start();
}

void TVcomTrace::add(Entry entry)
{
    entry.time = QDateTime::currentDateTime();
    entry.ms = m_clock.elapsed();
    m_entries.push_back(std::move(entry));
    // With a cap of 3, the fourth entry pops the first, and m_dropped becomes 1 so Text can report
    // the loss.
    while (int(m_entries.size()) > m_max) {
        m_entries.pop_front();
        ++m_dropped;
    }
}

void TVcomTrace::Data(Kind kind, const char *data, qint64 count)
{
    if (count <= 0)
        return;
    Entry entry;
    entry.kind = kind;
    entry.count = count;
    // Only the first BytesPerEntry bytes are kept, while count holds the full size. A 300-byte
    // block keeps 256 bytes, and Line adds "44 more bytes not kept".
    entry.bytes = QByteArray(data, qsizetype(std::min<qint64>(count, BytesPerEntry)));
    const qint64 now = m_clock.elapsed();
    // Each write moves the mark to its own time. The first reply after it takes the gap and clears
    // the mark, so later chunks of the same answer get no reply time.
    if (kind == Kind::ToDevice) {
        m_lastSentMs = now;
    } else if (kind == Kind::FromDevice && m_lastSentMs >= 0) {
        entry.replyMs = now - m_lastSentMs;
        m_lastSentMs = -1;
    }
    add(std::move(entry));
}

void TVcomTrace::Event(const QString &text)
{
    Entry entry;
    entry.text = text;
    add(std::move(entry));
}

void TVcomTrace::Clear()
{
    m_entries.clear();
    m_dropped = 0;
    m_lastSentMs = -1;
}

QString TVcomTrace::Line(const Entry &e)
{
    QString line =
        e.time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")) + QStringLiteral(" %1 ms ").arg(e.ms, 9);
    if (e.kind == Kind::Event)
        return line + QStringLiteral("line     ") + e.text;
    line += e.kind == Kind::ToDevice ? QStringLiteral("app>dev  ") : QStringLiteral("dev>app  ");
    line += QStringLiteral("%1 bytes").arg(e.count);
    if (e.replyMs >= 0)
        line += QStringLiteral(", reply after %1 ms").arg(e.replyMs);
    line += QStringLiteral(": ") + QString::fromLatin1(e.bytes.toHex(' '));
    QString printable;
    // Bytes 0x20 to 0x7E show as themselves and all others as dots. Where char is signed, bytes
    // from 0x80 up are negative and also become dots.
    for (char c : e.bytes)
        printable += (c >= 0x20 && c < 0x7F) ? QChar::fromLatin1(c) : QChar(u'.');
    line += QStringLiteral(" |") + printable + QLatin1Char('|');
    if (e.count > e.bytes.size())
        line += QStringLiteral(" (%1 more bytes not kept)").arg(e.count - e.bytes.size());
    return line;
}

QString TVcomTrace::Text() const
{
    QString text;
    if (m_dropped > 0)
        text += QStringLiteral("(%1 older entries dropped)\n").arg(m_dropped);
    for (const Entry &e : m_entries)
        text += Line(e) + QLatin1Char('\n');
    return text;
}

// QSaveFile replaces the target only on commit. On any failing step the reason goes to error, but
// only if error is not null.
bool TVcomTrace::Save(const QString &path, QString *error) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(Text().toUtf8()) < 0 ||
        !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace quarvo::client
