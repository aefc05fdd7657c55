#pragma once

// What travels between a virtual serial port and the router's serial servers: the tunnel frame on the
// TCP link, the claim requests on UDP and the description text of a serial interface. Functions on bytes
// and text only.

#include <QByteArray>
#include <QString>
#include <array>

namespace quarvo::client {

// Tunnel frame: Length (2 bytes, big-endian), Signals (1 byte), Length data bytes.
constexpr int VcomHeaderSize = 3;
// The most data bytes the client puts into one frame, and the size of its send buffer.
constexpr int VcomMaxData = 8192;
// One read of the TCP link: the most data bytes of a frame plus its header.
constexpr int VcomReceiveArea = VcomMaxData + VcomHeaderSize;

// The signal byte the client sends: bit 1 DTR, bit 0 RTS.
inline quint8 VcomSignalByte(bool dtr, bool rts)
{
    return quint8((dtr ? 2 : 0) + (rts ? 1 : 0));
}
// A frame with these data bytes (at most 65535) and signal byte; a signal frame when length is 0.
QByteArray EncodeVcomFrame(quint8 signalByte, const char *data, int length);
inline QByteArray EncodeVcomFrame(quint8 signalByte, const QByteArray &data)
{
    return EncodeVcomFrame(signalByte, data.constData(), int(data.size()));
}
// The Length field of a frame header (two bytes at least).
inline int VcomFrameLength(const char *header)
{
    return (quint8(header[0]) << 8) | quint8(header[1]);
}

// The complete frames at the front of received bytes: the bytes they take and the data bytes they carry.
// The scan stops before a frame that is cut off, one longer than VcomMaxData (read in parts instead) and
// one whose data would pass `room`, the bytes the port takes now.
struct TVcomFrameScan
{
    int consumed = 0;
    qint64 dataBytes = 0;
};
TVcomFrameScan ScanVcomFrames(const char *bytes, qint64 size, qint64 room);

// The input lines a received signal byte sets: bit 0 CTS, bit 1 DSR, bit 2 DCD.
struct TVcomInputLines
{
    bool cts = false;
    bool dsr = false;
    bool dcd = false;
};
inline TVcomInputLines DecodeVcomSignals(quint8 signalByte)
{
    return {bool(signalByte & 1), bool(signalByte & 2), bool(signalByte & 4)};
}

// The UDP requests of the serial server claim.
enum class TVcomRequest
{
    Status,  // B: is the interface taken
    Release, // C 00
    Claim,   // C 01
    D01,     // D 01: stored, not used
    Holder,  // D F0: address of the computer that holds the interface
    Describe // T 01: description of the interface
};
QByteArray VcomRequestBytes(TVcomRequest request);

// The fields of an interface description ("Name: ..." LF "A: ..." LF "B: ..." LF).
struct TDeviceDescription
{
    QString NameField1, NameField2, NameField3, NameField4;
    std::array<int, 9> LineA{7, 0, 0, 1, 1, 1, 1, 1, 1};
    std::array<int, 9> LineB{7, 0, 0, 1, 1, 1, 1, 1, 1};
};

// Parses a description into its fields, with the markers and defaults of the description format; false
// when the text is empty (the fields keep their values).
bool ParseDeviceDescription(const QString &text, TDeviceDescription &fields);

} // namespace quarvo::client
