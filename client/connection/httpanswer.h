#pragma once

// One HTTP/1.1 response as the bytes of a server arrive, read within fixed limits: the whole head (status
// line, header lines, trailers), each of its lines, and the body. A server that sends more (an endless
// header, chunk-size line or body, or a huge announced length) ends the reading at once with a fault, so
// what is held stays below the limits whatever the server sends. A codec on bytes, without sockets.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <utility>

namespace quarvo::client {

// What one answer may hold.
struct THttpAnswerLimits
{
    qint64 body = 256 * 1024;   // bytes of the body (after removing the chunk framing)
    qsizetype line = 8 * 1024;  // bytes of one line of the head, a trailer or a chunk size
    qsizetype head = 64 * 1024; // bytes of the head and the trailers together
    int fields = 200;           // header and trailer lines together
};

class THttpAnswerReader
{
public:
    using Limits = THttpAnswerLimits;

    enum class Fault
    {
        None,
        Malformed,     // not an HTTP/1.x response, or a framing error
        LineTooLong,   // a line of the head, a trailer or a chunk size over its limit
        HeadTooLarge,  // the head and trailers together over their limit
        TooManyFields, // more header and trailer lines than the limit
        BodyTooLarge,  // a body (announced or received) over its limit
        Truncated,     // the connection ended before the answer did
    };

    explicit THttpAnswerReader(Limits limits = {}) : m_limits(limits) {}

    // Takes the next bytes of the connection. Bytes after the end of the answer, or after a fault, are
    // ignored.
    void feed(QByteArrayView data);
    // The connection has ended: a body that runs until the connection closes is complete now; any other
    // unfinished answer is truncated.
    void closed();

    bool headDone() const { return m_state > State::Headers; }
    bool done() const { return m_state == State::Done; }
    bool failed() const { return m_fault != Fault::None; }
    bool overLimit() const { return !limitText().isEmpty(); }
    bool finished() const { return done() || failed(); }
    Fault fault() const { return m_fault; }
    // The limit a fault of size broke, in words naming its number; empty for other faults.
    QString limitText() const;

    // The final (not 1xx) response's status, 0 before its head is complete.
    int status() const { return headDone() ? m_status : 0; }
    // The value of the first header line with this name (case-insensitive), trimmed; empty when none.
    QByteArray header(QByteArrayView name) const;
    const QByteArray &body() const { return m_body; }

private:
    enum class State
    {
        StatusLine,
        Headers,
        Body, // Content-Length or until the connection ends
        ChunkSize,
        ChunkData,
        ChunkEnd, // the line end after a chunk's data
        Trailers,
        Done,
    };
    enum class Framing
    {
        None,
        Length,
        Chunked,
        UntilClose,
    };

    void fail(Fault fault);
    // Collects one line; true with `line` (without its CR LF or LF) when it is complete.
    bool takeLine(QByteArrayView &data, QByteArray &line);
    void statusLine(const QByteArray &line);
    void headerLine(const QByteArray &line);
    void headEnded();
    void chunkSizeLine(const QByteArray &line);
    void appendBody(QByteArrayView bytes);

    Limits m_limits;
    State m_state = State::StatusLine;
    Fault m_fault = Fault::None;
    Framing m_framing = Framing::None;
    QByteArray m_line; // the unfinished line
    qsizetype m_headBytes = 0;
    int m_status = 0;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
    int m_fields = 0;
    qint64 m_left = 0; // bytes of the body (Length) or of the chunk still to come
    QByteArray m_body;
};

} // namespace quarvo::client
