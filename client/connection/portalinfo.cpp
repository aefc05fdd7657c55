/*
 * Builds and runs the portal's HTTP GET requests and turns their bodies into code-and-text
 * answers. PortalUrl makes the address from the server base, the settings' PortalPath and a query
 * from GetInfoQuery or its siblings. PortalRequest runs one exchange per address on a fresh plain
 * or TLS socket and follows redirections under one deadline. PortalBodyText normalises the body's
 * lines, and EvaluatePortalAnswer splits the result into a code and a text. Apart from the trace
 * list, requests share no state, so requests that overlap while the event loop runs keep their own
 * answers.
 */
#include "client/connection/portalinfo.h"

#include "client/core/waits.h"

#include "client/connection/httpanswer.h"

#include <QDeadlineTimer>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTcpSocket>

#include <memory>

namespace quarvo::client {

QString PortalBodyText(const QByteArray &body)
{
    QString text;
    // Only a byte-order mark switches the decoding. Without one, each byte becomes the character
    // of the same number, so a UTF-8 body without a BOM shows each multi-byte character as several
    // Latin-1 characters.
    if (body.startsWith("\xEF\xBB\xBF"))
        text = QString::fromUtf8(body.mid(3));
    else if (body.startsWith("\xFF\xFE"))
        text = QStringDecoder(QStringDecoder::Utf16LE).decode(body.mid(2));
    else if (body.startsWith("\xFE\xFF"))
        text = QStringDecoder(QStringDecoder::Utf16BE).decode(body.mid(2));
    else
        text = QString::fromLatin1(body);
    // Lines end at CR LF, LF or CR; a last line without an end still counts, an end alone adds no line.
    QString out;
    out.reserve(text.size() + 2);
    qsizetype start = 0;
    const qsizetype n = text.size();
    // Example: "12:ok\nx" gives "12:ok\r\nx\r\n", and "a\r\n\r\nb" keeps its empty line as
    // "a\r\n\r\nb\r\n". "x\n" gives "x\r\n" with no empty line after it, and an empty body gives
    // an empty text.
    while (start < n) {
        qsizetype end = start;
        while (end < n && text[end] != QLatin1Char('\r') && text[end] != QLatin1Char('\n'))
            ++end;
        out += QStringView(text).mid(start, end - start);
        out += QLatin1String("\r\n");
        // A CR directly followed by LF is one line end, so the LF is skipped here. A lone CR or a
        // lone LF ends the line by itself.
        if (end < n && text[end] == QLatin1Char('\r') && end + 1 < n && text[end + 1] == QLatin1Char('\n'))
            ++end;
        start = end + 1;
    }
    return out;
}

PortalAnswerParts SplitPortalAnswer(const QString &answer)
{
    // An empty or one-character answer has no code, so the default parts, with ok false, are
    // returned.
    if (answer.size() < 2)
        return {};
    // Answers from PortalBodyText end in CR LF, so only the LF is dropped and the CR stays on the
    // rest: "12:ok\r\n" splits into code "12" and rest "ok\r".
    const QString s = answer.chopped(1);
    const qsizetype colon = s.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {true, QString(), s};
    return {true, s.left(colon), s.mid(colon + 1)};
}

PortalAnswer EvaluatePortalAnswer(bool requestOk, const QString &answer)
{
    PortalAnswer result;
    // A failed request is never split: its text is empty and its code is left at PortalAnswer's
    // default.
    const PortalAnswerParts parts = requestOk ? SplitPortalAnswer(answer) : PortalAnswerParts{};
    result.text = requestOk ? answer : QString();
    if (!parts.ok)
        return result;
    // A decimal integer: an optional sign and digits only.
    bool isNumber = false;
    // Both checks must pass. toInt rejects values out of int's range, such as "99999999999", and
    // the character loop rejects anything but one leading sign and digits, such as " 12". So "-3"
    // gives -3, "+7" gives 7, and "7a" or an empty code gives -255.
    const int code = parts.code.toInt(&isNumber, 10);
    bool plain = !parts.code.isEmpty();
    for (qsizetype i = 0; i < parts.code.size() && plain; ++i) {
        const QChar c = parts.code[i];
        plain = c.isDigit() || (i == 0 && (c == QLatin1Char('-') || c == QLatin1Char('+')));
    }
    result.code = (isNumber && plain) ? code : -255;
    // When nothing follows the colon, the rest is empty and the whole answer is kept as the text.
    if (!parts.rest.isEmpty())
        result.text = parts.rest;
    return result;
}

namespace {

QString queryValue(const QString &value)
{
    // Everything but letters, digits and "-._~" as %XX of its UTF-8 bytes: a blank is %20, and "&", "#",
    // "=" and "+" stay inside the value.
    return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

} // namespace

QString GetInfoQuery(const QString &user)
{
    return QStringLiteral("getinfo.php?user=") + queryValue(user);
}

QString GetDeviceInfoQuery(const QString &user)
{
    return GetInfoQuery(user) + QStringLiteral("&info=device");
}

QString SetInfoQuery(const QString &user, const QString &osText, const QString &version)
{
    // Only the user name is percent-encoded here. PortalUrl later turns blanks in the version and
    // OS texts into %20; their other characters enter the address unchanged.
    return QStringLiteral("setinfo.php?user=") + queryValue(user) + QStringLiteral("&version=") + version +
           QStringLiteral("&os=") + osText;
}

const QList<std::pair<QByteArray, QByteArray>> &PortalRequestHeaders()
{
    // This function-local static is built once, on the first call, and lives until the program
    // ends, so the returned reference stays valid.
    static const QList<std::pair<QByteArray, QByteArray>> headers = {
        {"User-Agent", "Mozilla/4.0 (compatible; ICS)"},
        {"Accept", "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*"},
        {"Accept-Language", "en, de"},
        {"Connection", "Keep-Alive"},
    };
    return headers;
}

TPortalInfo::TPortalInfo(const tGlobal &settings, QObject *parent) : QObject(parent), m_settings(settings) {}

TPortalInfo::~TPortalInfo() = default;

void TPortalInfo::trace(const QString &text)
{
    m_trace.append(text);
    Q_EMIT traceAdded(text);
}

QUrl TPortalInfo::PortalUrl(const QString &query) const
{
    QString q = query;
    q.replace(QLatin1Char(' '), QLatin1String("%20"));
    QString base = m_base.toString(QUrl::FullyEncoded);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + m_settings.PortalPath + QLatin1Char('/') + q, QUrl::TolerantMode);
}

namespace {

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request head for one address: request line, the fixed header lines, the host.
QByteArray requestHead(const QUrl &url)
{
    QUrl::FormattingOptions format = QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment;
    QUrl target = url;
    // An address with no path asks for "/", because the request target may not be empty. For any
    // other path, "." and ".." segments are resolved.
    if (target.path().isEmpty())
        target.setPath(QStringLiteral("/"));
    else
        format |= QUrl::NormalizePathSegments;
    QByteArray head = "GET " + target.toEncoded(format | QUrl::FullyEncoded) + " HTTP/1.1\r\n";
    head += "Host: " + url.authority(QUrl::RemoveUserInfo | QUrl::FullyEncoded).toLatin1() + "\r\n";
    for (const auto &[name, value] : PortalRequestHeaders())
        head += name + ": " + value + "\r\n";
    return head + "\r\n";
}

// One request on a connection of its own, read within the reader's limits. The socket's own buffer is
// small, so the network stack holds the rest and the server is slowed until the answer is read or the
// connection closed.
struct TExchange
{
    explicit TExchange(const THttpAnswerReader::Limits &limits) : reader(limits) {}
    bool ended = false;
    bool transportFailed = false;
    bool timedOut = false;
    THttpAnswerReader reader;
};

constexpr qint64 SocketReadChunk = 16 * 1024;

void runExchange(const QUrl &url, const QDeadlineTimer &deadline, TExchange &x)
{
    const bool tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    std::unique_ptr<QTcpSocket> socket(tls ? new QSslSocket : new QTcpSocket);
    // The requests run inside the tunnel: never through the proxy the rest of the program may use.
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setReadBufferSize(SocketReadChunk);
    QTcpSocket *s = socket.get();
    const QByteArray head = requestHead(url);
    // The head goes out only once the link is ready: after the TLS handshake for https, and after
    // the TCP connect otherwise.
    const auto send = [s, head] { s->write(head); };
    if (tls)
        QObject::connect(static_cast<QSslSocket *>(s), &QSslSocket::encrypted, s, send);
    else
        QObject::connect(s, &QTcpSocket::connected, s, send);
    QObject::connect(s, &QTcpSocket::readyRead, s, [s, &x] {
        char buffer[SocketReadChunk];
        // Reading stops as soon as the reader holds the whole answer, so bytes beyond it stay
        // unread. A read of zero or fewer bytes ends the loop for this signal.
        while (!x.reader.finished() && s->bytesAvailable() > 0) {
            const qint64 n = s->read(buffer, sizeof buffer);
            if (n <= 0)
                break;
            x.reader.feed(QByteArrayView(buffer, n));
        }
        // A redirection's body is not needed: the next address is asked on a new connection.
        if (x.reader.finished() ||
            (x.reader.headDone() && isRedirect(x.reader.status()) && !x.reader.header("Location").isEmpty()))
            x.ended = true;
    });
    QObject::connect(s, &QTcpSocket::disconnected, s, [&x] {
        x.reader.closed();
        x.ended = true;
    });
    // A close by the server ends the answer, and the reader is told so it can judge whether the
    // answer is complete. Every other socket error marks the transport as failed.
    QObject::connect(s, &QAbstractSocket::errorOccurred, s, [&x](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            x.reader.closed();
        else
            x.transportFailed = true;
        x.ended = true;
    });
    const quint16 port = quint16(url.port(tls ? 443 : 80));
    if (tls)
        static_cast<QSslSocket *>(s)->connectToHostEncrypted(url.host(), port);
    else
        s->connectToHost(url.host(), port);
    // The wait gets only what remains of the request's single deadline, clamped at zero, so all
    // redirections share one total time.
    WaitUntil(
        [&x] { return x.ended; }, int(std::max<qint64>(deadline.remainingTime(), 0)),
        {{s, &QTcpSocket::readyRead}, {s, &QTcpSocket::disconnected}, {s, &QAbstractSocket::errorOccurred}});
    if (!x.ended)
        x.timedOut = true;
    // The connection is never kept: whatever the server still sends is not read.
    s->disconnect();
    s->abort();
}

} // namespace

bool TPortalInfo::PortalRequest(const QString &query, QString &answer)
{
    answer.clear();
    THttpAnswerReader::Limits limits;
    limits.body = AnswerLimit;
    QDeadlineTimer deadline(m_timeoutMs, Qt::PreciseTimer);
    QUrl url = PortalUrl(query);
    // This request's own exchange: another request started while this one waits has its own.
    std::unique_ptr<TExchange> x;
    for (int redirects = 0;; ++redirects) {
        // Each address gets a fresh exchange and reader, so only the last exchange's answer is
        // judged after the loop.
        x = std::make_unique<TExchange>(limits);
        runExchange(url, deadline, *x);
        const int status = x->reader.status();
        if (x->transportFailed || x->timedOut || x->reader.failed() || !isRedirect(status))
            break;
        const QByteArray location = x->reader.header("Location");
        if (location.isEmpty())
            break; // a redirection without a target is the answer itself
        const QUrl next = url.resolved(QUrl::fromEncoded(location, QUrl::TolerantMode));
        const QString scheme = next.scheme().toLower();
        // At most 5 redirections, and none from an encrypted address to a plain one.
        const bool fromTls = url.scheme().toLower() == QLatin1String("https");
        const bool allowed =
            scheme == QLatin1String("https") || (scheme == QLatin1String("http") && !fromTls);
        // redirects counts the redirections already followed, so the first five are followed and a
        // sixth fails. An https address may only go to https, http may go to http or https, and
        // any other scheme fails.
        if (redirects == 5 || !next.isValid() || !allowed) {
            trace(QStringLiteral("qvo Command Exception"));
            return false;
        }
        url = next;
    }
    const THttpAnswerReader &reader = x->reader;
    // An answer over the limits fails, even when a status and part of a body have arrived.
    if (reader.overLimit()) {
        trace(QStringLiteral("qvo Command Exception: %1, the limit of a portal answer; request ended")
                  .arg(reader.limitText()));
        return false;
    }
    const int status = reader.status();
    // 401 and 407 count as answers, and their body is used. Any other status from 400 up fails, as
    // does an answer the reader did not complete.
    const bool authWanted = status == 401 || status == 407;
    if (x->transportFailed || x->timedOut || !reader.done() || (status >= 400 && !authWanted)) {
        trace(QStringLiteral("qvo Command Exception"));
        return false;
    }
    // A body that is not text fails without a trace line, and answer stays as empty as it was
    // cleared at the start.
    if (!reader.header("Content-Type").toLower().startsWith("text/"))
        return false;
    answer = PortalBodyText(reader.body());
    return true;
}

PortalAnswer TPortalInfo::request(const QString &query)
{
    QString answer;
    const bool ok = PortalRequest(query, answer);
    return EvaluatePortalAnswer(ok, answer);
}

PortalAnswer TPortalInfo::GetInfo(const QString &user)
{
    return request(GetInfoQuery(user));
}

PortalAnswer TPortalInfo::GetDeviceInfo(const QString &user)
{
    return request(GetDeviceInfoQuery(user));
}

PortalAnswer TPortalInfo::SetInfo(const QString &user, const QString &osText, const QString &version)
{
    return request(SetInfoQuery(user, osText, version));
}

void TPortalInfo::GetCommand(const QString &queryText)
{
    QString answer;
    // The query text goes into the address unencoded; PortalUrl only turns its blanks into %20.
    if (PortalRequest(QStringLiteral("getinfo.php?") + queryText, answer))
        trace(QStringLiteral("qvo GetCommand OK: ") + answer);
    else
        trace(QStringLiteral("qvo GetCommand NOT OK: "));
}

void TPortalInfo::SetCommand(const QString &queryText)
{
    QString answer;
    if (PortalRequest(QStringLiteral("setinfo.php?") + queryText, answer))
        trace(QStringLiteral("qvo SetCommand OK: ") + answer);
    else
        trace(QStringLiteral("qvo SetCommand NOT OK: "));
}

} // namespace quarvo::client
