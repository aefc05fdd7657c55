#include "client/connection/portalinfo.h"

#include "client/core/waits.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

namespace quarvo::client {

QString PortalBodyText(const QByteArray &body)
{
    QString text;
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
    while (start < n) {
        qsizetype end = start;
        while (end < n && text[end] != QLatin1Char('\r') && text[end] != QLatin1Char('\n'))
            ++end;
        out += QStringView(text).mid(start, end - start);
        out += QLatin1String("\r\n");
        if (end < n && text[end] == QLatin1Char('\r') && end + 1 < n && text[end + 1] == QLatin1Char('\n'))
            ++end;
        start = end + 1;
    }
    return out;
}

PortalAnswerParts SplitPortalAnswer(const QString &answer)
{
    if (answer.size() < 2)
        return {};
    const QString s = answer.chopped(1);
    const qsizetype colon = s.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {true, QString(), s};
    return {true, s.left(colon), s.mid(colon + 1)};
}

PortalAnswer EvaluatePortalAnswer(bool requestOk, const QString &answer)
{
    PortalAnswer result;
    const PortalAnswerParts parts = requestOk ? SplitPortalAnswer(answer) : PortalAnswerParts{};
    result.text = requestOk ? answer : QString();
    if (!parts.ok)
        return result;
    // A decimal integer: an optional sign and digits only.
    bool isNumber = false;
    const int code = parts.code.toInt(&isNumber, 10);
    bool plain = !parts.code.isEmpty();
    for (qsizetype i = 0; i < parts.code.size() && plain; ++i) {
        const QChar c = parts.code[i];
        plain = c.isDigit() || (i == 0 && (c == QLatin1Char('-') || c == QLatin1Char('+')));
    }
    result.code = (isNumber && plain) ? code : -255;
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
    return QStringLiteral("setinfo.php?user=") + queryValue(user) + QStringLiteral("&version=") + version +
           QStringLiteral("&os=") + osText;
}

const QList<std::pair<QByteArray, QByteArray>> &PortalRequestHeaders()
{
    static const QList<std::pair<QByteArray, QByteArray>> headers = {
        {"User-Agent", "Mozilla/4.0 (compatible; ICS)"},
        {"Accept", "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*"},
        {"Accept-Language", "en, de"},
        {"Connection", "Keep-Alive"},
    };
    return headers;
}

TPortalInfo::TPortalInfo(const tGlobal &settings, QObject *parent)
    : QObject(parent), m_settings(settings), m_manager(new QNetworkAccessManager(this))
{
    // The requests run inside the tunnel: never through the proxy the rest of the program may use.
    m_manager->setProxy(QNetworkProxy::NoProxy);
    m_manager->setAutoDeleteReplies(false);
}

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

bool TPortalInfo::PortalRequest(const QString &query, QString &answer)
{
    answer.clear();
    QNetworkRequest request(PortalUrl(query));
    for (const auto &[name, value] : PortalRequestHeaders())
        request.setRawHeader(name, value);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // No cache is set on the manager, and no no-cache request headers go out.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);

    // This request's own reply: another request started while this one waits has its own.
    QPointer<QNetworkReply> reply = m_manager->get(request);
    // The body is taken as it arrives and counted; the reply's own buffer holds no more than the limit
    // either, so the network library stops reading while this side is busy.
    reply->setReadBufferSize(AnswerLimit + 1);
    QByteArray body;
    bool tooLarge = false;
    QObject receiving; // the handlers below live as long as this call
    const auto endTooLarge = [&] {
        if (tooLarge)
            return;
        tooLarge = true;
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, &receiving, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > AnswerLimit)
            endTooLarge();
    });
    connect(reply, &QNetworkReply::readyRead, &receiving, [&] {
        if (tooLarge)
            return;
        body += reply->read(AnswerLimit + 1 - body.size());
        if (body.size() > AnswerLimit)
            endTooLarge();
    });
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    connect(&limit, &QTimer::timeout, reply, [&] {
        timedOut = true;
        reply->abort();
    });
    limit.start(m_timeoutMs);
    WaitUntil([&] { return !reply || reply->isFinished(); }, m_timeoutMs + 1000,
              {{reply.data(), &QNetworkReply::finished}});
    limit.stop();
    if (!reply)
        return false;
    if (!reply->isFinished()) {
        timedOut = true;
        reply->abort();
    }
    if (!tooLarge && reply->isOpen())
        body += reply->read(AnswerLimit + 1 - body.size());
    if (tooLarge || body.size() > AnswerLimit) {
        // The connection is closed, not kept for the next request: the network library would otherwise
        // go on reading (and holding) what the server still sends.
        reply->abort();
        m_manager->clearConnectionCache();
        trace(QStringLiteral("qvo Command Exception: the answer is larger than %1 bytes, the limit of a "
                             "portal answer; request ended")
                  .arg(AnswerLimit));
        reply->deleteLater();
        return false;
    }
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusValue.isValid() ? statusValue.toInt() : 0;
    const bool authWanted = status == 401 || status == 407;
    const bool failed = timedOut || status == 0 || (status >= 400 && !authWanted) ||
                        (reply->error() != QNetworkReply::NoError && !authWanted);
    if (failed) {
        trace(QStringLiteral("qvo Command Exception"));
        reply->deleteLater();
        return false;
    }
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    reply->deleteLater();
    if (!contentType.startsWith(QLatin1String("text/"), Qt::CaseInsensitive))
        return false;
    answer = PortalBodyText(body);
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
