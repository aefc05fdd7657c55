#include "service/linemode.h"

#include "shared/diaglog.h"

namespace quarvo::service {

QByteArray LineFramer::edit(const QByteArray &line)
{
    if (!line.contains('\b') && !line.contains('\t'))
        return line;
    QByteArray out;
    out.reserve(line.size());
    for (const char c : line) {
        if (c == '\b') {
            if (!out.isEmpty())
                out.chop(1);
        } else if (c == '\t') {
            do
                out += ' ';
            while (out.size() % 8 != 0);
        } else {
            out += c;
        }
    }
    return out;
}

bool LineFramer::feed(const QByteArray &data, QList<QByteArray> &lines)
{
    // Only the new bytes (and one byte before them, for a CR LF split across reads) need searching.
    qsizetype from = m_buffer.isEmpty() ? 0 : m_buffer.size() - 1;
    m_buffer += data;
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = m_buffer.indexOf("\r\n", std::max(from, start));
        if (end < 0)
            break;
        if (end - start > m_limit) {
            m_buffer.clear();
            return false;
        }
        const QByteArray line = m_buffer.mid(start, end - start);
        lines.append(m_editing ? edit(line) : line);
        start = end + 2;
        from = start;
    }
    m_buffer.remove(0, start);
    // A lone CR at the end may be the first half of the line end.
    const qsizetype waiting = m_buffer.endsWith('\r') ? m_buffer.size() - 1 : m_buffer.size();
    if (waiting > m_limit) {
        m_buffer.clear();
        return false;
    }
    return true;
}

QString wireText(const QByteArray &bytes)
{
    static const bool utf8 = DiagnosticLog::EncodeText(QStringLiteral("\u00e4")).size() == 2;
    return utf8 ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes);
}

QByteArray wireBytes(const QString &text)
{
    return DiagnosticLog::EncodeText(text);
}

} // namespace quarvo::service
