/*
 * Turns the telegram format into bytes and back: Build and the text helpers make requests, and
 * Classify sorts received datagrams into ReplyKind. EndsWait and IsStored are both decided from
 * Classify's result, and ReplyText reads the text of a reply that was kept. ParseDiscoveryAnswer
 * flattens a discovery answer's elements into one comma-separated text, then checks and splits it
 * into a tunitdata. No function keeps state between calls.
 */
#include "client/devconfig/telegrams.h"

#include "shared/commavalues.h"

namespace quarvo::client::telegram {

namespace {

// Big-endian value of the first two bytes, e.g. 0x01 0x02 gives 258; callers check the datagram's
// size first.
quint16 lengthField(const QByteArray &datagram)
{
    return static_cast<quint16>(static_cast<quint8>(datagram[0]) << 8 | static_cast<quint8>(datagram[1]));
}

// A decimal number as the discovery text writes it; nothing for anything else.
std::optional<int> decimal(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    // Only ASCII digits are accepted, so a sign or blank that toInt would take is refused; toInt
    // then fails only on overflow.
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace

QByteArray Build(quint8 telegramClass, quint8 command, const QByteArray &data)
{
    // The length counts class, command and data but not its own two bytes: 3 data bytes give
    // length 5, sent as 0x00 0x05, 7 bytes in all.
    const int length = 2 + static_cast<int>(data.size());
    QByteArray out;
    out.reserve(2 + length);
    out.append(static_cast<char>((length >> 8) & 0xFF));
    out.append(static_cast<char>(length & 0xFF));
    out.append(static_cast<char>(telegramClass));
    out.append(static_cast<char>(command));
    out.append(data);
    return out;
}

QByteArray TextBytes(const QString &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (QChar c : text)
        out.append(static_cast<char>(c.unicode() & 0xFF));
    return out;
}

QByteArray SerialBytes(const QString &serial)
{
    return TextBytes(serial).append('\0');
}

ReplyKind Classify(const QByteArray &datagram)
{
    if (datagram.size() < HeaderSize)
        return ReplyKind::Unrecognized;
    const quint8 c = static_cast<quint8>(datagram[2]);
    const quint8 command = static_cast<quint8>(datagram[3]);
    // Read and read-all classes share the same command checks; a class not listed here, such as
    // keep-alive, is Other.
    switch (c) {
    case ClassReadAll:
    case ClassRead:
        if (command == CmdReadAll)
            return ReplyKind::Discovery;
        if (command == CmdGetSerialNumber || command == CmdGetIPAddress || command == CmdGetFirmwareVersion)
            return ReplyKind::Read;
        return ReplyKind::Unlisted;
    case ClassNotice:
        return command == CmdNotice ? ReplyKind::Notice : ReplyKind::Unlisted;
    case ClassControl:
        if (command == CmdReboot)
            return ReplyKind::Reboot;
        return command == CmdExecCommand ? ReplyKind::CommandOutput : ReplyKind::Unlisted;
    case ClassFileTransfer:
        if (command == CmdStartFileTransfer || command == CmdEndFileTransfer ||
            command == CmdContFileTransfer)
            return ReplyKind::FileTransfer;
        return ReplyKind::Unlisted;
    default:
        return ReplyKind::Other;
    }
}

bool EndsWait(const QByteArray &datagram)
{
    const ReplyKind kind = Classify(datagram);
    // Only a datagram shorter than the header or of an unlisted class leaves a wait running.
    return kind != ReplyKind::Unrecognized && kind != ReplyKind::Other;
}

bool IsStored(ReplyKind kind)
{
    return kind == ReplyKind::Read || kind == ReplyKind::CommandOutput;
}

QString ReplyText(const QByteArray &datagram)
{
    // The length field must match the real size exactly: a 7-byte datagram must say 5, and then
    // its last 3 bytes become the text.
    if (datagram.size() <= HeaderSize || datagram.size() != lengthField(datagram) + 2)
        return {};
    return QString::fromLatin1(datagram.mid(HeaderSize));
}

std::optional<tunitdata> ParseDiscoveryAnswer(const QByteArray &datagram, QStringList *memo)
{
    if (datagram.size() < HeaderSize)
        return std::nullopt;
    const quint16 length = lengthField(datagram);
    if (memo) {
        *memo << QStringLiteral("udpReturn_ReadAll Received: total length %1, length :%2 :%3-%4")
                     .arg(datagram.size())
                     .arg(length)
                     .arg(static_cast<quint8>(datagram[0]))
                     .arg(static_cast<quint8>(datagram[1]));
        // A length mismatch is only noted; parsing goes on with the bytes received.
        if (datagram.size() != length + 2)
            *memo << QStringLiteral("udpReturn_ReadAll: total length %1, length :%2")
                         .arg(datagram.size())
                         .arg(length);
    }

    // Elements: a 2-byte big-endian length and that many bytes. Type, unit name and serial number are
    // text; the fourth is the address block, written as decimal numbers; later ones add nothing but their
    // separator.
    QString text;
    qsizetype p = HeaderSize;
    // Each element adds its separator; an element whose stated size runs past the end stops the
    // loop, keeping what was read so far.
    for (int element = 1; p + 2 <= datagram.size(); ++element) {
        const int size = static_cast<quint8>(datagram[p]) << 8 | static_cast<quint8>(datagram[p + 1]);
        if (p + 2 + size > datagram.size())
            break;
        const QByteArray bytes = datagram.mid(p + 2, size);
        if (element <= 3) {
            text += QString::fromLatin1(bytes);
        } else if (element == 4) {
            for (char b : bytes)
                text += QString::number(static_cast<quint8>(b)) + u',';
        }
        text += u',';
        p += 2 + size;
    }

    const QStringList v = SplitCommaValues(text);
    // Any other count means the answer did not have the expected shape.
    if (v.size() != 21)
        return std::nullopt;
    // Address, mask and physical address are bytes written as numbers; anything else means the text values
    // were shifted (a comma or blank in a name), and the answer is dropped rather than misread.
    for (int i = 3; i < 17; ++i) {
        const std::optional<int> number = decimal(v[i]);
        if (!number || *number > 255)
            return std::nullopt;
    }
    tunitdata unit;
    unit.DeviceType = v[0];
    unit.Name = v[1];
    unit.Serialnumber = v[2];
    // Every value used here has already passed decimal(), so dereferencing cannot fail.
    const auto dotted = [&v](int from) {
        QStringList parts;
        for (int i = from; i < from + 4; ++i)
            parts << QString::number(*decimal(v[i]));
        return parts.join(u'.');
    };
    unit.IPAddress = dotted(3);
    unit.Subnetmask = dotted(7);
    QStringList mac;
    for (int i = 11; i < 17; ++i)
        mac << QStringLiteral("%1").arg(*decimal(v[i]), 2, 16, QLatin1Char('0')).toUpper();
    unit.MAC = mac.join(u':');
    return unit;
}

bool IsValidDeviceFileName(const QString &name)
{
    // "." and ".." consist only of allowed characters, so they are refused here by name.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                        u == u'.' || u == u'_' || u == u'-';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace quarvo::client::telegram
