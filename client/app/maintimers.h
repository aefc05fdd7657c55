#pragma once

#include <QObject>
#include <QTimer>

namespace quarvo::client {

// The main window's timers with their intervals, all created disabled. The logic classes start and stop
// them; the main window's controller connects their handlers.
class TMainTimers : public QObject
{
    Q_OBJECT
public:
    explicit TMainTimers(QObject *parent = nullptr);

    QTimer TimerStart;               // 500 ms, runs once: TimerStartTimer
    QTimer TimerStatus;              // 1000 ms: status monitor
    QTimer Timerout;                 // 3000 ms (the connect sequence changes it): sets TimedOut, stops itself
    QTimer Timerqvo;                 // 2000 ms: route polling
    QTimer TimerConnectStateMachine; // 1000 ms: connect state machine
    QTimer TimerGetSetQRVInfo;       // 2000 ms: portal info exchange
    QTimer TimerConnect2VPN_V2;      // 1000 ms: version-2 connect
    QTimer TimerDisConnect2VPN_V2;   // 100 ms: version-2 disconnect

    // Stops every timer (program end).
    void StopAll();
};

} // namespace quarvo::client
