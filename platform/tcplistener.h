#pragma once

#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>

namespace quarvo {

// A listening TCP socket on the event loop that survives running out of descriptors. Each accepted
// connection is handed out as a non-blocking descriptor (the receiver owns it). When accepting fails
// (EMFILE, ENFILE, ENOBUFS, ENOMEM or any other error but "nothing pending"), accepting pauses and resumes on
// a timer that backs off while the failures go on; a spare descriptor, held for this moment, lets the
// listener take the waiting peer off the queue and close it (after a busy line), so a full queue neither
// spins the loop nor leaves peers hanging.
class TcpListener : public QObject
{
    Q_OBJECT
public:
    static constexpr int FirstPauseMs = 20;
    static constexpr int LongestPauseMs = 1000;
    // Connections taken per wake-up at most, so other events are not starved by a flood.
    static constexpr int AcceptsPerWake = 64;

    explicit TcpListener(QObject *parent = nullptr);
    ~TcpListener() override;

    bool listen(const QHostAddress &address, quint16 port, int backlog);
    void close();
    bool isListening() const { return m_fd >= 0; }
    quint16 serverPort() const { return m_port; }
    QString errorString() const { return m_error; }

    // Sent (best effort) to a peer that is closed for want of descriptors.
    void setBusyLine(const QByteArray &line) { m_busyLine = line; }
    bool isPaused() const { return m_pauseTimer.isActive(); }
    // For a receiver that could not take an accepted connection for want of resources (`error`): accepting
    // pauses as after a failed accept, with the same back-off, which a served connection resets.
    void backOff(int error);

signals:
    void accepted(int descriptor);
    // Accepting failed with `error` (an errno value) and pauses for `pauseMs`; `closedPeer` tells whether a
    // waiting peer was taken off the queue and closed. Sent at each failure, so at most once per pause.
    void acceptPaused(int error, int pauseMs, bool closedPeer);
    // Accepting works again after a pause.
    void acceptResumed();

private:
    void onReadable();
    void pause(int error, bool mayClosePeer);
    void resume();
    bool closeOneWaitingPeer();

    int m_fd = -1;
    int m_spare = -1;
    quint16 m_port = 0;
    QString m_error;
    QByteArray m_busyLine;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_pauseTimer;
    int m_nextPauseMs = FirstPauseMs;
    bool m_pausedSinceSuccess = false;
};

} // namespace quarvo
