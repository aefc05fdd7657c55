// The service's route command lines. An accepted line must become exactly one route for `ip`: one of the
// three argument shapes, addresses in plain dotted form, a prefix that matches a contiguous mask, nothing
// that `ip` could read as a further word. A line built from valid parts must be accepted as those parts.
#include "fuzz/fuzzcheck.h"
#include "service/routecmd.h"

#include <QRegularExpression>

using namespace quarvo::service;
using quarvo::fuzz::Input;

namespace {

bool plainIPv4(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^(0|[1-9][0-9]{0,2})(\\.(0|[1-9][0-9]{0,2})){3}$"));
    if (!re.match(text).hasMatch())
        return false;
    for (const QString &part : text.split(QLatin1Char('.')))
        if (part.toInt() > 255)
            return false;
    return true;
}

QString dotted(quint32 a)
{
    return QStringLiteral("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 255).arg((a >> 8) & 255).arg(a & 255);
}

void checkAccepted(const QString &line, const RouteInvocation &r)
{
    const QStringList &a = r.arguments;
    if (a == QStringList{QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show")})
        return;
    FUZZ_CHECK(a.size() == 3 || a.size() == 5, line);
    FUZZ_CHECK(a[0] == QLatin1String("route"), line);
    FUZZ_CHECK(a[1] == QLatin1String("add") || a[1] == QLatin1String("del"), line);
    if (a[1] == QLatin1String("add"))
        FUZZ_CHECK(a.size() == 5, line);
    const QStringList net = a[2].split(QLatin1Char('/'));
    FUZZ_CHECK(net.size() == 2 && plainIPv4(net[0]), line);
    bool ok = false;
    const int prefix = net[1].toInt(&ok);
    FUZZ_CHECK(ok && prefix >= 0 && prefix <= 32 && net[1] == QString::number(prefix), line);
    if (a.size() == 5)
        FUZZ_CHECK(a[3] == QLatin1String("via") && plainIPv4(a[4]), line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    if (in.flag()) {
        // A line made of valid parts, with the words in any case and any number of blanks between them.
        quint32 parts[2] = {};
        for (quint32 &p : parts)
            for (int i = 0; i < 4; ++i)
                p = (p << 8) | in.byte();
        const int prefix = in.byte() % 33;
        const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
        const uint8_t shape = in.byte();
        const bool add = !(shape & 1);
        const bool gateway = add || (shape & 2);
        const auto blanks = [&] { return QString(1 + in.byte() % 3, QLatin1Char(' ')); };
        const auto cased = [&](QString word) {
            const uint8_t bits = in.byte();
            for (qsizetype i = 0; i < word.size(); ++i)
                if (bits & (1 << (i % 8)))
                    word[i] = word[i].toUpper();
            return word;
        };
        QString line = QStringLiteral("route") + blanks() +
                       cased(add ? QStringLiteral("add") : QStringLiteral("delete")) + blanks() +
                       dotted(parts[0]) + blanks() + cased(QStringLiteral("mask")) + blanks() + dotted(mask);
        if (gateway)
            line += blanks() + dotted(parts[1]);
        const RouteInvocation r = TranslateRouteLine(line);
        QStringList expected{QStringLiteral("route"), add ? QStringLiteral("add") : QStringLiteral("del"),
                             dotted(parts[0]) + QLatin1Char('/') + QString::number(prefix)};
        if (gateway)
            expected << QStringLiteral("via") << dotted(parts[1]);
        FUZZ_CHECK(r.ok() && r.arguments == expected,
                   line + QStringLiteral(" -> ") + r.arguments.join(QLatin1Char(' ')) + r.refusal);
        FUZZ_CHECK(MaskPrefixLength(dotted(mask)) == prefix, dotted(mask));
        return 0;
    }

    const QString line = QString::fromUtf8(in.rest());
    const RouteInvocation r = TranslateRouteLine(line);
    FUZZ_CHECK(r.ok() != r.arguments.isEmpty(), line);
    if (r.ok())
        checkAccepted(line, r);
    // The address helpers on their own: what they give back is plain dotted form.
    if (const auto c = CanonicalIPv4(line))
        FUZZ_CHECK(plainIPv4(*c) && CanonicalIPv4(*c) == c, line);
    if (const auto p = MaskPrefixLength(line))
        FUZZ_CHECK(*p >= 0 && *p <= 32, line);
    return 0;
}
