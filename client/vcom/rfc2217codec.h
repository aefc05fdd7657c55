#pragma once

// The byte stream between a serial application and a virtual port's remote-control endpoint: Telnet
// (option negotiation, commands, IAC doubling in the data) with the COM-PORT-OPTION subnegotiation that
// carries the serial settings and modem lines (RFC 2217). Functions and state machines on bytes only.

#include <QByteArray>
#include <QList>
#include <QString>
#include <array>
#include <optional>

namespace quarvo::client {

namespace telnet {
constexpr quint8 SE = 240;
constexpr quint8 NOP = 241;
constexpr quint8 SB = 250;
constexpr quint8 WILL = 251;
constexpr quint8 WONT = 252;
constexpr quint8 DO = 253;
constexpr quint8 DONT = 254;
constexpr quint8 IAC = 255;

constexpr quint8 OptBinary = 0;
constexpr quint8 OptEcho = 1;
constexpr quint8 OptSuppressGoAhead = 3;
constexpr quint8 OptComPort = 44;
} // namespace telnet

// COM-PORT-OPTION commands as the application sends them; the endpoint answers with the code + 100.
namespace comport {
constexpr quint8 Signature = 0;
constexpr quint8 SetBaudRate = 1;
constexpr quint8 SetDataSize = 2;
constexpr quint8 SetParity = 3;
constexpr quint8 SetStopSize = 4;
constexpr quint8 SetControl = 5;
constexpr quint8 NotifyLineState = 6;
constexpr quint8 NotifyModemState = 7;
constexpr quint8 FlowControlSuspend = 8;
constexpr quint8 FlowControlResume = 9;
constexpr quint8 SetLineStateMask = 10;
constexpr quint8 SetModemStateMask = 11;
constexpr quint8 PurgeData = 12;
constexpr quint8 ServerOffset = 100;

// SET-PARITY values (0 asks for the current one).
constexpr quint8 ParityNone = 1, ParityOdd = 2, ParityEven = 3, ParityMark = 4, ParitySpace = 5;
// SET-STOPSIZE values (0 asks).
constexpr quint8 StopOne = 1, StopTwo = 2, StopOneAndHalf = 3;

// SET-CONTROL values.
constexpr quint8 FlowQuery = 0, FlowNone = 1, FlowXonXoff = 2, FlowHardware = 3;
constexpr quint8 BreakQuery = 4, BreakOn = 5, BreakOff = 6;
constexpr quint8 DtrQuery = 7, DtrOn = 8, DtrOff = 9;
constexpr quint8 RtsQuery = 10, RtsOn = 11, RtsOff = 12;
constexpr quint8 InboundFlowQuery = 13, InboundFlowNone = 14, InboundFlowXonXoff = 15,
                 InboundFlowHardware = 16;
constexpr quint8 FlowDcd = 17, InboundFlowDtr = 18, FlowDsr = 19;

// NOTIFY-MODEMSTATE bits.
constexpr quint8 DeltaCts = 0x01, DeltaDsr = 0x02, TrailingEdgeRi = 0x04, DeltaDcd = 0x08;
constexpr quint8 Cts = 0x10, Dsr = 0x20, Ri = 0x40, Dcd = 0x80;

// PURGE-DATA values: the endpoint's buffer towards the application, towards the device, both.
constexpr quint8 PurgeReceive = 1, PurgeTransmit = 2, PurgeBoth = 3;
} // namespace comport

// One thing other than data in a Telnet stream, with the position in the decoded data where it came.
struct TTelnetEvent
{
    enum class Kind
    {
        Will,
        Wont,
        Do,
        Dont,
        Subnegotiation, // code: the option; payload: its bytes with IAC IAC undone
        Command         // code: a command byte (NOP, BRK, ...)
    };
    Kind kind = Kind::Command;
    quint8 code = 0;
    QByteArray payload;
    qsizetype dataOffset = 0;
    bool operator==(const TTelnetEvent &) const = default;
};

// Takes a Telnet stream apart in blocks cut anywhere (an IAC at the end of one block pairs with the next).
// Malformed: IAC followed by a byte that is no command, SE outside a subnegotiation, IAC inside a
// subnegotiation followed by anything but IAC or SE, an empty subnegotiation, or one longer than
// MaxSubnegotiation bytes. After a fault nothing more is decoded.
class TTelnetDecoder
{
public:
    static constexpr int MaxSubnegotiation = 256;

    // Appends the data bytes to `data` and the events to `events`; an event's dataOffset is data's size
    // when it came. False once the stream is malformed.
    bool Feed(const char *bytes, qsizetype size, QByteArray &data, QList<TTelnetEvent> &events);
    bool Failed() const { return !m_error.isEmpty(); }
    QString Error() const { return m_error; }

private:
    enum class State
    {
        Data,
        Iac,
        Option, // after WILL/WONT/DO/DONT
        SubOption,
        Sub,
        SubIac
    };
    bool fail(const QString &why);
    State m_state = State::Data;
    quint8 m_verb = 0;
    quint8 m_subOption = 0;
    QByteArray m_sub;
    QString m_error;
};

// Appends data with every IAC doubled.
void AppendTelnetData(QByteArray &out, const char *data, qsizetype size);
QByteArray TelnetNegotiation(quint8 verb, quint8 option);
// IAC SB option payload IAC SE, IAC in the payload doubled.
QByteArray TelnetSubnegotiation(quint8 option, const QByteArray &payload);
// A COM-PORT-OPTION message: the command code (the endpoint's replies add ServerOffset) and its value.
QByteArray ComPortMessage(quint8 code, const QByteArray &value);
QByteArray ComPortMessage(quint8 code, quint8 value);
QByteArray BigEndian32(quint32 value);

// A COM-PORT-OPTION subnegotiation from the application: its command and value. Empty with the reason when
// the value's size does not fit a known command (a malformed sequence); commands the endpoint does not know
// are returned for it to pass over.
struct TComPortRequest
{
    quint8 command = 0;
    QByteArray value;
};
std::optional<TComPortRequest> ParseComPortRequest(const QByteArray &payload, QString *error);

// The serial settings the endpoint keeps for its port, as COM-PORT-OPTION values.
struct TComPortSettings
{
    quint32 baudRate = 9600;
    quint8 dataSize = 8;
    quint8 parity = comport::ParityNone;
    quint8 stopSize = comport::StopOne;
    quint8 outboundFlow = comport::FlowNone;
    quint8 inboundFlow = comport::InboundFlowNone;
    bool breakOn = false;
    bool dtr = false;
    bool rts = false;
    quint8 lineStateMask = 0;
    quint8 modemStateMask = 255;
    bool suspended = false; // the application asked for no data until it resumes
};

// What one block from the application asks of the endpoint, in stream order with the data.
struct TComPortAction
{
    enum class Kind
    {
        BaudRate,
        DataSize,
        Parity,
        StopSize,
        OutboundFlow,
        InboundFlow,
        Break,
        Dtr,
        Rts,
        Purge,
        Suspend,
        Resume,
        ModemStateQuery, // the application asks for the modem lines: the endpoint answers with them
        Unknown          // a command the endpoint does not know (value: the command code)
    };
    Kind kind;
    quint32 value = 0;
    qsizetype dataOffset = 0;
    bool operator==(const TComPortAction &) const = default;
};

// The endpoint's side of one connection: decodes the application's stream, answers option negotiation
// and the COM-PORT-OPTION commands from the settings it keeps, and lists what the port must do. Options
// it takes: BINARY, SUPPRESS-GO-AHEAD, COM-PORT-OPTION (both ways); every other one is refused once.
class TComPortSession
{
public:
    struct Output
    {
        QByteArray data;  // serial bytes for the device
        QByteArray reply; // bytes for the application
        QList<TComPortAction> actions;
    };
    // False once the stream is malformed (Error() says how); nothing after the fault is decoded, but
    // what came before it is in `out`.
    bool Feed(const char *bytes, qsizetype size, Output &out);
    QString Error() const { return m_error.isEmpty() ? m_decoder.Error() : m_error; }

    // NOTIFY-MODEMSTATE for the lines now and before (deltas set where a line changed, the trailing
    // edge of RI when it went off), filtered by the application's mask; empty when the mask leaves nothing
    // of a change to report. `always` reports the state even without a change (an answer to a query).
    QByteArray ModemStateNotice(quint8 lines, quint8 before, bool always) const;
    static quint8 ModemLines(bool cts, bool dsr, bool ri, bool dcd);

    // The application has switched COM-PORT-OPTION on (either way).
    bool ComPortAgreed() const { return m_him[telnet::OptComPort] || m_us[telnet::OptComPort]; }

    TComPortSettings Settings;
    QByteArray SignatureText;

private:
    void negotiate(const TTelnetEvent &event, Output &out);
    bool comPort(const TTelnetEvent &event, Output &out);
    std::array<bool, 256> m_us{};  // options enabled on our side
    std::array<bool, 256> m_him{}; // options enabled on the application's side
    TTelnetDecoder m_decoder;
    QString m_error;
};

} // namespace quarvo::client
