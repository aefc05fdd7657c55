// The client's URL encodings. A form value encoded and decoded comes back as it was and its encoding has
// only unreserved characters, '%' escapes and '+'; decoding any text and encoding any address never fails
// hard, and an encoded address has no blank, line end or other control character left in it.
#include "client/core/textcodec.h"
#include "fuzz/fuzzcheck.h"

using namespace quarvo::client;
using quarvo::fuzz::Input;

namespace {

bool unreserved(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
           u == '.' || u == '_' || u == '~';
}

QString hex(const QString &s)
{
    return QString::fromLatin1(s.toUtf8().toHex());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t mode = in.byte();
    const QByteArray bytes = in.rest();
    const QString text = (mode & 1) ? QString::fromLatin1(bytes) : QString::fromUtf8(bytes);

    const QString encoded = UrlEncodeFormValue(text);
    for (const QChar c : encoded)
        FUZZ_CHECK(unreserved(c) || c == QLatin1Char('%') || c == QLatin1Char('+'), hex(text));
    // UTF-8 that QString can hold (lone surrogates have no UTF-8 form) comes back unchanged.
    if (QString::fromUtf8(text.toUtf8()) == text)
        FUZZ_CHECK(UrlDecodeText(encoded) == text, hex(text) + QStringLiteral(" -> ") + encoded +
                                                       QStringLiteral(" -> ") + hex(UrlDecodeText(encoded)));

    UrlDecodeText(text);
    const QString address = UrlEncodeText(text);
    // Scheme and host stay as given; the path and query behind them are encoded.
    qsizetype from = 0;
    if (const qsizetype scheme = address.indexOf(QLatin1String("://")); scheme > 0) {
        from = scheme + 3;
        while (from < address.size() && address[from] != QLatin1Char('/') &&
               address[from] != QLatin1Char('?'))
            ++from;
    }
    for (const QChar c : QStringView(address).mid(from))
        FUZZ_CHECK(c.unicode() > 32 && c.unicode() != 127, hex(text) + QStringLiteral(" -> ") + hex(address));
    IsIPv4Address(text);
    NumericPart(text);
    return 0;
}
