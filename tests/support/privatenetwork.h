#pragma once

#include <QString>

namespace quarvo::test {

// Moves this process into a network namespace of its own with only `lo` (up), so the fixed ports can be
// used without meeting anyone else's; every child started afterwards shares it. Call before any thread is
// started (from a static initialiser). Returns false with the reason when that is not possible.
bool enterPrivateNetwork(QString *why);

} // namespace quarvo::test
