/*
 * Checks that the line splitter turns byte blocks, however they are cut, into the same whole
 * lines, for both kinds of line end. It also covers optional line editing, a length limit, NUL
 * bytes and clear(). The table test feeds each case's blocks in order into a fresh splitter and
 * gathers all lines into one list. It then compares the rendered list, the result of the last feed
 * and, where asked, pending(). The second test checks every two- and three-way cut of one stream
 * against a single feed, and the third checks what clear() drops.
 */
#include "shared/linesplitter.h"

#include <gtest/gtest.h>

using namespace quarvo;
using Ending = LineSplitter::LineEnd;

namespace {

// Renders a list of lines as one bracketed string, with CR, LF and NUL made visible, so a failing
// comparison prints readably and an empty line still shows as "[]"; e.g. {"a\rb", ""} becomes
// "[a\rb][]" with the CR written as backslash-r.
QByteArray show(const QList<QByteArray> &items)
{
    // Each line is copied before replace() because replace() changes the array in place and the
    // items are const.
    QByteArray out;
    for (const QByteArray &b : items)
        out += '[' + QByteArray(b).replace('\r', "\\r").replace('\n', "\\n").replace('\0', "\\0") + ']';
    return out;
}

// Each case runs in its own splitter, so the waiting rest of one case never reaches the next.
TEST(LineSplitter, BlocksEndingsLimitAndNul)
{
    using namespace Qt::Literals::StringLiterals;
    // One row of the table: the options, the blocks fed in order, the lines expected from all
    // feeds together, the result of the last feed and the bytes left waiting.
    struct Case
    {
        const char *name;
        LineSplitter::Options options;
        QList<QByteArray> blocks;
        QList<QByteArray> lines;
        // Only the last feed's result is kept, so an earlier block that broke the limit is seen
        // only through the lines and the pending count.
        bool ok = true;         // false: the last block broke the limit
        qsizetype pending = -1; // -1: not checked
    } cases[] = {
        // The service's line mode: only CR LF ends a line.
        {"crlf two lines", {Ending::CrLf}, {"A\r\nB\r\n"}, {"A", "B"}, true, 0},
        {"crlf tail waits", {Ending::CrLf}, {"A\r\nBC"}, {"A"}, true, 2},
        {"crlf split inside a line",
         {Ending::CrLf},
         {"MANAGEMENT >HO", "LD:Waiting\r\n"},
         {"MANAGEMENT >HOLD:Waiting"}},
        {"crlf split between CR and LF", {Ending::CrLf}, {"A\r", "\nB\r\n"}, {"A", "B"}},
        {"crlf split in three", {Ending::CrLf}, {"A", "B\r", "\n"}, {"AB"}, true, 0},
        {"crlf lone CR and LF stay", {Ending::CrLf}, {"a\rb\nc\r\n"}, {"a\rb\nc"}},
        {"crlf CR CR LF keeps one CR", {Ending::CrLf}, {"help\r\r\n"}, {"help\r"}},
        {"crlf empty lines", {Ending::CrLf}, {"\r\n\r\n"}, {"", ""}},
        {"crlf CR then other byte", {Ending::CrLf}, {"a\r", "b\r\n"}, {"a\rb"}},
        {"crlf NUL is a byte", {Ending::CrLf}, {"a\0b\r\n"_ba, "\0\r\n"_ba}, {"a\0b"_ba, "\0"_ba}},
        // The client's reading: CR ends a line, an LF after it belongs to it, even in the next block.
        {"cr two lines", {Ending::Cr}, {"A\r\nB\r\n"}, {"A", "B"}, true, 0},
        {"cr tail waits", {Ending::Cr}, {"A\r\nB"}, {"A"}, true, 1},
        {"cr line at CR", {Ending::Cr}, {"A\r"}, {"A"}, true, 0},
        {"cr LF in the next block", {Ending::Cr}, {"A\r", "\nB\r\n"}, {"A", "B"}},
        {"cr lone CR ends", {Ending::Cr}, {"A\rB\r"}, {"A", "B"}},
        {"cr lone LF stays", {Ending::Cr}, {"A\nB\r\n"}, {"A\nB"}},
        {"cr split lines join", {Ending::Cr}, {"A\r\nB", "C\r\n", "\r\n"}, {"A", "BC", ""}},
        {"cr second LF is a byte", {Ending::Cr}, {"A\r", "\n", "\nB\r"}, {"A", "\nB"}},
        {"cr NUL is a byte", {Ending::Cr}, {"a\0"_ba, "b\r"}, {"a\0b"_ba}},
        // Line editing.
        {"editing",
         {Ending::CrLf, 0, true},
         {"hel\blp\r", "\n\b\bx\r\na\tb\r\n"},
         {"help", "x", "a       b"}},
        {"no editing", {Ending::CrLf, 0, false}, {"a\bb\tc\r\n"}, {"a\bb\tc"}},
        // The limit counts the bytes of a line without its end; exactly the limit is fine.
        {"limit exact", {Ending::CrLf, 4}, {"abcd\r\n"}, {"abcd"}},
        {"limit exact with split CR", {Ending::CrLf, 4}, {"abcd\r", "\n"}, {"abcd"}},
        {"limit waiting exact", {Ending::CrLf, 4}, {"abcd"}, {}, true, 4},
        {"limit waiting over", {Ending::CrLf, 4}, {"abcd", "e"}, {}, false, 0},
        {"limit line over", {Ending::CrLf, 4}, {"ok\r\nabcde\r\n"}, {"ok"}, false, 0},
        {"limit over across blocks", {Ending::CrLf, 4}, {"ab", "cde\r\n"}, {}, false, 0},
        {"limit cr mode", {Ending::Cr, 2}, {"ab\rabc"}, {"ab"}, false, 0},
        {"no limit", {Ending::Cr, 0}, {QByteArray(100000, 'x'), "\r"}, {QByteArray(100000, 'x')}},
    };
    // For example "limit waiting over" with limit 4: "abcd" waits with 4 bytes and feed returns
    // true; "e" makes 5, feed returns false and pending drops to 0.
    for (const Case &c : cases) {
        LineSplitter splitter(c.options);
        QList<QByteArray> lines;
        bool ok = true;
        for (const QByteArray &block : c.blocks)
            ok = splitter.feed(block, lines);
        EXPECT_EQ(show(lines), show(c.lines)) << c.name;
        EXPECT_EQ(ok, c.ok) << c.name;
        // Cases that leave pending at -1 skip this check, because their rest is not part of what
        // they test.
        if (c.pending >= 0) {
            EXPECT_EQ(splitter.pending(), c.pending) << c.name;
        }
    }
}

// For each ending, the lines from one feed of the whole stream are the reference that every cut
// must reproduce.
TEST(LineSplitter, EveryCutOfAStreamGivesTheSameLines)
{
    // Any division of the same bytes into blocks gives the same lines (here: all cuts into two and three).
    const QByteArray stream = "one\r\ntwo\rthree\r\n\r\nfour\nfive\r\n\r";
    for (const Ending ending : {Ending::CrLf, Ending::Cr}) {
        QList<QByteArray> whole;
        LineSplitter reference({ending});
        reference.feed(stream, whole);
        // i and j both run up to the stream size, so empty first, middle and last blocks are
        // included, as are cuts between CR and LF and between CR and the next byte.
        for (qsizetype i = 0; i <= stream.size(); ++i)
            for (qsizetype j = i; j <= stream.size(); ++j) {
                LineSplitter splitter({ending});
                QList<QByteArray> lines;
                splitter.feed(stream.first(i), lines);
                splitter.feed(stream.sliced(i, j - i), lines);
                splitter.feed(stream.sliced(j), lines);
                // ASSERT_EQ stops at the first failing cut, so one splitting error does not flood
                // the output with every other cut.
                ASSERT_EQ(show(lines), show(whole)) << "cuts " << i << "," << j;
            }
    }
}

// In Cr mode the splitter remembers that an LF right after a CR belongs to that CR; clear() must
// forget this too.
TEST(LineSplitter, ClearForgetsTheRestAndAPendingLf)
{
    LineSplitter splitter({Ending::Cr});
    QList<QByteArray> lines;
    splitter.feed("a\r", lines);
    splitter.clear();
    // Because clear() dropped the remembered CR, this LF is kept as the first byte of the next
    // line "\nb" instead of being swallowed.
    splitter.feed("\nb\r", lines);
    EXPECT_EQ(show(lines), show({"a", "\nb"}));
    // A CrLf splitter holding "half" reports 4 pending bytes; after clear() it reports 0. It adds
    // nothing to the shared list, so the earlier check is unaffected.
    LineSplitter crlf({Ending::CrLf});
    crlf.feed("half", lines);
    crlf.clear();
    EXPECT_EQ(crlf.pending(), 0);
}

} // namespace
