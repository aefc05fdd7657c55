#include "client/core/ticks.h"

#include <QProperty>
#include <QTimer>

namespace quarvo::client {

namespace {

void applyTimerType(QTimer &timer)
{
    const int ms = timer.interval();
    timer.setTimerType(ms >= 1000 && ms % 1000 == 0 ? Qt::VeryCoarseTimer : Qt::CoarseTimer);
}

// Follows the timer's interval for as long as the timer lives (it is the timer's child).
class IntervalFollower : public QObject
{
public:
    explicit IntervalFollower(QTimer &timer)
        : QObject(&timer),
          m_notifier(timer.bindableInterval().addNotifier([&timer] { applyTimerType(timer); }))
    {
    }

private:
    QPropertyNotifier m_notifier;
};

} // namespace

void AlignToWholeSeconds(QTimer &timer)
{
    applyTimerType(timer);
    new IntervalFollower(timer);
}

} // namespace quarvo::client
