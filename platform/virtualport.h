#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <algorithm>
#include <climits>
#include <functional>

namespace quarvo {

// A local virtual serial port that applications open by name: the operations and events the client's
// serial bridge uses. Events arrive on the event thread, in this order when several come from one change:
// OnRxChar, OnDTR, OnRTS, OnRING, OnOpenClose, OnTimeouts, OnLineControl, OnHandflow, OnSpecialChars,
// OnBaudRate, OnEvent, OnBreak.
class TVirtualPort : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Creates the port "COMn"; false when the name is not such a name or cannot be taken.
    virtual bool CreatePort(const QString &name) = 0;
    // Removes the port; false when there was none.
    virtual bool DeletePort() = 0;
    // Tidies what ended programs left behind; callable at any time.
    virtual void CleanUp() = 0;
    virtual bool Created() const = 0;
    // Why the last CreatePort failed when the folder where applications find the port could not be made
    // or written (the reason names the folder); empty after success or any other failure.
    virtual QString FolderError() const = 0;
    // An application has the port open.
    virtual bool PortOpen() const = 0;

    // Data from the line to the application; returns the number of bytes accepted.
    virtual int Write(const char *data, int count) = 0;
    // How many bytes Write accepts right now (it may accept fewer when more is offered).
    virtual qint64 WriteRoom() const = 0;
    // Data the application wrote; returns the number of bytes taken (at most count).
    virtual int Read(char *buffer, int count) = 0;
    // Holds back OnRxChar while the bytes cannot be sent on.
    virtual void SetReadPaused(bool paused) = 0;

    // Input lines as the far end sets them.
    virtual void SetCTS(bool on) = 0;
    virtual void SetDSR(bool on) = 0;
    virtual void SetDCD(bool on) = 0;
    // Modem-line wiring: values passed through as given.
    virtual void SetWiring(int dtr, int rts, int out1, int out2) = 0;

Q_SIGNALS:
    void OnRxChar(int count);
    void OnDTR(bool on);
    void OnRTS(bool on);
    void OnRING(bool on);
    void OnOpenClose(bool opened);
    void OnTimeouts(int readInterval, int readTotalMultiplier, int readTotalConstant,
                    int writeTotalMultiplier, int writeTotalConstant);
    // StopBits 0, 1, 2 = 1, 1.5, 2; Parity 0 to 4 = none, odd, even, mark, space; WordLength 5 to 8.
    void OnLineControl(int stopBits, int parity, int wordLength);
    void OnHandflow(int controlHandShake, int flowReplace, int xonLimit, int xoffLimit);
    void OnSpecialChars(int eofChar, int errorChar, int breakChar, int eventChar, int xonChar, int xoffChar);
    void OnBaudRate(int baudRate);
    void OnEvent(int eventMask);
    void OnBreak(bool on);
    // Write accepts data again after it had refused some.
    void WriteDrained();
};

// Hands the bytes a port holds to the bridge as OnRxChar events: a few offers in a row while the bridge
// takes some, the rest on a later event-loop turn (so one busy port does not starve the loop); never
// re-entered from inside an offer.
class TRxCharDelivery
{
public:
    static constexpr int Rounds = 8;

    TRxCharDelivery(TVirtualPort *port, std::function<qint64()> pending, std::function<bool()> paused)
        : m_port(port), m_pending(std::move(pending)), m_paused(std::move(paused))
    {
    }

    void Deliver()
    {
        if (m_delivering || m_paused())
            return;
        m_delivering = true;
        for (int round = 0; round < Rounds && m_pending() > 0 && !m_paused(); ++round) {
            const qint64 before = m_pending();
            emit m_port->OnRxChar(int(std::min<qint64>(before, INT_MAX)));
            if (m_pending() >= before)
                break; // nothing taken: the bridge asks again when it can
        }
        m_delivering = false;
        if (m_pending() > 0 && !m_paused())
            Queue();
    }

    // Delivers on the next event-loop turn (once, however often asked meanwhile).
    void Queue()
    {
        if (m_queued)
            return;
        m_queued = true;
        QMetaObject::invokeMethod(
            m_port,
            [this] {
                m_queued = false;
                Deliver();
            },
            Qt::QueuedConnection);
    }

private:
    TVirtualPort *m_port;
    std::function<qint64()> m_pending;
    std::function<bool()> m_paused;
    bool m_delivering = false;
    bool m_queued = false;
};

} // namespace quarvo
