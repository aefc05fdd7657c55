#pragma once

// Discovery answers of routers on the local network, as a test's device stand-in sends them or as a test
// hands them to the telegram engine as if received.

#include "client/devconfig/telegrams.h"

#include <QByteArray>

namespace quarvo::test {

// The answer of a device of type `type` named `unit`, with a serial number and an IPv4 address given as
// 8 hexadecimal digits ("C0A80001" for 192.168.0.1); mask 255.255.255.0, physical address 02:00:00:00:00:01.
inline QByteArray discoveryAnswer(const QByteArray &type, const QByteArray &unit, const QByteArray &serial,
                                  const QByteArray &addressHex)
{
    const auto element = [](const QByteArray &bytes) {
        QByteArray out;
        out.append(static_cast<char>(bytes.size() >> 8)).append(static_cast<char>(bytes.size() & 0xFF));
        return out + bytes;
    };
    const QByteArray block = QByteArray::fromHex(addressHex) + QByteArray::fromHex("FFFFFF00 020000000001");
    return client::telegram::Build(client::telegram::ClassReadAll, client::telegram::CmdReadAll,
                                   element(type) + element(unit) + element(serial) + element(block) +
                                       element("a") + element("b"));
}

} // namespace quarvo::test
