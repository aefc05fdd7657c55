#pragma once

#include <QString>

// The serial devices of this machine: COMn is /dev/ttyS(n-1).
namespace quarvo::serialdevices {

// True when COMn (1..255) is a serial port with hardware behind it: its device node exists and the kernel
// describes /dev/ttyS(n-1) with a UART type other than 0 (the driver's placeholder lines are type 0).
// Nothing is opened: opening a real port would raise and then drop its modem lines.
bool comDevicePresent(int n);
// The same against another copy of the kernel's tty class folder and device folder (tests).
bool comDevicePresent(int n, const QString &ttyClassFolder, const QString &deviceFolder);

} // namespace quarvo::serialdevices
