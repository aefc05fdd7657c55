#pragma once

#include "platform/vcomlinks.h"
#include "platform/virtualport.h"

#include <QByteArray>
#include <termios.h>

class QSocketNotifier;

namespace quarvo {

// A virtual serial port made of a pseudo-terminal: the client holds the master side, applications open the
// slave through the link VirtualPortPath("COMn").
//
// What a pseudo-terminal can and cannot carry:
// - Data both ways. The slave starts raw (9600 baud, 8 data bits, no parity, 1 stop bit, no echo, no
//   line editing), so bytes pass unchanged until the application sets other modes.
// - Settings the application makes with termios reach the master through packet mode with EXTPROC and are
//   reported as events: baud rate, stop bits, flow control (CRTSCTS, IXON/IXOFF), special characters
//   (VEOF, VSTART, VSTOP) and time-outs (VMIN, VTIME). EXTPROC is set again whenever an application
//   clears it, or later changes would go unseen. Data bits and parity cannot be reported: the kernel
//   keeps a pseudo-terminal at 8 data bits without parity whatever the application asks.
// - Opening and closing the slave are seen through inotify on the slave device and its hang-up.
// - A pseudo-terminal has no modem-control lines: DTR and RTS are reported on when an application opens
//   the port and off when the last one closes it (a real port's HUPCL), and off while the application sets
//   the baud rate 0 (a real port's hang-up). CTS, DSR, DCD and the wiring are stored but an application
//   cannot read them. A break the application sends does not reach the master.
// - Data from the line while no application has the port open is dropped, as on a real line; it is not
//   kept for the next application.
class TPtyPort : public TVirtualPort
{
    Q_OBJECT
public:
    explicit TPtyPort(QObject *parent = nullptr);
    ~TPtyPort() override;

    bool CreatePort(const QString &name) override;
    bool DeletePort() override;
    void CleanUp() override;
    bool Created() const override { return m_master >= 0; }
    bool PortOpen() const override { return m_open; }

    int Write(const char *data, int count) override;
    qint64 WriteRoom() const override;
    int Read(char *buffer, int count) override;
    void SetReadPaused(bool paused) override;

    void SetCTS(bool on) override { m_cts = on; }
    void SetDSR(bool on) override { m_dsr = on; }
    void SetDCD(bool on) override { m_dcd = on; }
    void SetWiring(int dtr, int rts, int out1, int out2) override;

    bool CTS() const { return m_cts; }
    bool DSR() const { return m_dsr; }
    bool DCD() const { return m_dcd; }
    QList<int> Wiring() const { return m_wiring; }
    bool DTR() const { return m_dtr; }
    bool RTS() const { return m_rts; }
    // The slave device (/dev/pts/N) and the link applications open.
    QString DevicePath() const { return m_device; }
    QString LinkPath() const { return m_link.Path(); }
    QString LastError() const { return m_error; }
    QString FolderError() const override { return m_folderError; }

    // Bytes held for the application beyond what the pseudo-terminal takes at once.
    static constexpr qint64 OutputLimit = 1 << 20;

private:
    void masterReadable();
    bool drainMaster();
    void masterWritable();
    void inotifyReadable();
    void flushOutput();
    void termiosChanged();
    void setOpen(bool open);
    void setLines(bool on);
    qint64 pendingInput() const { return m_rx.size() - m_rxPos; }
    void updateReadNotifier();

    int m_master = -1;
    int m_inotify = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QSocketNotifier *m_inotifyNotifier = nullptr;
    QString m_device;
    QString m_error;
    QString m_folderError;
    TPortLink m_link;
    termios m_termios{};

    QByteArray m_rx; // bytes the application wrote, from m_rxPos on
    qsizetype m_rxPos = 0;
    QByteArray m_tx; // bytes for the application, from m_txPos on
    qsizetype m_txPos = 0;
    bool m_txRefused = false;

    bool m_open = false;
    bool m_paused = false;
    bool m_dtr = false, m_rts = false;
    bool m_cts = false, m_dsr = false, m_dcd = false;
    QList<int> m_wiring;
    TRxCharDelivery m_delivery;
};

} // namespace quarvo
