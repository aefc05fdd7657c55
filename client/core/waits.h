#pragma once

#include <QObject>
#include <functional>

namespace quarvo::client {

// The client's one wait, which keeps the event loop running: returns when `done` holds (checked at the
// start, whenever `wake` is emitted by the given sender, and at a modest pace in between) or when `maxMs`
// milliseconds have passed, or at once when the thread's event loops have been told to quit (the program
// is ending). Handlers of other events run meanwhile and may re-enter the caller. Returns `done()` at the
// end.
bool WaitUntil(const std::function<bool()> &done, int maxMs, const QObject *sender = nullptr,
               const char *wake = nullptr);

// Keeps the event loop running for ms milliseconds without spinning; handlers may run meanwhile. Without
// an application object (no event loop) it sleeps.
void WaitMilliseconds(int ms);

} // namespace quarvo::client
