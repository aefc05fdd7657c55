/*
 * Walks the line once with a position index, reading one quoted or bare value per turn, then
 * blanks and at most one comma.
 */
#include "shared/commavalues.h"

namespace quarvo {

namespace {

bool isBlank(QChar c)
{
    return c.unicode() <= u' ';
}

} // namespace

QStringList SplitCommaValues(const QString &text)
{
    QStringList values;
    const qsizetype n = text.size();
    qsizetype p = 0;
    const auto skipBlanks = [&] {
        while (p < n && isBlank(text[p]))
            ++p;
    };
    skipBlanks();
    while (p < n) {
        QString value;
        if (text[p] == u'"') {
            ++p;
            while (p < n) {
                if (text[p] == u'"') {
                    if (p + 1 < n && text[p + 1] == u'"') {
                        value += u'"';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                value += text[p++];
            }
        } else {
            const qsizetype start = p;
            // A bare value also stops at a comma, so "a,,b" gives a second turn that starts on the
            // comma and yields an empty value.
            while (p < n && !isBlank(text[p]) && text[p] != u',')
                ++p;
            value = text.mid(start, p - start);
        }
        values << value;
        skipBlanks();
        if (p < n && text[p] == u',') {
            // A final comma ends the loop with no value after it, so "a," yields a and an empty
            // value.
            if (p + 1 == n)
                values << QString();
            ++p;
            skipBlanks();
        }
    }
    return values;
}

} // namespace quarvo
