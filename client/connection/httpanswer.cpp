#include "client/connection/httpanswer.h"

namespace quarvo::client {

namespace {

bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

QString THttpAnswerReader::limitText() const
{
    switch (m_fault) {
    case Fault::BodyTooLarge:
        return QStringLiteral("the answer is larger than %1 bytes").arg(m_limits.body);
    case Fault::LineTooLong:
        return QStringLiteral("a line of the answer is longer than %1 bytes").arg(m_limits.line);
    case Fault::HeadTooLarge:
        return QStringLiteral("the answer's head is larger than %1 bytes").arg(m_limits.head);
    case Fault::TooManyFields:
        return QStringLiteral("the answer has more than %1 header lines").arg(m_limits.fields);
    default:
        return {};
    }
}

QByteArray THttpAnswerReader::header(QByteArrayView name) const
{
    for (const auto &[key, value] : m_headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

void THttpAnswerReader::fail(Fault fault)
{
    if (m_fault == Fault::None)
        m_fault = fault;
    // Nothing of a failed answer is used.
    m_line.clear();
    m_body.clear();
}

bool THttpAnswerReader::takeLine(QByteArrayView &data, QByteArray &line)
{
    const qsizetype end = data.indexOf('\n');
    const QByteArrayView part = end < 0 ? data : data.first(end);
    // The head's bytes are counted as they come, so neither one line nor many short ones can grow it. The
    // lines of the chunk framing are not kept: only their length is limited.
    const bool ofHead =
        m_state == State::StatusLine || m_state == State::Headers || m_state == State::Trailers;
    if (ofHead)
        m_headBytes += part.size() + (end < 0 ? 0 : 1);
    // A CR that may still be followed by its LF does not count against the line's limit.
    const bool endsWithCr = part.isEmpty() ? m_line.endsWith('\r') : part.endsWith('\r');
    const qsizetype length = m_line.size() + part.size() - (endsWithCr ? 1 : 0);
    if (length > m_limits.line || m_headBytes > m_limits.head) {
        fail(length > m_limits.line ? Fault::LineTooLong : Fault::HeadTooLarge);
        return false;
    }
    m_line += part;
    if (end < 0) {
        data = {};
        return false;
    }
    data = data.sliced(end + 1);
    line = std::exchange(m_line, {});
    if (line.endsWith('\r'))
        line.chop(1);
    return true;
}

void THttpAnswerReader::feed(QByteArrayView data)
{
    while (!data.isEmpty() && !finished()) {
        QByteArray line;
        switch (m_state) {
        case State::StatusLine:
            if (takeLine(data, line))
                statusLine(line);
            break;
        case State::Headers:
        case State::Trailers:
            if (!takeLine(data, line))
                break;
            if (!line.isEmpty())
                headerLine(line);
            else if (m_state == State::Headers)
                headEnded();
            else
                m_state = State::Done;
            break;
        case State::ChunkSize:
            if (takeLine(data, line))
                chunkSizeLine(line);
            break;
        case State::ChunkEnd:
            if (!takeLine(data, line))
                break;
            if (line.isEmpty())
                m_state = State::ChunkSize;
            else
                fail(Fault::Malformed);
            break;
        case State::Body:
        case State::ChunkData: {
            const qsizetype take = m_framing == Framing::UntilClose
                                       ? data.size()
                                       : qsizetype(std::min<qint64>(m_left, data.size()));
            appendBody(data.first(take));
            data = data.sliced(take);
            if (m_framing == Framing::UntilClose || failed())
                break;
            m_left -= take;
            if (m_left == 0)
                m_state = m_framing == Framing::Chunked ? State::ChunkEnd : State::Done;
            break;
        }
        case State::Done:
            return;
        }
    }
}

void THttpAnswerReader::closed()
{
    if (finished())
        return;
    if (m_state == State::Body && m_framing == Framing::UntilClose)
        m_state = State::Done;
    else
        fail(Fault::Truncated);
}

void THttpAnswerReader::statusLine(const QByteArray &line)
{
    // "HTTP/1.x", a blank, three digits, and a reason phrase after a blank (which may be missing).
    const bool shape = line.size() >= 12 && line.startsWith("HTTP/1.") && line[7] >= '0' && line[7] <= '9' &&
                       line[8] == ' ' && (line.size() == 12 || line[12] == ' ');
    int status = 0;
    for (int i = 9; shape && i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return fail(Fault::Malformed);
        status = status * 10 + (line[i] - '0');
    }
    if (!shape || status < 100)
        return fail(Fault::Malformed);
    m_status = status;
    m_headers.clear();
    m_state = State::Headers;
}

void THttpAnswerReader::headerLine(const QByteArray &line)
{
    if (++m_fields > m_limits.fields)
        return fail(Fault::TooManyFields);
    const qsizetype colon = line.indexOf(':');
    // A line folded onto the one before (leading blank) is obsolete and refused, as is an empty name.
    if (colon <= 0)
        return fail(Fault::Malformed);
    for (qsizetype i = 0; i < colon; ++i)
        if (!isTokenChar(line[i]))
            return fail(Fault::Malformed);
    if (m_state == State::Headers)
        m_headers.append({line.first(colon), line.sliced(colon + 1).trimmed()});
}

void THttpAnswerReader::headEnded()
{
    // An interim answer (100 Continue and the like) is followed by the real one.
    if (m_status < 200) {
        if (m_status == 101)
            return fail(Fault::Malformed); // no protocol switch was asked for
        m_state = State::StatusLine;
        return;
    }
    if (m_status == 204 || m_status == 304) {
        m_state = State::Done;
        return;
    }
    // Transfer codings come before any length; a body whose last coding is not chunked runs until the
    // connection ends.
    QByteArray coding;
    QList<QByteArray> lengths;
    for (const auto &[key, value] : m_headers) {
        if (key.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            coding = value;
        else if (key.compare("Content-Length", Qt::CaseInsensitive) == 0)
            for (const QByteArray &part : value.split(','))
                lengths << part.trimmed();
    }
    if (!coding.isEmpty()) {
        const QList<QByteArray> codings = coding.split(',');
        m_framing = codings.last().trimmed().compare("chunked", Qt::CaseInsensitive) == 0
                        ? Framing::Chunked
                        : Framing::UntilClose;
        m_state = m_framing == Framing::Chunked ? State::ChunkSize : State::Body;
        return;
    }
    if (lengths.isEmpty()) {
        m_framing = Framing::UntilClose;
        m_state = State::Body;
        return;
    }
    // Every length the same decimal number (a repeated header line is allowed, differing ones are not).
    qint64 length = -1;
    for (const QByteArray &text : lengths) {
        if (text.isEmpty() || text.size() > 18)
            return fail(text.size() > 18 ? Fault::BodyTooLarge : Fault::Malformed);
        qint64 value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9')
                return fail(Fault::Malformed);
            value = value * 10 + (c - '0');
        }
        if (length >= 0 && value != length)
            return fail(Fault::Malformed);
        length = value;
    }
    // An announced body over the limit fails before any of it is read.
    if (length > m_limits.body)
        return fail(Fault::BodyTooLarge);
    m_framing = Framing::Length;
    m_left = length;
    m_state = length == 0 ? State::Done : State::Body;
}

void THttpAnswerReader::chunkSizeLine(const QByteArray &line)
{
    // Hexadecimal digits, then extensions after a semicolon (ignored), blanks allowed before it.
    qsizetype i = 0;
    qint64 size = 0;
    for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
        size = size * 16 + hexValue(line[i]);
        // A chunk that would take the body over its limit fails before its data is read.
        if (m_body.size() + size > m_limits.body)
            return fail(Fault::BodyTooLarge);
    }
    if (i == 0)
        return fail(Fault::Malformed);
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (i < line.size() && line[i] != ';')
        return fail(Fault::Malformed);
    if (size == 0) {
        m_state = State::Trailers;
        return;
    }
    m_left = size;
    m_state = State::ChunkData;
}

void THttpAnswerReader::appendBody(QByteArrayView bytes)
{
    if (m_body.size() + bytes.size() > m_limits.body) {
        fail(Fault::BodyTooLarge);
        return;
    }
    m_body += bytes;
}

} // namespace quarvo::client
