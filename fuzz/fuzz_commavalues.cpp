// The comma-value splitter: values quoted and joined with commas split back into the same values, and for
// any text no value holds a character the splitter separates on unless it came from inside quotes.
#include "fuzz/fuzzcheck.h"
#include "shared/commavalues.h"

using quarvo::SplitCommaValues;
using quarvo::fuzz::Input;

namespace {

QString quoted(QString value)
{
    return QLatin1Char('"') + value.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const bool roundTrip = in.flag();
    const QString text = QString::fromUtf8(in.rest());

    if (roundTrip) {
        // The input's pieces (cut at NUL characters) as quoted values.
        const QStringList values = text.split(QChar(0));
        QStringList pieces;
        for (const QString &v : values)
            pieces << quoted(v);
        const QString joined = pieces.join(QLatin1Char(','));
        const QStringList back = SplitCommaValues(joined);
        FUZZ_CHECK(back == values, joined + QStringLiteral(" -> ") + back.join(QStringLiteral(" | ")));
    }

    const QStringList values = SplitCommaValues(text);
    if (!text.contains(QLatin1Char('"'))) {
        // Without quotes a value is a run of characters that are neither blank nor comma, in order.
        qsizetype from = 0;
        for (const QString &v : values) {
            for (const QChar c : v)
                FUZZ_CHECK(c.unicode() > u' ' && c != QLatin1Char(','), text);
            if (v.isEmpty())
                continue;
            const qsizetype at = text.indexOf(v, from);
            FUZZ_CHECK(at >= 0, text);
            from = at + v.size();
        }
    }
    return 0;
}
