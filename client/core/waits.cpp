#include "client/core/waits.h"

#include <QCoreApplication>
#include <QTimer>

#include <unistd.h>

namespace quarvo::client {

bool WaitUntil(const std::function<bool()> &done, int maxMs, std::initializer_list<WaitWake> wakes)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (const WaitWake &wake : wakes)
        wake.connectTo(&loop);
    // The condition may also change through events that do not emit `wake` (another wait's timer,
    // a flag set by a button): look again at a modest pace rather than spinning.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    limit.start(std::max(0, maxMs));
    poll.start(50);
    while (!done() && limit.isActive()) {
        // Once the program is ending (its event loops were told to quit) no loop runs any more and exec()
        // refuses at once: the wait ends rather than spinning on it.
        if (loop.exec() < 0)
            break;
    }
    return done();
}

void WaitMilliseconds(int ms)
{
    if (!QCoreApplication::instance()) {
        usleep(static_cast<useconds_t>(std::max(0, ms)) * 1000);
        return;
    }
    WaitUntil([] { return false; }, ms);
}

} // namespace quarvo::client
