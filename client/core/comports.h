#pragma once

// Which COM port numbers are taken: by a serial device of this machine, a port registered in the registry
// or a virtual port held by a running program (this one included).

#include <functional>

namespace quarvo::client {

// COMn is a serial device with hardware behind it (found without opening it), a registered port, or a
// live virtual port.
bool ComPortExists(int n);
bool ComPortRegistered(int n);
// Tests replace the existence check; an empty function restores the real one.
void SetComPortExistsHook(std::function<bool(int)> hook);

} // namespace quarvo::client
