#pragma once

class QTimer;

namespace quarvo::client {

// Makes a timer of whole seconds fire on the clock's whole seconds, so that all such timers of the program
// wake it together, once, instead of each at its own moment within the second (the first shot after a
// start comes after 0.5 to 1.5 s). Given an interval that is not whole seconds (a test's short tick), the
// timer keeps Qt's ordinary coarse timing.
void AlignToWholeSeconds(QTimer &timer);

} // namespace quarvo::client
