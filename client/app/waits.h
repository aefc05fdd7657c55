#pragma once

#include <functional>

namespace quarvo::client {

// Keeps the event loop running (a nested loop, no spinning) until done() holds or limitMs have passed;
// done() is checked every checkMs. Returns done(). Handlers may run meanwhile and must expect re-entry.
bool WaitUntil(const std::function<bool()> &done, int limitMs, int checkMs = 20);

} // namespace quarvo::client
