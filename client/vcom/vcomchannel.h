#pragma once

#include "client/vcom/vcomframe.h"
#include "platform/virtualport.h"

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>

class QTcpSocket;

namespace quarvo::client {

struct tGlobal;

// One virtual serial port and its TCP link to a serial server of the router: the framing of the bytes
// and line states between them, the events of the port and of the socket, and the channel's state.
// Channel 1 is VCOM1, channel 2 VCOM2; they differ only where noted. Everything runs on the event thread.
class TVcomChannel : public QObject
{
    Q_OBJECT
public:
    TVcomChannel(int number, const tGlobal &settings, std::unique_ptr<TVirtualPort> port,
                 QObject *parent = nullptr);
    ~TVcomChannel() override;

    // Whether debug lines are wanted; they are only built while it holds. Without it, none are.
    void setDebugEnabled(std::function<bool()> question) { m_debugEnabled = std::move(question); }
    int Number() const { return m_number; }
    TVirtualPort &Port() { return *m_port; }
    const TVirtualPort &Port() const { return *m_port; }
    QTcpSocket &Tcp() { return *m_tcp; }

    // Framing
    std::array<char, VcomMaxData> SendBuffer{};
    int Pending = 0;
    bool Dtr = false;
    bool Rts = false;
    bool Sending = false;
    bool Receiving = false;
    qint64 RxTotal = 0;
    qint64 TxTotal = 0;
    // Port and link
    bool Inactive = true;
    QString TcpPort;
    QString ComName;
    bool InUse = false;
    QString ForeignIP;
    // The last description reply and its fields.
    QString Description;
    TDeviceDescription Fields;
    // Indicator colour: -1 the plain colour, else 0xRRGGBB.
    int Colour = -1;
    // What the debug tab's check boxes show.
    bool ShownTcpConnect = false;
    TVcomInputLines InputLines;

    static constexpr int Green = 0x008000;
    static constexpr int Red = 0xFF0000;

    // The send delay in milliseconds (set by the claim before each connection).
    void SetSendDelay(int ms);
    int SendDelay() const { return m_sendTimer.interval(); }
    bool SendTimerActive() const { return m_sendTimer.isActive(); }

    // Characters available at the port: collects them into SendBuffer.
    void RxChar(int count);
    // Sends SendBuffer as one data frame; false when nothing was sent.
    bool SendDataToTCP();
    // Takes frames apart from the TCP link.
    void TCPDataAvailable();
    void ApplySignals(quint8 signalByte);
    void SendSignalsToTCP();
    void DtrChanged(bool on);
    void RtsChanged(bool on);
    // The connected test; also what the "TCP Connect" check box shows.
    bool TcpConnected();
    // Connects to the serial server at address:TcpPort; false when the connect cannot even start.
    bool OpenTcpLink(const QString &address);
    void CloseTcpLink();
    // The link is connected or on its way there.
    bool TcpBusy() const;

    // The send timer's expiry (VP_SndTimer1Timer / VP_SndTimer2Timer).
    void SendTimerExpired();

    // How much the socket may hold unsent before the port is no longer read, and when it is read again.
    static constexpr qint64 SocketHighWater = 4 << 20;
    static constexpr qint64 SocketLowWater = 1 << 20;

Q_SIGNALS:
    // Counters, line states or the link's state changed.
    void changed();
    // A debug line (only while debug lines are wanted) and a message for the user.
    void debugLine(const QString &text);
    void errorMessage(const QString &text);
    // The link reached the closed state (the owner releases the serial server then).
    void linkClosed();

private:
    bool debugOn() const { return m_debugEnabled && m_debugEnabled(); }
    void debug(const QString &text);
    void showError(const QString &text);
    QString tcpName() const { return QStringLiteral("TCP") + QString::number(m_number); }
    bool receiveOnce();
    void deliverFrames(int received);
    void scheduleReceive();
    void tcpStateChanged(QAbstractSocket::SocketState state);
    void tcpError(QAbstractSocket::SocketError error);
    void tcpDisconnected();
    void tcpBytesWritten();
    void portOpenClose(bool opened);
    void portWriteDrained();
    void checkSocketBacklog();

    int m_number;
    const tGlobal &m_settings;
    std::unique_ptr<TVirtualPort> m_port;
    QTcpSocket *m_tcp;
    QTimer m_sendTimer;
    std::function<bool()> m_debugEnabled;
    QString m_peer;
    int m_lastError = 0;
    bool m_connectedOnce = false;
    std::array<char, VcomReceiveArea> m_scratch{};
    int m_longFrameLeft = 0;       // data bytes of a frame longer than the receive area still to come
    bool m_waitingForRoom = false; // frames wait until the port takes more
    bool m_receiveQueued = false;
    bool m_inReceive = false;
    bool m_readPaused = false;
    bool m_rxCharQueued = false;
};

// The socket error as the numbers the serial servers' users know (0 for a close by the peer).
int VcomSocketErrorCode(QAbstractSocket::SocketError error);

} // namespace quarvo::client
