// The portal's HTTP answers as the client reads them off its connection: the reader is fed the same bytes
// once whole and once cut at points the input chooses, with small limits so that every limit is reached.
// Checked for every input: the outcome (end, fault, status, headers, body) does not depend on where the
// bytes were cut; the body never exceeds its limit; a finished answer takes no more bytes.
#include "client/connection/httpanswer.h"
#include "fuzz/fuzzcheck.h"

using namespace quarvo::client;
using quarvo::fuzz::Input;

namespace {

struct Outcome
{
    bool done = false;
    THttpAnswerReader::Fault fault = THttpAnswerReader::Fault::None;
    int status = 0;
    QByteArray type;
    QByteArray location;
    QByteArray body;
    bool operator==(const Outcome &) const = default;
};

Outcome outcome(const THttpAnswerReader &r)
{
    return {r.done(), r.fault(), r.status(), r.header("Content-Type"), r.header("location"), r.body()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t mode = in.byte();
    const QByteArray cuts = in.piece(16);
    const QByteArray bytes = in.rest();
    THttpAnswerReader::Limits limits;
    if (mode & 1) {
        limits.body = 64;
        limits.line = 32;
        limits.head = 256;
        limits.fields = 8;
    }
    const bool close = mode & 2;

    THttpAnswerReader whole(limits);
    whole.feed(bytes);
    if (close)
        whole.closed();

    THttpAnswerReader pieces(limits);
    qsizetype at = 0;
    for (const char c : cuts) {
        const qsizetype n = std::min<qsizetype>(quint8(c), bytes.size() - at);
        pieces.feed(QByteArrayView(bytes).sliced(at, n));
        at += n;
    }
    pieces.feed(QByteArrayView(bytes).sliced(at));
    if (close)
        pieces.closed();

    const QString shown =
        QString::fromLatin1(bytes.toHex()) + QStringLiteral(" cuts ") + QString::fromLatin1(cuts.toHex());
    FUZZ_CHECK(outcome(whole) == outcome(pieces), shown);
    FUZZ_CHECK(whole.body().size() <= limits.body, shown);
    FUZZ_CHECK(!(whole.done() && whole.failed()), shown);
    if (close)
        FUZZ_CHECK(whole.finished(), shown);
    if (whole.overLimit())
        FUZZ_CHECK(whole.failed(), shown);
    // Nothing more is taken once the answer is finished.
    if (whole.finished()) {
        const Outcome before = outcome(whole);
        whole.feed("HTTP/1.1 200 OK\r\n\r\nmore");
        FUZZ_CHECK(outcome(whole) == before, shown);
    }
    return 0;
}
