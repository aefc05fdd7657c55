#pragma once

#include <QtGlobal>

namespace quarvo {

// Linger on with a time-out of 0: closing the socket resets the connection at once instead of sending
// what is still queued. False when the option could not be set.
bool SetLingerAbort(qintptr socket);

} // namespace quarvo
