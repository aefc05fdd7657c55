/*
 * Collects lines for the list form of feed, and edits lines for the template feed.
 */
#include "shared/linesplitter.h"

namespace quarvo {

bool LineSplitter::feed(QByteArrayView data, QList<QByteArray> &lines)
{
    return feed(data, [&lines](QByteArrayView line) { lines.append(line.toByteArray()); });
}

QByteArray LineSplitter::edit(QByteArrayView line)
{
    QByteArray out;
    out.reserve(line.size());
    for (const char c : line) {
        if (c == '\b') {
            if (!out.isEmpty())
                out.chop(1);
        } else if (c == '\t') {
            // At least one blank is always added, so a tab at column 8 moves on to 16.
            do
                out += ' ';
            while (out.size() % 8 != 0);
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace quarvo
