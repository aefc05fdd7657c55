#pragma once

// The serial devices of this machine: COMn is /dev/ttyS(n-1).
namespace quarvo::serialdevices {

// True when the device of COMn (1..255) exists and can be opened.
bool comDeviceOpens(int n);

} // namespace quarvo::serialdevices
