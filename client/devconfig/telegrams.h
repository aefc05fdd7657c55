#pragma once

// The configuration telegrams with which routers on the local network are found and commanded: building
// requests, classifying replies, the reply text and the parsing of discovery answers. Functions on bytes;
// the socket and the waits are in TFrm_Communication.
//
// A telegram is a 2-byte big-endian length (the bytes that follow it), a class byte, a command byte and
// the command's data. Text is one byte per character (the low byte of each character); a serial number
// is followed by one byte 0.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace quarvo::client {

// One router found on the local network.
struct tunitdata
{
    QString Serialnumber;
    QString Name; // unit name
    QString DeviceType;
    QString IPAddress;  // dotted decimal
    QString Subnetmask; // dotted decimal
    QString MAC;        // six two-digit upper-case hexadecimal numbers separated by ":"

    bool operator==(const tunitdata &) const = default;
};

namespace telegram {

// Request classes and commands.
constexpr quint8 ClassKeepAlive = 0x00, CmdKeepAlive = 0x00;
constexpr quint8 ClassReadAll = 0x01, CmdReadAll = 0xF0;
constexpr quint8 ClassRead = 0x02, CmdGetSerialNumber = 0x03, CmdGetIPAddress = 0x04,
                 CmdGetFirmwareVersion = 0x05;
constexpr quint8 ClassControl = 0x21, CmdReboot = 0x01, CmdExecCommand = 0x02;
constexpr quint8 ClassFileTransfer = 0x31, CmdStartFileTransfer = 0x01, CmdEndFileTransfer = 0x02,
                 CmdContFileTransfer = 0x03;
// Replies of this class and command are noted only.
constexpr quint8 ClassNotice = 0x10, CmdNotice = 0x04;

constexpr int HeaderSize = 4;
constexpr int MaxBlockSize = 1000; // bytes of a file per CMD_ContFileTransfer

// The telegram: length, class, command, data.
QByteArray Build(quint8 telegramClass, quint8 command, const QByteArray &data = {});
// Text as telegram bytes: the low byte of each character.
QByteArray TextBytes(const QString &text);
// A serial number followed by one byte 0.
QByteArray SerialBytes(const QString &serial);

// What a received telegram is, from its class and command.
enum class ReplyKind
{
    Unrecognized,  // shorter than the header
    Other,         // a class the client does not answer to (e.g. a keep-alive): ignored
    Discovery,     // class 01 or 02, command F0
    Read,          // class 01 or 02, command 03, 04 or 05: stored
    Notice,        // class 10 command 04: noted only
    Reboot,        // class 21 command 01
    CommandOutput, // class 21 command 02: stored
    FileTransfer,  // class 31 command 01, 02 or 03
    Unlisted,      // a listed class with an unlisted command: ends a wait, nothing else
};
ReplyKind Classify(const QByteArray &datagram);
// True for the classes that end a wait (01, 02, 10, 21, 31), whatever the command.
bool EndsWait(const QByteArray &datagram);
// True when the datagram is kept as the last reply (reads and command output).
bool IsStored(ReplyKind kind);

// The text of a stored reply: the bytes after the header, one character each, when the datagram is
// longer than the header and exactly as long as its length field says; else empty.
QString ReplyText(const QByteArray &datagram);

// A discovery answer (class 01 or 02, command F0) as a found device, or nothing when its values are not
// exactly 21 or a part of the address, mask or physical address is not a number from 0 to 255. Diagnostic
// lines are appended to `memo`.
std::optional<tunitdata> ParseDiscoveryAnswer(const QByteArray &datagram, QStringList *memo = nullptr);

// File names sent to a device: letters, digits, ".", "_" and "-" only (not empty, not "." or "..").
bool IsValidDeviceFileName(const QString &name);

} // namespace telegram
} // namespace quarvo::client
