#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <initializer_list>

namespace quarvo {

// Brings POSIX signals into the event loop: the handler only writes the signal number into a pipe, and a
// socket notifier on the pipe's read end emits `received` on the event thread, where the real work runs.
// One bridge per process.
class SignalBridge : public QObject
{
    Q_OBJECT
public:
    explicit SignalBridge(std::initializer_list<int> signalNumbers, QObject *parent = nullptr);
    ~SignalBridge() override;

signals:
    void received(int signalNumber);

private:
    void readPipe();

    QList<int> m_signals;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace quarvo
