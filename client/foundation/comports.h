#pragma once

// Which COM port numbers are taken: by a serial device of this machine or by a virtual port that this
// program registered.

#include <functional>

namespace quarvo::client {

// COMn is a serial device that can be opened, or a port registered by this program (virtual ports).
bool ComPortExists(int n);
bool ComPortRegistered(int n);
// Tests replace the existence check; an empty function restores the real one.
void SetComPortExistsHook(std::function<bool(int)> hook);

} // namespace quarvo::client
