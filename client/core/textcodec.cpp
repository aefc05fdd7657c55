#include "client/core/textcodec.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QStringList>

namespace quarvo::client {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Qt's percent-encoding: letters, digits and "-._~" stay, and so do the characters in `keep`; every other
// byte becomes %XX with upper-case digits.
QByteArray percentEncode(const QByteArray &utf8, const QByteArray &keep)
{
    return utf8.toPercentEncoding(keep);
}

} // namespace

bool IsIPv4Address(const QString &text)
{
    const QStringList pieces = text.split(QLatin1Char('.'));
    if (pieces.size() != 4)
        return false;
    for (const QString &piece : pieces) {
        if (piece.isEmpty())
            return false;
        int value = 0;
        for (QChar c : piece) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            value = value * 10 + (c.unicode() - '0');
            if (value > 255)
                return false;
        }
    }
    return true;
}

QString NumericPart(const QString &text)
{
    QString out;
    for (QChar c : text)
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') ||
            c == QLatin1Char('-') || c == QLatin1Char('.'))
            out += c;
    return out;
}

QString UrlEncodeText(const QString &text)
{
    if (text.isEmpty())
        return {};
    const QByteArray bytes = text.toUtf8();
    // Scheme and authority stay as they are; the host part needs no encoding.
    qsizetype pathStart = 0;
    const qsizetype schemeEnd = bytes.indexOf("://");
    if (schemeEnd > 0) {
        pathStart = schemeEnd + 3;
        while (pathStart < bytes.size() && bytes[pathStart] != '/' && bytes[pathStart] != '?')
            ++pathStart;
    }
    const qsizetype queryStart = bytes.indexOf('?', pathStart);
    const QByteArray path = bytes.mid(pathStart, queryStart < 0 ? -1 : queryStart - pathStart);
    QByteArray out = bytes.left(pathStart) + percentEncode(path, QByteArrayLiteral("/:@!$&'()*+,;="));
    if (queryStart >= 0) {
        // Query parameters: '&' and '=' separate them; everything else that is not plain is escaped
        // ('+' too, since a form decoder would read it as a blank).
        out += '?';
        out += percentEncode(bytes.mid(queryStart + 1), QByteArrayLiteral("&=/:@"));
    }
    return QString::fromLatin1(out);
}

QString UrlEncodeFormValue(const QString &text)
{
    if (text.isEmpty())
        return {};
    QByteArray out = percentEncode(text.toUtf8(), QByteArrayLiteral(" "));
    out.replace(' ', '+');
    return QString::fromLatin1(out);
}

QString UrlDecodeText(const QString &text)
{
    if (text.isEmpty())
        return {};
    // Not QByteArray::fromPercentEncoding: it turns a '%' without two hex digits into a wrong byte, where
    // this decoder keeps it as it is.
    const QByteArray bytes = text.toUtf8();
    QByteArray decoded;
    decoded.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const int high = c == '%' && i + 2 < bytes.size() ? hexValue(bytes[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(bytes[i + 2]) : -1;
        if (low >= 0) {
            decoded += char(high << 4 | low);
            i += 2;
        } else {
            decoded += c == '+' ? ' ' : c; // a '%' without two hex digits stays as it is
        }
    }
    // Pages that are not in UTF-8 send their own 8-bit encoding; take Latin-1 then.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString result = utf8.decode(decoded);
    return utf8.hasError() ? QString::fromLatin1(decoded) : result;
}

} // namespace quarvo::client
