/*
 * Decodes a Telnet byte stream and serves the server side of the RFC 2217 COM-PORT-OPTION, and
 * builds the bytes sent back. TTelnetDecoder::Feed is a state machine that keeps its state between
 * calls, so escapes split across chunks decode correctly. It appends plain data to the caller's
 * buffer and records commands, negotiations and subnegotiations as events, each tagged with the
 * data size at that point. TComPortSession::Feed runs the decoder, answers negotiations in
 * negotiate and COM-PORT subnegotiations in comPort. comPort updates Settings and adds replies and
 * actions, each tagged with the same data offset, so the caller can apply them at the right place
 * in the data. Once either object records an error, its Feed returns false.
 */
#include "client/vcom/rfc2217codec.h"

#include <cstring>

namespace quarvo::client {

using namespace telnet;

// Keeps the reason and returns false, so each failing case is a single `return fail(...)`.
bool TTelnetDecoder::fail(const QString &why)
{
    m_error = why;
    return false;
}

bool TTelnetDecoder::Feed(const char *bytes, qsizetype size, QByteArray &data, QList<TTelnetEvent> &events)
{
    // After a failure the stream position is unknown, so nothing more is decoded.
    if (Failed())
        return false;
    // An unsigned view is used so that byte comparisons with the Telnet codes work for values
    // above 127.
    const auto *p = reinterpret_cast<const quint8 *>(bytes);
    qsizetype i = 0;
    while (i < size) {
        // m_state carries over between calls; e.g. when a chunk ends with IAC, the next chunk
        // starts in Iac.
        switch (m_state) {
        case State::Data: {
            // Runs of plain data are copied whole; only IAC needs a look.
            const void *found = std::memchr(p + i, IAC, size_t(size - i));
            // end is the index of the IAC, or size when there is none; the loop then resumes after
            // the IAC in state Iac.
            const qsizetype end = found ? static_cast<const quint8 *>(found) - p : size;
            data.append(bytes + i, end - i);
            i = end;
            if (found) {
                m_state = State::Iac;
                ++i;
            }
            break;
        }
        case State::Iac: {
            const quint8 c = p[i++];
            m_state = State::Data;
            // A doubled IAC is one literal data byte.
            if (c == IAC) {
                data.append(char(IAC));
            } else if (c >= WILL) {
                m_verb = c;
                m_state = State::Option;
            } else if (c == SB) {
                m_state = State::SubOption;
            } else if (c == SE) {
                return fail(QStringLiteral("SE outside a subnegotiation"));
            } else if (c >= NOP) {
                events.append({TTelnetEvent::Kind::Command, c, {}, data.size()});
            } else {
                return fail(QStringLiteral("IAC followed by %1, which is no Telnet command").arg(c));
            }
            break;
        }
        case State::Option: {
            static constexpr TTelnetEvent::Kind kinds[] = {TTelnetEvent::Kind::Will, TTelnetEvent::Kind::Wont,
                                                           TTelnetEvent::Kind::Do, TTelnetEvent::Kind::Dont};
            // The verb's offset from WILL indexes the kinds table, in the order WILL, WONT, DO,
            // DONT.
            events.append({kinds[m_verb - WILL], p[i++], {}, data.size()});
            m_state = State::Data;
            break;
        }
        case State::SubOption:
            m_subOption = p[i++];
            // IAC cannot be the option code of a subnegotiation.
            if (m_subOption == IAC)
                return fail(QStringLiteral("subnegotiation without an option"));
            m_sub.clear();
            m_state = State::Sub;
            break;
        case State::Sub: {
            const void *found = std::memchr(p + i, IAC, size_t(size - i));
            const qsizetype end = found ? static_cast<const quint8 *>(found) - p : size;
            // The limit is checked before appending, so m_sub never grows past MaxSubnegotiation;
            // e.g. with two bytes of room left, a run of three fails.
            if (m_sub.size() + (end - i) > MaxSubnegotiation)
                return fail(QStringLiteral("subnegotiation of option %1 longer than %2 bytes")
                                .arg(m_subOption)
                                .arg(MaxSubnegotiation));
            m_sub.append(bytes + i, end - i);
            i = end;
            if (found) {
                m_state = State::SubIac;
                ++i;
            }
            break;
        }
        case State::SubIac: {
            const quint8 c = p[i++];
            // Inside a subnegotiation a doubled IAC is one payload byte and counts against the
            // same limit.
            if (c == IAC) {
                if (m_sub.size() + 1 > MaxSubnegotiation)
                    return fail(QStringLiteral("subnegotiation of option %1 longer than %2 bytes")
                                    .arg(m_subOption)
                                    .arg(MaxSubnegotiation));
                m_sub.append(char(IAC));
                m_state = State::Sub;
            } else if (c == SE) {
                // IAC SE completes the subnegotiation; the event carries its option, its unescaped
                // payload and the data offset.
                events.append({TTelnetEvent::Kind::Subnegotiation, m_subOption, m_sub, data.size()});
                m_sub.clear();
                m_state = State::Data;
            } else {
                return fail(
                    QStringLiteral("IAC %1 inside the subnegotiation of option %2").arg(c).arg(m_subOption));
            }
            break;
        }
        }
    }
    // A chunk may end mid-sequence; the rest is decoded on the next call.
    return true;
}

// Copies data up to and including each IAC, then adds a second IAC; e.g. "a IAC b" becomes "a IAC
// IAC b".
void AppendTelnetData(QByteArray &out, const char *data, qsizetype size)
{
    const char *end = data + size;
    while (data < end) {
        const void *found = std::memchr(data, IAC, size_t(end - data));
        const char *stop = found ? static_cast<const char *>(found) + 1 : end;
        out.append(data, stop - data);
        if (found)
            out.append(char(IAC));
        data = stop;
    }
}

QByteArray TelnetNegotiation(quint8 verb, quint8 option)
{
    // The option byte is not escaped here.
    const char bytes[] = {char(IAC), char(verb), char(option)};
    return QByteArray(bytes, 3);
}

QByteArray TelnetSubnegotiation(quint8 option, const QByteArray &payload)
{
    QByteArray out;
    // The six spare bytes cover the framing and the command code; any doubled IACs grow the array
    // beyond this.
    out.reserve(payload.size() + 6);
    out.append(char(IAC)).append(char(SB));
    // The option byte is escaped like the payload, so an option equal to IAC is doubled.
    AppendTelnetData(out, reinterpret_cast<const char *>(&option), 1);
    AppendTelnetData(out, payload.constData(), payload.size());
    out.append(char(IAC)).append(char(SE));
    return out;
}

QByteArray ComPortMessage(quint8 code, const QByteArray &value)
{
    // The com-port command code becomes the first payload byte, before the value.
    return TelnetSubnegotiation(OptComPort, QByteArray(1, char(code)) + value);
}

QByteArray ComPortMessage(quint8 code, quint8 value)
{
    return ComPortMessage(code, QByteArray(1, char(value)));
}

QByteArray BigEndian32(quint32 value)
{
    // Most significant byte first; e.g. 9600 gives 00 00 25 80.
    const char bytes[] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(bytes, 4);
}

// Splits the payload into the command byte and its value and checks the value length for each
// known command. Signature and unknown commands pass unchecked; a wrong length sets the error and
// yields nothing.
std::optional<TComPortRequest> ParseComPortRequest(const QByteArray &payload, QString *error)
{
    if (payload.isEmpty()) {
        if (error)
            *error = QStringLiteral("COM-PORT-OPTION subnegotiation without a command");
        return std::nullopt;
    }
    TComPortRequest request{quint8(payload[0]), payload.mid(1)};
    const qsizetype size = request.value.size();
    int least = 0, most = 0;
    switch (request.command) {
    case comport::Signature:
        return request; // any text, or none to ask for ours
    case comport::SetBaudRate:
        least = most = 4;
        break;
    case comport::SetDataSize:
    case comport::SetParity:
    case comport::SetStopSize:
    case comport::SetControl:
    case comport::SetLineStateMask:
    case comport::SetModemStateMask:
    case comport::PurgeData:
        least = most = 1;
        break;
    case comport::NotifyLineState:
    case comport::NotifyModemState:
    case comport::FlowControlSuspend:
    case comport::FlowControlResume:
        most = 1; // a query or request carries no value; one byte is taken and ignored
        break;
    default:
        return request; // not known here: passed over by the endpoint
    }
    // E.g. SetBaudRate with three value bytes fails, because it needs exactly four.
    if (size < least || size > most) {
        if (error)
            *error = QStringLiteral("COM-PORT-OPTION command %1 with %2 value bytes")
                         .arg(request.command)
                         .arg(size);
        return std::nullopt;
    }
    return request;
}

// Packs the four input lines into the modem-state bit mask.
quint8 TComPortSession::ModemLines(bool cts, bool dsr, bool ri, bool dcd)
{
    return quint8((cts ? comport::Cts : 0) | (dsr ? comport::Dsr : 0) | (ri ? comport::Ri : 0) |
                  (dcd ? comport::Dcd : 0));
}

QByteArray TComPortSession::ModemStateNotice(quint8 lines, quint8 before, bool always) const
{
    // changed holds the lines that differ from before. CTS, DSR and DCD report any change, while
    // RI reports only its trailing edge, from on to off.
    const quint8 changed = lines ^ before;
    quint8 deltas = 0;
    if (changed & comport::Cts)
        deltas |= comport::DeltaCts;
    if (changed & comport::Dsr)
        deltas |= comport::DeltaDsr;
    if (changed & comport::Dcd)
        deltas |= comport::DeltaDcd;
    if ((before & comport::Ri) && !(lines & comport::Ri))
        deltas |= comport::TrailingEdgeRi;
    const quint8 mask = Settings.modemStateMask;
    // The high four bits carry the current line states, and the deltas are added to them. Both are
    // then limited to the application's modem-state mask.
    const quint8 value = quint8((lines & 0xF0) | deltas) & mask;
    // Unless always is set, nothing is sent when neither a masked delta nor a masked state bit
    // changed; e.g. with a mask of 0, the result is always empty in that case.
    if (!always && !(deltas & mask) && !(changed & 0xF0 & mask))
        return {};
    return ComPortMessage(comport::NotifyModemState + comport::ServerOffset, value);
}

bool TComPortSession::Feed(const char *bytes, qsizetype size, Output &out)
{
    if (!m_error.isEmpty())
        return false;
    QList<TTelnetEvent> events;
    // Events decoded before a decoder failure are still handled below, and the decoder's result is
    // returned at the end.
    const bool decoded = m_decoder.Feed(bytes, size, out.data, events);
    for (const TTelnetEvent &event : events) {
        switch (event.kind) {
        case TTelnetEvent::Kind::Will:
        case TTelnetEvent::Kind::Wont:
        case TTelnetEvent::Kind::Do:
        case TTelnetEvent::Kind::Dont:
            negotiate(event, out);
            break;
        case TTelnetEvent::Kind::Subnegotiation:
            if (event.code == OptComPort && !comPort(event, out)) {
                // The data is cut back to the faulty subnegotiation's offset.
                out.data.truncate(event.dataOffset); // nothing after the fault reaches the device
                return false;
            }
            break; // other options' subnegotiations are not ours to answer
        case TTelnetEvent::Kind::Command:
            break; // NOP, go-ahead, ... carry nothing for a serial line
        }
    }
    return decoded;
}

void TComPortSession::negotiate(const TTelnetEvent &event, Output &out)
{
    const quint8 option = event.code;
    // Only binary, suppress-go-ahead and the com-port option are accepted; any other option is
    // refused.
    const bool taken = option == OptBinary || option == OptSuppressGoAhead || option == OptComPort;
    // Only a change of state is answered, so two sides that both follow this never loop.
    switch (event.kind) {
    case TTelnetEvent::Kind::Will:
        // A WILL for an option not yet on gets DO when it is accepted and DONT otherwise. A
        // refused option stays off, so if it is offered again it is refused again.
        if (!m_him[option]) {
            m_him[option] = taken;
            out.reply += TelnetNegotiation(taken ? DO : DONT, option);
        }
        break;
    case TTelnetEvent::Kind::Wont:
        if (m_him[option]) {
            m_him[option] = false;
            out.reply += TelnetNegotiation(DONT, option);
        }
        break;
    case TTelnetEvent::Kind::Do:
        // The same logic applies to our side: a DO gets WILL or WONT, and only an option that is
        // on is turned off by DONT.
        if (!m_us[option]) {
            m_us[option] = taken;
            out.reply += TelnetNegotiation(taken ? WILL : WONT, option);
        }
        break;
    case TTelnetEvent::Kind::Dont:
        if (m_us[option]) {
            m_us[option] = false;
            out.reply += TelnetNegotiation(WONT, option);
        }
        break;
    default:
        break;
    }
}

bool TComPortSession::comPort(const TTelnetEvent &event, Output &out)
{
    using Kind = TComPortAction::Kind;
    // A parse failure leaves its reason in m_error, which also stops later Feed calls.
    const auto request = ParseComPortRequest(event.payload, &m_error);
    if (!request)
        return false;
    const quint8 command = request->command;
    // v is the first value byte, or 0 when there is none.
    const quint8 v = request->value.isEmpty() ? 0 : quint8(request->value[0]);
    TComPortSettings &s = Settings;
    // Each action carries the data offset, so the caller can apply it where it occurred in the
    // data.
    auto act = [&](Kind kind, quint32 value) { out.actions.append({kind, value, event.dataOffset}); };
    auto answer = [&](quint8 value) { out.reply += ComPortMessage(command + comport::ServerOffset, value); };
    // A value in range is kept (and reported when it changes); 0 asks; anything else is answered with
    // the value kept, which tells the application it was not taken.
    auto setting = [&](quint8 &kept, quint8 first, quint8 last, Kind kind) {
        // E.g. SetDataSize 7 with 8 kept stores 7, adds a DataSize action and answers 7. A value
        // of 0 or 9 leaves 8 and answers 8.
        if (v >= first && v <= last && v != kept) {
            kept = v;
            act(kind, v);
        }
        answer(kept);
    };
    auto line = [&](bool &kept, bool on, Kind kind) {
        if (kept != on) {
            kept = on;
            act(kind, on);
        }
    };

    switch (command) {
    case comport::Signature:
        if (request->value.isEmpty())
            out.reply += ComPortMessage(comport::Signature + comport::ServerOffset, SignatureText);
        break;
    case comport::SetBaudRate: {
        const auto *b = reinterpret_cast<const quint8 *>(request->value.constData());
        // ParseComPortRequest has already checked that the value has exactly four bytes, so b[0]
        // to b[3] can be read.
        const quint32 baud = quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | b[3];
        // Baud 0 is a query. The answer always carries the baud rate then kept.
        if (baud != 0 && baud != s.baudRate) {
            s.baudRate = baud;
            act(Kind::BaudRate, baud);
        }
        out.reply += ComPortMessage(command + comport::ServerOffset, BigEndian32(s.baudRate));
        break;
    }
    case comport::SetDataSize:
        setting(s.dataSize, 5, 8, Kind::DataSize);
        break;
    case comport::SetParity:
        setting(s.parity, comport::ParityNone, comport::ParitySpace, Kind::Parity);
        break;
    case comport::SetStopSize:
        setting(s.stopSize, comport::StopOne, comport::StopOneAndHalf, Kind::StopSize);
        break;
    case comport::SetControl:
        switch (v) {
        case comport::FlowQuery:
            answer(s.outboundFlow);
            break;
        case comport::FlowNone:
        case comport::FlowXonXoff:
        case comport::FlowHardware:
        case comport::FlowDcd:
        case comport::FlowDsr:
            // Each listed flow mode is its own range, so any of them is taken.
            setting(s.outboundFlow, v, v, Kind::OutboundFlow);
            break;
        case comport::BreakQuery:
            answer(s.breakOn ? comport::BreakOn : comport::BreakOff);
            break;
        case comport::BreakOn:
        case comport::BreakOff:
            // Break, DTR and RTS echo the requested value and add an action only when the state
            // changes.
            line(s.breakOn, v == comport::BreakOn, Kind::Break);
            answer(v);
            break;
        case comport::DtrQuery:
            answer(s.dtr ? comport::DtrOn : comport::DtrOff);
            break;
        case comport::DtrOn:
        case comport::DtrOff:
            line(s.dtr, v == comport::DtrOn, Kind::Dtr);
            answer(v);
            break;
        case comport::RtsQuery:
            answer(s.rts ? comport::RtsOn : comport::RtsOff);
            break;
        case comport::RtsOn:
        case comport::RtsOff:
            line(s.rts, v == comport::RtsOn, Kind::Rts);
            answer(v);
            break;
        case comport::InboundFlowQuery:
            answer(s.inboundFlow);
            break;
        case comport::InboundFlowNone:
        case comport::InboundFlowXonXoff:
        case comport::InboundFlowHardware:
        case comport::InboundFlowDtr:
            setting(s.inboundFlow, v, v, Kind::InboundFlow);
            break;
        default:
            // Unknown control values are passed on with the command in the upper byte and the
            // value in the lower.
            act(Kind::Unknown, quint32(command) << 8 | v);
            break;
        }
        break;
    case comport::NotifyLineState:
        // No line errors travel through the tunnel: the line state is always clear.
        answer(0);
        break;
    case comport::NotifyModemState:
        // No reply is made here; the query is passed on as an action.
        act(Kind::ModemStateQuery, 0);
        break;
    case comport::FlowControlSuspend:
        s.suspended = true;
        act(Kind::Suspend, 0);
        break;
    case comport::FlowControlResume:
        s.suspended = false;
        act(Kind::Resume, 0);
        break;
    case comport::SetLineStateMask:
        // Any byte is stored as the mask and echoed back.
        s.lineStateMask = v;
        answer(v);
        break;
    case comport::SetModemStateMask:
        // ModemStateNotice applies this mask.
        s.modemStateMask = v;
        answer(v);
        break;
    case comport::PurgeData:
        // Only values from PurgeReceive to PurgeBoth are acted on and answered; any other value
        // becomes an Unknown action with no reply.
        if (v >= comport::PurgeReceive && v <= comport::PurgeBoth) {
            act(Kind::Purge, v);
            answer(v);
        } else {
            act(Kind::Unknown, quint32(command) << 8 | v);
        }
        break;
    default:
        // Unknown commands are not answered; the action carries only the command code.
        act(Kind::Unknown, command);
        break;
    }
    return true;
}

} // namespace quarvo::client
