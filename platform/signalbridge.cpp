/*
 * Routes the listed signals through one process-wide pipe. The constructor makes the pipe on first
 * use and installs a handler that writes each signal number as one byte. readPipe, driven by a
 * socket notifier on the read end, turns those bytes into received signals on the event thread.
 */
#include "platform/signalbridge.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace quarvo {

namespace {
int g_pipe[2] = {-1, -1};

extern "C" void onSignal(int number)
{
    // A failing write would change errno under the interrupted code, so the handler restores it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}
} // namespace

SignalBridge::SignalBridge(std::initializer_list<int> signalNumbers, QObject *parent)
    : QObject(parent), m_signals(signalNumbers)
{
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalBridge::readPipe);
    for (const int number : m_signals) {
        struct sigaction action
        {
        };
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    }
}

SignalBridge::~SignalBridge()
{
    for (const int number : m_signals)
        ::signal(number, SIG_DFL);
}

void SignalBridge::readPipe()
{
    unsigned char bytes[64];
    ssize_t n;
    // The pipe is non-blocking, so this drains every pending byte and stops once read finds
    // nothing.
    while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            emit received(bytes[i]);
}

} // namespace quarvo
