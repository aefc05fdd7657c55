/*
 * Answers whether a COM port number is taken, from the serial devices, the registry's serial
 * device map or the virtual ports, unless a test hook answers instead.
 */
#include "client/core/comports.h"

#include "platform/registry.h"
#include "platform/serialdevices.h"
#include "platform/vcomlinks.h"

namespace quarvo::client {

namespace {

const QString SerialCommKey = QStringLiteral("\\HARDWARE\\DEVICEMAP\\SERIALCOMM");

std::function<bool(int)> &comPortHook()
{
    static std::function<bool(int)> hook;
    return hook;
}

} // namespace

bool ComPortExists(int n)
{
    // A hook gets the number exactly as passed, before the reduction below.
    if (comPortHook())
        return comPortHook()(n);
    // Numbers wrap into the register's range, so 257 is checked as COM1.
    n %= 256;
    return serialdevices::comDevicePresent(n) || ComPortRegistered(n) || VirtualPortExists(n);
}

bool ComPortRegistered(int n)
{
    RegistryKey key(Hive::LocalMachine);
    if (!key.openKeyReadOnly(SerialCommKey))
        return false;
    const QString wanted = QStringLiteral("COM") + QString::number(n % 256);
    // The value data, not the value names, is matched against "COMn".
    for (const QString &name : key.valueNames())
        if (key.readString(name) == wanted)
            return true;
    return false;
}

void SetComPortExistsHook(std::function<bool(int)> hook)
{
    comPortHook() = std::move(hook);
}

} // namespace quarvo::client
