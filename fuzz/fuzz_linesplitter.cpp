// The line splitter in every configuration the programs use: the service's command lines (CR LF, editing,
// 2048-byte limit), OpenVPN's console lines at the service (CR LF, editing, limit) and the client's reading
// of the service (CR ends a line, no limit). The stream is fed whole and cut into blocks at places the
// input chooses; both must give the lines of a plain reference reading, and no line over the limit.
#include "fuzz/fuzzcheck.h"
#include "shared/linesplitter.h"

#include <QList>

using quarvo::LineSplitter;
using quarvo::fuzz::Input;

namespace {

struct Outcome
{
    QList<QByteArray> lines;
    bool ok = true;
    qsizetype pending = 0;
};

QString show(const Outcome &o)
{
    QString s = QStringLiteral("ok=%1 pending=%2 lines:").arg(o.ok).arg(o.pending);
    for (const QByteArray &l : o.lines)
        s += QLatin1Char(' ') + QString::fromLatin1(l.toHex());
    return s;
}

// The whole stream at once, read the plain way.
Outcome reference(const QByteArray &stream, const LineSplitter::Options &options)
{
    Outcome out;
    qsizetype start = 0;
    const auto over = [&](qsizetype n) { return options.limit > 0 && n > options.limit; };
    for (;;) {
        qsizetype end = -1;
        qsizetype next = 0;
        if (options.lineEnd == LineSplitter::LineEnd::CrLf) {
            end = stream.indexOf("\r\n", start);
            next = end + 2;
        } else {
            end = stream.indexOf('\r', start);
            next = end + 1;
            if (end >= 0 && next < stream.size() && stream[next] == '\n')
                ++next;
        }
        if (end < 0)
            break;
        const QByteArray raw = stream.mid(start, end - start);
        if (over(raw.size())) {
            out.ok = false;
            return out;
        }
        out.lines.append(options.editing ? LineSplitter::edit(raw) : raw);
        start = next;
    }
    QByteArray rest = stream.mid(start);
    qsizetype waiting = rest.size();
    if (options.lineEnd == LineSplitter::LineEnd::CrLf && rest.endsWith('\r'))
        --waiting;
    if (over(waiting)) {
        out.ok = false;
        return out;
    }
    out.pending = rest.size();
    return out;
}

Outcome feedBlocks(const QByteArray &stream, const QList<qsizetype> &cuts,
                   const LineSplitter::Options &options)
{
    LineSplitter splitter(options);
    Outcome out;
    qsizetype from = 0;
    QList<qsizetype> ends = cuts;
    ends.append(stream.size());
    for (const qsizetype to : ends) {
        if (!splitter.feed(QByteArrayView(stream).sliced(from, to - from), out.lines)) {
            out.ok = false;
            return out;
        }
        from = to;
    }
    out.pending = splitter.pending();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t mode = in.byte();
    LineSplitter::Options options;
    options.lineEnd = (mode & 1) ? LineSplitter::LineEnd::Cr : LineSplitter::LineEnd::CrLf;
    options.editing = mode & 2;
    switch ((mode >> 2) & 3) {
    case 0:
        options.limit = 0;
        break;
    case 1:
        options.limit = 1 + in.byte() % 16; // small limits reach the edge cases quickly
        break;
    case 2:
        options.limit = 2048; // the service's command lines
        break;
    default:
        options.limit = 1 + in.byte();
        break;
    }
    const int cutCount = in.byte() % 9;
    QList<uint8_t> cutBytes;
    for (int i = 0; i < cutCount; ++i)
        cutBytes.append(in.byte());
    const QByteArray stream = in.rest();

    QList<qsizetype> cuts;
    for (const uint8_t b : cutBytes)
        cuts.append(stream.size() * b / 256);
    std::sort(cuts.begin(), cuts.end());

    const Outcome expected = reference(stream, options);
    const Outcome whole = feedBlocks(stream, {}, options);
    const Outcome blocks = feedBlocks(stream, cuts, options);

    FUZZ_CHECK(whole.lines == expected.lines && whole.ok == expected.ok && whole.pending == expected.pending,
               QStringLiteral("whole stream\nexpected %1\ngot      %2").arg(show(expected), show(whole)));
    FUZZ_CHECK(blocks.lines == expected.lines && blocks.ok == expected.ok &&
                   blocks.pending == expected.pending,
               QStringLiteral("blocks\nexpected %1\ngot      %2").arg(show(expected), show(blocks)));
    for (const QByteArray &line : blocks.lines) {
        if (!options.editing && options.limit > 0)
            FUZZ_CHECK(line.size() <= options.limit, QString::fromLatin1(line.toHex()));
        // Without editing a line holds no line end (with editing, a backspace between CR and LF may
        // join them; the reference reading above covers that case).
        if (!options.editing && options.lineEnd == LineSplitter::LineEnd::CrLf)
            FUZZ_CHECK(!line.contains("\r\n"), QString::fromLatin1(line.toHex()));
        if (!options.editing && options.lineEnd == LineSplitter::LineEnd::Cr)
            FUZZ_CHECK(!line.contains('\r'), QString::fromLatin1(line.toHex()));
        if (options.editing)
            FUZZ_CHECK(!LineSplitter::needsEditing(line), QString::fromLatin1(line.toHex()));
    }
    return 0;
}
