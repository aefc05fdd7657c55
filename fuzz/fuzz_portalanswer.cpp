// The portal's answers inside the tunnel, as the client reads them: the response body becomes answer text
// (byte-order marks, line ends made CR LF), the answer is cut into code and text, and the text is split
// into fields and read as a machine route, a replacement route or a device. Checked for every input: the
// answer text has only CR LF line ends; quoted fields come back as they were; an accepted route or device
// answer holds what its readers rely on.
#include "client/connection/portalinfo.h"
#include "client/connection/routeanswer.h"
#include "fuzz/fuzzcheck.h"
#include "shared/commavalues.h"

#include <QRegularExpression>

using namespace quarvo::client;
using quarvo::SplitCommaValues;
using quarvo::fuzz::Input;

namespace {

// Four decimal numbers 0 to 255 (leading zeros allowed, as the portal's answers may have them).
bool dottedIPv4(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^[0-9]+(\\.[0-9]+){3}$"));
    if (!re.match(text).hasMatch())
        return false;
    for (const QString &part : text.split(QLatin1Char('.'))) {
        QString digits = part;
        while (digits.size() > 1 && digits.startsWith(QLatin1Char('0')))
            digits.remove(0, 1);
        if (digits.size() > 3 || digits.toInt() > 255)
            return false;
    }
    return true;
}

QString quoted(QString field)
{
    field.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + field + QLatin1Char('"');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t mode = in.byte();
    const QByteArray body = in.rest();

    if (mode & 1) {
        // Fields (cut at NUL bytes) quoted and joined with commas split back into the same fields.
        const QStringList fields = QString::fromUtf8(body).split(QChar(0));
        QStringList pieces;
        for (const QString &f : fields)
            pieces << quoted(f);
        const QString joined = pieces.join(QLatin1Char(','));
        const QStringList back = SplitCommaValues(joined);
        FUZZ_CHECK(back == fields, joined + QStringLiteral(" -> ") + back.join(QStringLiteral(" | ")));
    }

    const QString text = PortalBodyText(body);
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('\r'))
            FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'),
                       QString::fromLatin1(body.toHex()));
        if (text[i] == QLatin1Char('\n'))
            FUZZ_CHECK(i > 0 && text[i - 1] == QLatin1Char('\r'), QString::fromLatin1(body.toHex()));
    }
    FUZZ_CHECK(text.isEmpty() || text.endsWith(QLatin1String("\r\n")), QString::fromLatin1(body.toHex()));

    const PortalAnswerParts parts = SplitPortalAnswer(text);
    FUZZ_CHECK(parts.ok == (text.size() >= 2), text);
    FUZZ_CHECK(!parts.code.contains(QLatin1Char(':')), text);
    const PortalAnswer answer = EvaluatePortalAnswer(mode & 2, text);
    if (!(mode & 2))
        FUZZ_CHECK(answer.code == -255, text);

    for (const QString &candidate : {answer.text, QString::fromUtf8(body)}) {
        const QStringList fields = SplitCommaValues(candidate);
        const RouteAnswer route = ParseRouteAnswer(candidate);
        if (route.valid) {
            FUZZ_CHECK(fields.size() == 6, candidate);
            for (const QString &a : {route.host, route.mask, route.network, route.gateway})
                FUZZ_CHECK(dottedIPv4(a), candidate);
        }
        const ReplacementAnswer replacement = ParseReplacementAnswer(candidate);
        if (replacement.valid)
            for (const QString &a : {replacement.mask, replacement.network, replacement.gateway})
                FUZZ_CHECK(dottedIPv4(a), candidate);
        const DeviceAnswer device = ParseDeviceAnswer(candidate);
        if (device.valid)
            FUZZ_CHECK(fields.size() > 9 && device.address == fields[0] && device.vcomFlag == fields[8],
                       candidate);
    }
    return 0;
}
