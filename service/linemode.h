#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace quarvo::service {

// Line mode of a TCP connection: received bytes are cut into lines at CR LF, with optional line editing
// (a backspace removes itself and the character before it, a tab becomes blanks up to the next multiple
// of 8) and a line limit (more than `limit` bytes without a line end is an error; the connection is to be
// closed and the data dropped).
class LineFramer
{
public:
    LineFramer(int limit, bool lineEditing) : m_limit(limit), m_editing(lineEditing) {}

    // Appends received bytes; complete lines (line end removed, edited) are appended to `lines`.
    // Returns false when the line limit was exceeded: the buffered data is dropped then.
    bool feed(const QByteArray &data, QList<QByteArray> &lines);
    void clear() { m_buffer.clear(); }
    qsizetype pending() const { return m_buffer.size(); }

    static QByteArray edit(const QByteArray &line);

private:
    int m_limit;
    bool m_editing;
    QByteArray m_buffer;
};

// Text on the wire is 8-bit in the system's encoding (UTF-8 under a UTF-8 locale, else Latin-1).
QString wireText(const QByteArray &bytes);
QByteArray wireBytes(const QString &text);

} // namespace quarvo::service
