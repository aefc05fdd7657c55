#pragma once

#include <QObject>
#include <functional>

namespace quarvo::client {

// A wait that keeps the event loop running: returns when `done` holds (checked at the start and whenever
// `wake` is emitted by the given sender) or when `maxMs` milliseconds have passed. Handlers of other
// events run meanwhile and may re-enter the caller. Returns `done()` at the end.
bool WaitUntil(const std::function<bool()> &done, int maxMs, const QObject *sender = nullptr,
               const char *wake = nullptr);

} // namespace quarvo::client
