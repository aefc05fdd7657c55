// What comes back to the reachability check: the VPN server's reply to the probe packet, and an HTTP
// proxy's answer to CONNECT. Checked for every input: a reply counts only when its length byte says a
// reset reply and the reply is that long; a proxy status is the three-digit code of an "HTTP/" status line.
#include "client/connection/reachability.h"
#include "fuzz/fuzzcheck.h"

using namespace quarvo::client;
using quarvo::fuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    in.byte(); // kept for inputs of later checks
    const QByteArray bytes = in.rest();
    const QString hex = QString::fromLatin1(bytes.left(64).toHex());

    if (TReachability::IsProbeReply(bytes))
        FUZZ_CHECK(bytes.size() >= 2 + quint8(bytes[1]) && bytes.size() > 2, hex);

    const int status = TReachability::ProxyAnswerStatus(bytes);
    if (status >= 0) {
        const QByteArray line = bytes.left(bytes.indexOf("\r\n"));
        FUZZ_CHECK(line.startsWith("HTTP/"), hex);
        const QList<QByteArray> words = line.split(' ');
        FUZZ_CHECK(words.size() >= 2 && words[1].size() == 3 && words[1] == QByteArray::number(status) &&
                       status >= 100,
                   QStringLiteral("status %1 from %2").arg(status).arg(hex));
    }
    return 0;
}
