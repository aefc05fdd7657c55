#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <utility>

namespace quarvo {

// Cuts a stream of received blocks into lines; a codec on bytes, without sockets. A block may end anywhere,
// also inside a line or between CR and LF: the unfinished rest waits for the next block. Bytes are kept as
// they are (a NUL is an ordinary byte).
class LineSplitter
{
public:
    enum class LineEnd
    {
        // Only CR LF ends a line; a lone CR or LF is part of the line (line mode of the service's sockets).
        CrLf,
        // A CR ends a line, and an LF right after it (also at the start of the next block) belongs to that
        // end; a lone LF is part of the line (the client's reading of the service's output).
        Cr,
    };

    struct Options
    {
        LineEnd lineEnd = LineEnd::CrLf;
        // More than this many bytes without a line end is an error; 0: no limit.
        qsizetype limit = 0;
        // Line editing: a backspace removes itself and the byte before it, a tab becomes blanks up to the
        // next multiple of 8.
        bool editing = false;
    };

    explicit LineSplitter(Options options) : m_options(options) {}

    // Appends the complete lines of `data` (line end removed, edited when asked) to `lines`. Returns false
    // when a line exceeded the limit: everything buffered is dropped then (the lines completed before the
    // long one are in `lines`; the caller decides whether to use them).
    bool feed(QByteArrayView data, QList<QByteArray> &lines);

    // The same, calling `onLine(QByteArrayView line)` for each complete line instead of collecting them.
    template <typename OnLine> bool feed(QByteArrayView data, OnLine &&onLine);

    void clear()
    {
        m_buffer.clear();
        m_skipLf = false;
    }
    // Bytes received after the last complete line.
    qsizetype pending() const { return m_buffer.size(); }

    static QByteArray edit(QByteArrayView line);
    static bool needsEditing(QByteArrayView line) { return line.contains('\b') || line.contains('\t'); }

private:
    template <typename OnLine> void emitLine(QByteArrayView line, OnLine &onLine);
    // Where the first CR LF of `data` starts, or -1 (a search for the CR, cheaper than one for the pair).
    static qsizetype indexOfCrLf(QByteArrayView data)
    {
        for (qsizetype from = 0;;) {
            const qsizetype cr = data.indexOf('\r', from);
            if (cr < 0 || cr + 1 >= data.size())
                return -1;
            if (data[cr + 1] == '\n')
                return cr;
            from = cr + 1;
        }
    }
    bool overLimit(qsizetype waiting) const { return m_options.limit > 0 && waiting > m_options.limit; }

    Options m_options;
    QByteArray m_buffer;
    bool m_skipLf = false; // Cr mode: the last block ended with CR, so a leading LF belongs to that end
};

template <typename OnLine> void LineSplitter::emitLine(QByteArrayView line, OnLine &onLine)
{
    if (m_options.editing && needsEditing(line)) {
        const QByteArray edited = edit(line);
        onLine(QByteArrayView(edited));
    } else {
        onLine(line);
    }
}

template <typename OnLine> bool LineSplitter::feed(QByteArrayView data, OnLine &&onLine)
{
    if (m_skipLf && !data.isEmpty()) {
        if (data.front() == '\n')
            data = data.sliced(1);
        m_skipLf = false;
    }
    // Lines that lie wholly inside `data` are handed out straight from it; only an unfinished rest is
    // copied into the buffer.
    QByteArrayView rest = data;
    if (!m_buffer.isEmpty()) {
        // Complete the buffered line first. In CrLf mode the buffer may end with the CR of a CR LF.
        if (m_options.lineEnd == LineEnd::CrLf && m_buffer.endsWith('\r') && rest.startsWith('\n')) {
            m_buffer.chop(1);
            if (overLimit(m_buffer.size())) {
                clear();
                return false;
            }
            const QByteArray line = std::exchange(m_buffer, {});
            emitLine(line, onLine);
            rest = rest.sliced(1);
        } else {
            const qsizetype end = m_options.lineEnd == LineEnd::CrLf ? indexOfCrLf(rest) : rest.indexOf('\r');
            if (end < 0) {
                m_buffer += rest;
                const qsizetype waiting = m_options.lineEnd == LineEnd::CrLf && m_buffer.endsWith('\r')
                                              ? m_buffer.size() - 1
                                              : m_buffer.size();
                if (overLimit(waiting)) {
                    clear();
                    return false;
                }
                return true;
            }
            m_buffer += rest.first(end);
            if (overLimit(m_buffer.size())) {
                clear();
                return false;
            }
            const QByteArray line = std::exchange(m_buffer, {});
            emitLine(line, onLine);
            rest = rest.sliced(end + 1);
            if (m_options.lineEnd == LineEnd::CrLf)
                rest = rest.sliced(1);
            else if (rest.startsWith('\n'))
                rest = rest.sliced(1);
            else if (rest.isEmpty())
                m_skipLf = true;
        }
    }
    for (;;) {
        const qsizetype end = m_options.lineEnd == LineEnd::CrLf ? indexOfCrLf(rest) : rest.indexOf('\r');
        if (end < 0)
            break;
        if (overLimit(end)) {
            clear();
            return false;
        }
        emitLine(rest.first(end), onLine);
        rest = rest.sliced(end + 1);
        if (m_options.lineEnd == LineEnd::CrLf) {
            rest = rest.sliced(1);
        } else if (rest.startsWith('\n')) {
            rest = rest.sliced(1);
        } else if (rest.isEmpty()) {
            m_skipLf = true;
        }
    }
    // A lone CR at the end may be the first half of a CR LF: it does not count against the limit.
    const qsizetype waiting =
        m_options.lineEnd == LineEnd::CrLf && rest.endsWith('\r') ? rest.size() - 1 : rest.size();
    if (overLimit(waiting)) {
        clear();
        return false;
    }
    m_buffer = rest.toByteArray();
    return true;
}

} // namespace quarvo
