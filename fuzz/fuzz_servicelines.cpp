// The client's reading of the service's output: received blocks are cut into lines (a CR ends a line, an
// LF after it belongs to it), each line is decoded (UTF-8, else Latin-1) and folded into OpenVPN's state
// and event by the state rules. The same stream fed whole and in blocks must leave the same state and
// hand out the same lines.
#include "client/connection/ovpnconnector.h"
#include "fuzz/fuzzcheck.h"

#include <QCoreApplication>

using namespace quarvo::client;
using quarvo::fuzz::Input;

namespace {

struct Seen
{
    ServiceLinkState state;
    QStringList lines;
};

Seen run(const QByteArray &stream, const QList<qsizetype> &cuts, bool inSequence, bool tunnelUp)
{
    static const tGlobal settings;
    Seen seen;
    seen.state.InSequence = inSequence;
    seen.state.TunnelEstablished = tunnelUp;
    TForm_ovpn_connector connector(settings, &seen.state);
    QObject::connect(&connector, &TForm_ovpn_connector::lineReceived,
                     [&seen](const QString &line) { seen.lines.append(line); });
    qsizetype from = 0;
    QList<qsizetype> ends = cuts;
    ends.append(stream.size());
    for (const qsizetype to : ends) {
        connector.IdTelnetDataAvailable(stream.mid(from, to - from));
        from = to;
    }
    return seen;
}

QString describe(const Seen &s)
{
    return QStringLiteral("state %1 event %2 last '%3' state line '%4' success line '%5' lines %6")
        .arg(int(s.state.OvpnState))
        .arg(int(s.state.OvpnEvent))
        .arg(s.state.LastLine, s.state.LastStateLine, s.state.LastSuccessLine)
        .arg(s.lines.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t flags = in.byte();
    const int cutCount = in.byte() % 9;
    QList<uint8_t> cutBytes;
    for (int i = 0; i < cutCount; ++i)
        cutBytes.append(in.byte());
    const QByteArray stream = in.rest();
    QList<qsizetype> cuts;
    for (const uint8_t b : cutBytes)
        cuts.append(stream.size() * b / 256);
    std::sort(cuts.begin(), cuts.end());

    const Seen whole = run(stream, {}, flags & 1, flags & 2);
    const Seen blocks = run(stream, cuts, flags & 1, flags & 2);
    FUZZ_CHECK(whole.lines == blocks.lines, describe(whole) + QStringLiteral("\n") + describe(blocks));
    FUZZ_CHECK(whole.state.OvpnState == blocks.state.OvpnState &&
                   whole.state.OvpnEvent == blocks.state.OvpnEvent &&
                   whole.state.LastLine == blocks.state.LastLine &&
                   whole.state.LastStateLine == blocks.state.LastStateLine &&
                   whole.state.LastSuccessLine == blocks.state.LastSuccessLine,
               describe(whole) + QStringLiteral("\n") + describe(blocks));
    for (const QString &line : whole.lines)
        FUZZ_CHECK(!line.contains(QLatin1Char('\r')), line);
    if (!whole.lines.isEmpty())
        FUZZ_CHECK(whole.state.LastLine == whole.lines.back(), describe(whole));
    return 0;
}
