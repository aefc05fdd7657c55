// The Telnet stream of a virtual port's remote-control endpoint, from any application. Checked for every
// input: the whole stream and the same stream cut into blocks give the same data, replies, actions and
// verdict; data escaped by us and mixed with negotiation and COM-PORT-OPTION messages comes out as it went
// in, with one event per message.
#include "client/vcom/rfc2217codec.h"
#include "fuzz/fuzzcheck.h"

using namespace quarvo::client;
using quarvo::fuzz::Input;

namespace {

struct Run
{
    TComPortSession::Output out;
    bool ok = true;
    QString error;
};

Run decode(const QByteArray &stream, const QList<qsizetype> &cuts)
{
    Run run;
    TComPortSession session;
    session.SignatureText = "sig";
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        const qsizetype to = std::min(std::max(cut, from), stream.size());
        run.ok = session.Feed(stream.constData() + from, to - from, run.out) && run.ok;
        from = to;
    }
    run.ok = session.Feed(stream.constData() + from, stream.size() - from, run.out) && run.ok;
    run.error = session.Error();
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t mode = in.byte();

    if (mode & 1) {
        // Our own data around messages of ours.
        QByteArray stream, expected;
        int messages = 0;
        while (!in.empty()) {
            const QByteArray piece = in.piece();
            AppendTelnetData(stream, piece.constData(), piece.size());
            expected += piece;
            const uint8_t kind = in.byte();
            if (kind % 3 == 0) {
                stream += TelnetNegotiation(telnet::WILL + kind / 3 % 4, in.byte());
                ++messages;
            } else if (kind % 3 == 1) {
                const QByteArray payload = in.piece(TTelnetDecoder::MaxSubnegotiation - 1);
                stream += TelnetSubnegotiation(quint8(in.byte() % 255), payload);
                ++messages;
            }
        }
        TTelnetDecoder decoder;
        QByteArray out;
        QList<TTelnetEvent> events;
        FUZZ_CHECK(decoder.Feed(stream.constData(), stream.size(), out, events), decoder.Error());
        FUZZ_CHECK(out == expected, QString::fromLatin1(out.toHex()));
        FUZZ_CHECK(events.size() == messages, QString::number(events.size()));
        return 0;
    }

    // Any bytes, whole and cut where the input says.
    QList<qsizetype> cuts;
    const int count = in.byte() % 16;
    qsizetype at = 0;
    for (int i = 0; i < count; ++i)
        cuts.append(at += in.byte() % 32);
    const QByteArray stream = in.rest();
    const Run whole = decode(stream, {});
    const Run parts = decode(stream, cuts);
    FUZZ_CHECK(whole.ok == parts.ok && whole.error == parts.error,
               whole.error + QStringLiteral(" / ") + parts.error);
    FUZZ_CHECK(whole.out.data == parts.out.data, QString::fromLatin1(whole.out.data.toHex()));
    FUZZ_CHECK(whole.out.reply == parts.out.reply, QString::fromLatin1(whole.out.reply.toHex()));
    FUZZ_CHECK(whole.out.actions == parts.out.actions, QString::number(whole.out.actions.size()));
    FUZZ_CHECK(whole.out.data.size() <= stream.size(), QString());
    return 0;
}
