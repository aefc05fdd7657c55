// The device configuration telegrams on UDP: replies classified, their text taken, discovery answers read
// into a found device. Checked for every input: a telegram we build is classified by its class and
// command and gives its data back as text; quoted values come back as they were; a device read from an
// answer has a dotted address and mask and a physical address of six two-digit hexadecimal numbers.
#include "client/devconfig/telegrams.h"
#include "fuzz/fuzzcheck.h"
#include "shared/commavalues.h"

#include <QRegularExpression>

using namespace quarvo::client;
using namespace quarvo::client::telegram;
using quarvo::SplitCommaValues;
using quarvo::fuzz::Input;

namespace {

bool dotted(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"));
    if (!re.match(text).hasMatch())
        return false;
    for (const QString &part : text.split(QLatin1Char('.')))
        if (part.toInt() > 255)
            return false;
    return true;
}

QString hex(const QByteArray &b)
{
    return QString::fromLatin1(b.toHex());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t mode = in.byte();

    if (mode & 1) {
        // A telegram of ours, built and read back.
        const quint8 cls = in.byte();
        const quint8 command = in.byte();
        const QByteArray payload = in.rest().left(60000);
        const QByteArray t = Build(cls, command, payload);
        FUZZ_CHECK(t.size() == HeaderSize + payload.size(), hex(t.left(8)));
        const ReplyKind kind = Classify(t);
        FUZZ_CHECK(kind != ReplyKind::Unrecognized, hex(t.left(8)));
        const bool listed = cls == ClassReadAll || cls == ClassRead || cls == ClassNotice ||
                            cls == ClassControl || cls == ClassFileTransfer;
        FUZZ_CHECK(listed == (kind != ReplyKind::Other), hex(t.left(8)));
        FUZZ_CHECK(EndsWait(t) == listed, hex(t.left(8)));
        FUZZ_CHECK(ReplyText(t) == QString::fromLatin1(payload), hex(t.left(8)));
        // Values quoted and joined with commas split back into the same values.
        const QStringList values = QString::fromLatin1(payload).split(QChar(0));
        QStringList pieces;
        for (QString v : values)
            pieces << QLatin1Char('"') + v.replace(QLatin1Char('"'), QLatin1String("\"\"")) +
                          QLatin1Char('"');
        const QStringList back = SplitCommaValues(pieces.join(QLatin1Char(',')));
        FUZZ_CHECK(back == values,
                   pieces.join(QLatin1Char(',')) + QStringLiteral(" -> ") + back.join(QLatin1Char('|')));
        return 0;
    }

    const QByteArray datagram = in.rest();
    Classify(datagram);
    EndsWait(datagram);
    const QString text = ReplyText(datagram);
    SplitCommaValues(text);
    SplitCommaValues(QString::fromLatin1(datagram));
    QStringList memo;
    if (const auto unit = ParseDiscoveryAnswer(datagram, &memo)) {
        FUZZ_CHECK(dotted(unit->IPAddress), unit->IPAddress + QStringLiteral(" from ") + hex(datagram));
        FUZZ_CHECK(dotted(unit->Subnetmask), unit->Subnetmask + QStringLiteral(" from ") + hex(datagram));
        static const QRegularExpression mac(QStringLiteral("^[0-9A-F]{2}(:[0-9A-F]{2}){5}$"));
        FUZZ_CHECK(mac.match(unit->MAC).hasMatch(), unit->MAC + QStringLiteral(" from ") + hex(datagram));
    }
    IsValidDeviceFileName(QString::fromLatin1(datagram));
    return 0;
}
