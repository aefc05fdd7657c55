#include "client/app/waits.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace quarvo::client {

// Waits for a condition by running short nested event loops, so events keep flowing.
bool WaitUntil(const std::function<bool()> &done, int limitMs, int checkMs)
{
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        // One last check after expiry counts a change made during the final wait.
        if (deadline.hasExpired())
            return done();
        QEventLoop loop;
        // Each wait is checkMs, cut to the time left and at least 1 ms.
        QTimer::singleShot(qMin<qint64>(checkMs, qMax<qint64>(1, deadline.remainingTime())), &loop,
                           &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace quarvo::client
