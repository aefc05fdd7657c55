// The Telnet stream of a virtual port's remote-control endpoint: option negotiation, IAC doubling across
// reads, the COM-PORT-OPTION commands with the endpoint's replies, and malformed sequences.
#include "client/vcom/rfc2217codec.h"

#include <gtest/gtest.h>

using namespace quarvo::client;
using Kind = TComPortAction::Kind;

namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

QByteArray iac(int verb, int option)
{
    return bytes({255, verb, option});
}

QByteArray sub(std::initializer_list<int> payload)
{
    return bytes({255, 250, 44}) + bytes(payload) + bytes({255, 240});
}

TComPortSession::Output feed(TComPortSession &session, const QByteArray &in, bool *ok = nullptr)
{
    TComPortSession::Output out;
    const bool fed = session.Feed(in.constData(), in.size(), out);
    if (ok)
        *ok = fed;
    return out;
}

TEST(Rfc2217Codec, NegotiationTakesBinarySgaAndComPortAndAnswersOnlyChanges)
{
    TComPortSession session;
    // What a serial library sends on open: DO ECHO, WILL SGA, DO SGA, WILL COM-PORT, DO COM-PORT.
    const QByteArray open = iac(253, 1) + iac(251, 3) + iac(253, 3) + iac(251, 44) + iac(253, 44);
    EXPECT_EQ(feed(session, open).reply,
              iac(252, 1) + iac(253, 3) + iac(251, 3) + iac(253, 44) + iac(251, 44));
    // Asked again: the options are on already, nothing to say.
    EXPECT_EQ(feed(session, iac(251, 44) + iac(253, 3)).reply, QByteArray());
    // An option not ours is refused each time it is offered; switching one off is acknowledged once.
    EXPECT_EQ(feed(session, iac(251, 24) + iac(253, 24)).reply, iac(254, 24) + iac(252, 24));
    EXPECT_EQ(feed(session, iac(252, 44) + iac(252, 44) + iac(254, 0)).reply, iac(254, 44));
    EXPECT_EQ(feed(session, iac(251, 0)).reply, iac(253, 0));
}

TEST(Rfc2217Codec, IacDoubledInDataSurvivesAnyCut)
{
    const QByteArray data = bytes({'a', 255, 0, 255, 255, 'z'});
    QByteArray escaped;
    AppendTelnetData(escaped, data.constData(), data.size());
    EXPECT_EQ(escaped, bytes({'a', 255, 255, 0, 255, 255, 255, 255, 'z'}));
    const QByteArray stream =
        escaped + iac(251, 44) + sub({1, 0, 0, 255, 255, 255, 255}) + QByteArray("tail");
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        TTelnetDecoder decoder;
        QByteArray out;
        QList<TTelnetEvent> events;
        ASSERT_TRUE(decoder.Feed(stream.constData(), cut, out, events)) << cut;
        ASSERT_TRUE(decoder.Feed(stream.constData() + cut, stream.size() - cut, out, events)) << cut;
        EXPECT_EQ(out, data + "tail") << cut;
        ASSERT_EQ(events.size(), 2) << cut;
        EXPECT_EQ(events[0], (TTelnetEvent{TTelnetEvent::Kind::Will, 44, {}, data.size()})) << cut;
        EXPECT_EQ(events[1], (TTelnetEvent{TTelnetEvent::Kind::Subnegotiation, 44, bytes({1, 0, 0, 255, 255}),
                                           data.size()}))
            << cut;
    }
}

TEST(Rfc2217Codec, CommandsAreAnsweredFromTheKeptSettings)
{
    struct Case
    {
        const char *what;
        QByteArray request;
        QByteArray reply;
        QList<TComPortAction> actions;
    };
    // One session through the whole table: each row starts from the state the rows above left.
    const QList<Case> cases = {
        {"baud query", sub({1, 0, 0, 0, 0}), sub({101, 0, 0, 0x25, 0x80}), {}},
        {"baud set", sub({1, 0, 1, 0xC2, 0}), sub({101, 0, 1, 0xC2, 0}), {{Kind::BaudRate, 115200}}},
        {"baud with IAC bytes",
         sub({1, 0, 0, 255, 255, 255, 255}),
         sub({101, 0, 0, 255, 255, 255, 255}),
         {{Kind::BaudRate, 0xFFFF}}},
        {"same baud again", sub({1, 0, 0, 255, 255, 255, 255}), sub({101, 0, 0, 255, 255, 255, 255}), {}},
        {"data size 7", sub({2, 7}), sub({102, 7}), {{Kind::DataSize, 7}}},
        {"data size 9 refused", sub({2, 9}), sub({102, 7}), {}},
        {"data size query", sub({2, 0}), sub({102, 7}), {}},
        {"parity even", sub({3, 3}), sub({103, 3}), {{Kind::Parity, 3}}},
        {"parity 6 refused", sub({3, 6}), sub({103, 3}), {}},
        {"stop bits 1.5", sub({4, 3}), sub({104, 3}), {{Kind::StopSize, 3}}},
        {"hardware flow", sub({5, 3}), sub({105, 3}), {{Kind::OutboundFlow, 3}}},
        {"flow query", sub({5, 0}), sub({105, 3}), {}},
        {"inbound flow query", sub({5, 13}), sub({105, 14}), {}},
        {"inbound XON/XOFF", sub({5, 15}), sub({105, 15}), {{Kind::InboundFlow, 15}}},
        {"break on", sub({5, 5}), sub({105, 5}), {{Kind::Break, 1}}},
        {"break query", sub({5, 4}), sub({105, 5}), {}},
        {"break off", sub({5, 6}), sub({105, 6}), {{Kind::Break, 0}}},
        {"DTR query", sub({5, 7}), sub({105, 9}), {}},
        {"DTR on", sub({5, 8}), sub({105, 8}), {{Kind::Dtr, 1}}},
        {"DTR on again", sub({5, 8}), sub({105, 8}), {}},
        {"RTS on", sub({5, 11}), sub({105, 11}), {{Kind::Rts, 1}}},
        {"RTS query", sub({5, 10}), sub({105, 11}), {}},
        {"RTS off", sub({5, 12}), sub({105, 12}), {{Kind::Rts, 0}}},
        {"unknown control", sub({5, 99}), QByteArray(), {{Kind::Unknown, 5 << 8 | 99}}},
        {"line state mask", sub({10, 0xFF, 0xFF}), sub({110, 0xFF, 0xFF}), {}},
        {"modem state mask", sub({11, 0x30}), sub({111, 0x30}), {}},
        {"line state query", sub({6}), sub({106, 0}), {}},
        {"modem state query", sub({7}), QByteArray(), {{Kind::ModemStateQuery, 0}}},
        {"suspend", sub({8}), QByteArray(), {{Kind::Suspend, 0}}},
        {"resume", sub({9}), QByteArray(), {{Kind::Resume, 0}}},
        {"purge both", sub({12, 3}), sub({112, 3}), {{Kind::Purge, 3}}},
        {"purge 4 is unknown", sub({12, 4}), QByteArray(), {{Kind::Unknown, 12 << 8 | 4}}},
        {"signature asked", sub({0}), sub({100, 'C', 'O', 'M', '5'}), {}},
        {"signature given", sub({0, 'x'}), QByteArray(), {}},
        {"a server code from the client", sub({101, 1, 2, 3, 4}), QByteArray(), {{Kind::Unknown, 101}}},
    };
    TComPortSession session;
    session.SignatureText = "COM5";
    for (const Case &c : cases) {
        bool ok = false;
        const TComPortSession::Output out = feed(session, c.request, &ok);
        EXPECT_TRUE(ok) << c.what;
        EXPECT_EQ(out.reply.toHex(' '), c.reply.toHex(' ')) << c.what;
        EXPECT_EQ(out.actions, c.actions) << c.what;
        EXPECT_TRUE(out.data.isEmpty()) << c.what;
    }
}

TEST(Rfc2217Codec, ActionsKeepTheirPlaceInTheData)
{
    TComPortSession session;
    const TComPortSession::Output out =
        feed(session, "ab" + sub({5, 8}) + "cd" + sub({5, 9}) + bytes({255, 241}));
    EXPECT_EQ(out.data, "abcd");
    EXPECT_EQ(out.actions, (QList<TComPortAction>{{Kind::Dtr, 1, 2}, {Kind::Dtr, 0, 4}}));
}

TEST(Rfc2217Codec, ModemStateNoticesCarryDeltasWithinTheMask)
{
    struct Case
    {
        quint8 mask, lines, before;
        bool always;
        int expected; // -1: no notice
    };
    using namespace comport;
    const quint8 all = 0xFF;
    for (const Case &c : {
             Case{all, Cts | Dsr, 0, false, Cts | Dsr | DeltaCts | DeltaDsr},
             Case{all, Cts | Dcd, Cts, false, Cts | Dcd | DeltaDcd},
             Case{all, 0, Ri, false, TrailingEdgeRi},
             Case{all, Ri, 0, false, Ri},
             Case{all, Cts, Cts, false, -1},
             Case{all, Cts, Cts, true, Cts},
             Case{0x30, Dcd, 0, false, -1}, // the mask hides DCD and its delta
             Case{0x30, Dcd | Cts, Dcd, false, Cts},
             Case{0x00, Cts, 0, true, 0},
         }) {
        TComPortSession session;
        session.Settings.modemStateMask = c.mask;
        const QByteArray notice = session.ModemStateNotice(c.lines, c.before, c.always);
        const QByteArray expected = c.expected < 0 ? QByteArray() : sub({107, c.expected});
        EXPECT_EQ(notice.toHex(' '), expected.toHex(' '))
            << int(c.mask) << " " << int(c.lines) << " " << int(c.before);
    }
    EXPECT_EQ(TComPortSession::ModemLines(true, false, true, true), Cts | Ri | Dcd);
}

TEST(Rfc2217Codec, MalformedSequencesStopTheSessionAfterWhatCameBefore)
{
    struct Case
    {
        const char *what;
        QByteArray stream;
        const char *error;
    };
    const QList<Case> cases = {
        {"IAC and no command", "ok" + bytes({255, 17}), "no Telnet command"},
        {"SE alone", "ok" + bytes({255, 240}), "SE outside"},
        {"IAC WILL inside a subnegotiation", "ok" + bytes({255, 250, 44, 1, 255, 251, 255, 240}),
         "inside the"},
        {"no option", "ok" + bytes({255, 250, 255, 240}), "without an option"},
        {"no command", "ok" + sub({}), "without a command"},
        {"short baud rate", "ok" + sub({1, 0, 0, 9}), "command 1 with 3"},
        {"long data size", "ok" + sub({2, 8, 8}), "command 2 with 2"},
        {"control without value", "ok" + sub({5}), "command 5 with 0"},
        {"endless", "ok" + bytes({255, 250, 44}) + QByteArray(300, 'x'), "longer than 256"},
    };
    for (const Case &c : cases) {
        TComPortSession session;
        bool ok = true;
        const TComPortSession::Output out = feed(session, c.stream + "after", &ok);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(out.data, "ok") << c.what;
        EXPECT_TRUE(session.Error().contains(QLatin1String(c.error)))
            << c.what << ": " << session.Error().toStdString();
        EXPECT_FALSE(feed(session, "more", &ok).data.size() || ok) << c.what;
    }
}

} // namespace
