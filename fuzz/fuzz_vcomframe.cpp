// The virtual serial ports' tunnel frames and the serial interface description. Checked for every input:
// frames we encode are found again whole by the scan the port uses on received bytes, with their signal
// byte and data; a scan of any bytes takes only complete frames within the data room it is given.
#include "client/vcom/vcomframe.h"
#include "fuzz/fuzzcheck.h"

#include <QList>

using namespace quarvo::client;
using quarvo::fuzz::Input;

namespace {

struct Frame
{
    quint8 signalByte;
    QByteArray data;
};

// The frames in the bytes a scan took.
QList<Frame> walk(const QByteArray &bytes, int consumed)
{
    QList<Frame> frames;
    int p = 0;
    while (p < consumed) {
        FUZZ_CHECK(p + VcomHeaderSize <= consumed,
                   QStringLiteral("a header cut at %1 of %2").arg(p).arg(consumed));
        const int length = VcomFrameLength(bytes.constData() + p);
        FUZZ_CHECK(length <= VcomMaxData && p + VcomHeaderSize + length <= consumed,
                   QStringLiteral("frame at %1 of length %2 passes %3").arg(p).arg(length).arg(consumed));
        frames.append({quint8(bytes[p + 2]), bytes.mid(p + VcomHeaderSize, length)});
        p += VcomHeaderSize + length;
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t mode = in.byte();

    if (mode & 1) {
        // Frames of ours, then possibly a cut-off rest of one more.
        QList<Frame> sent;
        QByteArray stream;
        const int count = in.byte() % 16;
        for (int i = 0; i < count && !in.empty(); ++i) {
            const quint8 signalByte = in.byte();
            const int wanted = (in.byte() << 8 | in.byte()) % (VcomMaxData + 1);
            const QByteArray bytes = in.piece(255).repeated(1 + wanted / 256).left(wanted);
            sent.append({signalByte, bytes});
            stream += EncodeVcomFrame(signalByte, bytes);
        }
        const int whole = int(stream.size());
        const QByteArray tail = in.rest();
        stream +=
            tail.left(tail.size() >= VcomHeaderSize ? VcomFrameLength(tail.constData()) % 64 : tail.size());
        const TVcomFrameScan scan = ScanVcomFrames(stream.constData(), stream.size(), qint64(1) << 40);
        FUZZ_CHECK(scan.consumed >= whole,
                   QStringLiteral("took %1 of %2 bytes of whole frames").arg(scan.consumed).arg(whole));
        const QList<Frame> got = walk(stream, whole);
        FUZZ_CHECK(got.size() == sent.size(),
                   QStringLiteral("%1 frames, %2 found").arg(sent.size()).arg(got.size()));
        for (qsizetype i = 0; i < got.size(); ++i)
            FUZZ_CHECK(got[i].signalByte == sent[i].signalByte && got[i].data == sent[i].data,
                       QStringLiteral("frame %1 differs").arg(i));
        const TVcomInputLines lines = DecodeVcomSignals(count);
        FUZZ_CHECK(lines.cts == bool(count & 1) && lines.dsr == bool(count & 2) &&
                       lines.dcd == bool(count & 4),
                   QString());
        return 0;
    }

    const qint64 room = (mode >> 1) == 127 ? (qint64(1) << 40) : qint64(mode >> 1) * 97;
    const QByteArray bytes = in.rest();
    const TVcomFrameScan scan = ScanVcomFrames(bytes.constData(), bytes.size(), room);
    FUZZ_CHECK(scan.consumed <= bytes.size() && scan.dataBytes <= room, QString::number(scan.consumed));
    qint64 dataBytes = 0;
    for (const Frame &f : walk(bytes, scan.consumed))
        dataBytes += f.data.size();
    FUZZ_CHECK(dataBytes == scan.dataBytes, QString::number(dataBytes));

    // The same bytes as an interface description.
    TDeviceDescription fields;
    const bool parsed = ParseDeviceDescription(QString::fromLatin1(bytes), fields);
    FUZZ_CHECK(parsed == !bytes.isEmpty(), QString());
    return 0;
}
