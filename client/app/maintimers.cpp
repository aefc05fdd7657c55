/*
 * Creates the main window's eight timers from one table that gives each timer its interval and
 * object name; none of them is started here. Parenting each timer to this object lets StopAll find
 * every one as a direct child.
 */
#include "client/app/maintimers.h"

#include "client/core/ticks.h"

namespace quarvo::client {

TMainTimers::TMainTimers(QObject *parent) : QObject(parent)
{
    const struct
    {
        QTimer *timer;
        int interval;
        const char *name;
    } table[] = {
        {&TimerStart, 500, "TimerStart"},
        {&TimerStatus, 1000, "TimerStatus"},
        {&Timerout, 3000, "Timerout"},
        {&Timerqvo, 2000, "Timerqvo"},
        {&TimerConnectStateMachine, 1000, "TimerConnectStateMachine"},
        {&TimerGetSetQRVInfo, 2000, "TimerGetSetQRVInfo"},
        {&TimerConnect2VPN_V2, 1000, "TimerConnect2VPN_V2"},
        {&TimerDisConnect2VPN_V2, 100, "TimerDisConnect2VPN_V2"},
    };
    for (const auto &row : table) {
        // Without this parent the timer would not be found by findChildren in StopAll.
        row.timer->setParent(this);
        row.timer->setObjectName(QLatin1String(row.name));
        row.timer->setInterval(row.interval);
    }
    // The periodic ticks wake the program together, once a second.
    for (QTimer *tick : {&TimerStatus, &TimerConnectStateMachine, &Timerqvo})
        AlignToWholeSeconds(*tick);
}

void TMainTimers::StopAll()
{
    for (QTimer *timer : findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly))
        timer->stop();
}

} // namespace quarvo::client
