#pragma once

#include <QEventLoop>
#include <QObject>
#include <functional>
#include <initializer_list>

namespace quarvo::client {

// A signal that wakes a wait early: its sender and the signal as a member-function pointer, so a wrong
// signal or sender does not compile.
class WaitWake
{
public:
    template <typename Sender, typename Signal>
    WaitWake(const Sender *sender, Signal signal)
        : m_connect([sender, signal](QEventLoop *loop) {
              return sender ? QObject::connect(sender, signal, loop, &QEventLoop::quit)
                            : QMetaObject::Connection();
          })
    {
    }
    QMetaObject::Connection connectTo(QEventLoop *loop) const { return m_connect(loop); }

private:
    std::function<QMetaObject::Connection(QEventLoop *)> m_connect;
};

// The client's one wait, which keeps the event loop running: returns when `done` holds (checked at the
// start, whenever one of the `wakes` is emitted, and at a modest pace in between) or when `maxMs`
// milliseconds have passed, or at once when the thread's event loops have been told to quit (the program
// is ending). Handlers of other events run meanwhile and may re-enter the caller. Returns `done()` at the
// end.
bool WaitUntil(const std::function<bool()> &done, int maxMs, std::initializer_list<WaitWake> wakes = {});

// Keeps the event loop running for ms milliseconds without spinning; handlers may run meanwhile. Without
// an application object (no event loop) it sleeps.
void WaitMilliseconds(int ms);

} // namespace quarvo::client
