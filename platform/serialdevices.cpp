/*
 * Checks whether COMn has a serial port behind it by looking for /dev/ttyS(n-1) and reading the
 * UART type the kernel lists for that device.
 */
#include "platform/serialdevices.h"

#include <QFile>
#include <QFileInfo>

namespace quarvo::serialdevices {

bool comDevicePresent(int n)
{
    return comDevicePresent(n, QStringLiteral("/sys/class/tty"), QStringLiteral("/dev"));
}

bool comDevicePresent(int n, const QString &ttyClassFolder, const QString &deviceFolder)
{
    if (n < 1 || n > 255)
        return false;
    // COM1 maps to ttyS0, and COM255 maps to ttyS254.
    const QString name = QStringLiteral("ttyS") + QString::number(n - 1);
    if (!QFileInfo(deviceFolder + QLatin1Char('/') + name).exists())
        return false;
    QFile type(ttyClassFolder + QLatin1Char('/') + name + QStringLiteral("/type"));
    if (!type.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    // Text that is not a number, or a type of 0, counts as no hardware.
    const int uart = type.read(32).trimmed().toInt(&ok);
    return ok && uart > 0;
}

} // namespace quarvo::serialdevices
