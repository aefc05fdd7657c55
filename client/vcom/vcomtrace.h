#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QString>
#include <deque>

namespace quarvo::client {

// What went through one virtual port, for a service report: data both ways with timestamps in
// milliseconds, line changes, and for data from the device the time since the last byte sent to it (the
// request-to-reply time). Bounded: the oldest entries go first; a long block keeps its first bytes only.
class TVcomTrace
{
public:
    static constexpr int DefaultEntries = 20000;
    static constexpr int BytesPerEntry = 256;

    enum class Kind
    {
        ToDevice,   // the application wrote
        FromDevice, // the device answered
        Event       // a line change or another note
    };
    struct Entry
    {
        QDateTime time;
        qint64 ms = 0; // since the trace began
        Kind kind = Kind::Event;
        QByteArray bytes; // at most BytesPerEntry
        qint64 count = 0; // bytes of the block
        qint64 replyMs = -1;
        QString text;
    };

    explicit TVcomTrace(int maxEntries = DefaultEntries);

    void Data(Kind kind, const char *data, qint64 count);
    void Event(const QString &text);
    void Clear();

    int Count() const { return int(m_entries.size()); }
    const Entry &At(int i) const { return m_entries[size_t(i)]; }
    // One line per entry: date and time, milliseconds since the start, direction, bytes (hex and
    // printable), line changes.
    QString Text() const;
    static QString Line(const Entry &entry);
    // Writes Text() to the file; false with the reason.
    bool Save(const QString &path, QString *error) const;

private:
    void add(Entry entry);

    int m_max;
    std::deque<Entry> m_entries;
    QElapsedTimer m_clock;
    qint64 m_lastSentMs = -1; // the last byte to the device that has no answer yet
    qint64 m_dropped = 0;
};

} // namespace quarvo::client
