/*
 * Builds and scans the tunnel frames of the TCP link, supplies the fixed bytes of each UDP
 * request, and parses an interface description. A frame is a two-byte big-endian length, one
 * signal byte, then the data. ScanVcomFrames walks whole frames from the front and stops at the
 * first one that is cut off, too long, or would exceed the room. The description parser is Cutter,
 * which consumes text up to markers, with readLine filling nine numbers per line and using
 * defaults where a field does not parse.
 */
#include "client/vcom/vcomframe.h"

namespace quarvo::client {

QByteArray EncodeVcomFrame(quint8 signalByte, const char *data, int length)
{
    QByteArray frame;
    frame.reserve(VcomHeaderSize + length);
    // The length is written high byte first. For example, 300 gives the bytes 0x01 and 0x2C.
    frame.append(char(quint8(length >> 8)));
    frame.append(char(quint8(length)));
    frame.append(char(signalByte));
    if (length > 0)
        frame.append(data, length);
    return frame;
}

TVcomFrameScan ScanVcomFrames(const char *bytes, qint64 size, qint64 room)
{
    TVcomFrameScan scan;
    while (scan.consumed + VcomHeaderSize <= size) {
        const int length = VcomFrameLength(bytes + scan.consumed);
        // For example, with a 5-byte frame followed by 2 bytes of a second header (size 10), the
        // first frame is taken (consumed 8, dataBytes 5) and the scan stops because 8 + 3 > 10.
        if (length > VcomMaxData || scan.consumed + VcomHeaderSize + length > size ||
            scan.dataBytes + length > room)
            break;
        scan.consumed += VcomHeaderSize + length;
        scan.dataBytes += length;
    }
    return scan;
}

QByteArray VcomRequestBytes(TVcomRequest request)
{
    switch (request) {
    case TVcomRequest::Status:
        return QByteArray("\x42", 1);
    case TVcomRequest::Release:
        return QByteArray("\x43\x00", 2);
    case TVcomRequest::Claim:
        return QByteArray("\x43\x01", 2);
    case TVcomRequest::D01:
        return QByteArray("\x44\x01", 2);
    case TVcomRequest::Holder:
        return QByteArray("\x44\xF0", 2);
    case TVcomRequest::Describe:
        return QByteArray("\x54\x01", 2);
    }
    // Reached only for a value outside the enum; the result is empty bytes.
    return {};
}

namespace {

// The description is taken apart by markers, as the devices write it: "removing through" a marker deletes
// the first p + (length of the marker) - 1 characters, p being the marker's position counting from 1, or
// 0 when it does not occur.
class Cutter
{
public:
    explicit Cutter(QString text) : m_text(std::move(text)) {}

    void removeThrough(const QString &marker)
    {
        // For example, "Name: x" with marker "Name: " gives p = 1 and removes 1 + 6 - 1 = 6
        // characters. A missing marker gives p = 0 and removes marker.size() - 1 characters, which
        // is none for a one-character marker.
        const qsizetype p = m_text.indexOf(marker) + 1;
        m_text.remove(0, p + marker.size() - 1);
    }
    QString before(const QString &marker) const
    {
        const qsizetype i = m_text.indexOf(marker);
        return i < 0 ? QString() : m_text.left(i);
    }
    QString take(const QString &marker)
    {
        const QString part = before(marker);
        removeThrough(marker);
        return part;
    }
    int number(const QString &marker, int defaultValue)
    {
        bool ok = false;
        // Text that does not parse as an integer after trimming, empty text included, gives the
        // default.
        const int value = take(marker).trimmed().toInt(&ok);
        return ok ? value : defaultValue;
    }
    // The name line's last field: the text before LF; the LF and the character after it go.
    QString takeLastName()
    {
        const QString part = before(QStringLiteral("\n"));
        // With no LF, p is 0 and one character is removed.
        const qsizetype p = m_text.indexOf(QLatin1Char('\n')) + 1;
        m_text.remove(0, p + 1);
        return part;
    }

private:
    QString m_text;
};

void readLine(Cutter &cut, std::array<int, 9> &line)
{
    const QString dash = QStringLiteral(" - "), comma = QStringLiteral(","), lf = QStringLiteral("\n");
    // The defaults match TDeviceDescription's initial values, so a field that fails to parse keeps
    // that default.
    line[0] = cut.number(dash, 7);
    line[1] = cut.number(dash, 0);
    line[2] = cut.number(comma, 0);
    line[3] = cut.number(comma, 1);
    for (int i = 4; i < 8; ++i)
        line[i] = cut.number(comma, 1);
    line[8] = cut.number(lf, 1);
}

} // namespace

bool ParseDeviceDescription(const QString &text, TDeviceDescription &fields)
{
    if (text.isEmpty())
        return false;
    Cutter cut(text);
    const QString comma = QStringLiteral(",");
    cut.removeThrough(QStringLiteral("Name: "));
    fields.NameField1 = cut.take(comma);
    fields.NameField2 = cut.take(comma);
    fields.NameField3 = cut.take(comma);
    fields.NameField4 = cut.takeLastName();
    cut.removeThrough(QStringLiteral("A: "));
    readLine(cut, fields.LineA);
    cut.removeThrough(QStringLiteral("B: "));
    readLine(cut, fields.LineB);
    return true;
}

} // namespace quarvo::client
