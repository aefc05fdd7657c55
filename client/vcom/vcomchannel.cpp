/*
 * Bridges one virtual serial port and one TCP link to the device's serial server using frames.
 * Each frame has a header of VcomHeaderSize bytes that holds the data length and, at offset 2, a
 * line-state byte. From port to TCP: RxChar collects the port's bytes in SendBuffer, up to
 * VcomMaxData bytes, and SendDataToTCP sends them as one frame with the current DTR and RTS state,
 * either at once or after the send-delay timer. From TCP to port: TCPDataAvailable calls
 * receiveOnce repeatedly, applies each frame's CTS, DSR and DCD to the port and writes its data; a
 * frame longer than VcomMaxData is passed on in parts. Back-pressure works both ways: a socket
 * backlog pauses reading from the port, and a full port stops reading from the socket until
 * WriteDrained.
 */
#include "client/vcom/vcomchannel.h"

#include "client/core/settings.h"
#include "platform/socketoptions.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <algorithm>

namespace quarvo::client {

namespace {

// Qt's socket states in the words of the serial bridge's debug lines; empty for states it does not name.
QString stateName(QAbstractSocket::SocketState state)
{
    // HostLookupState is logged as "Opened". ClosingState gives empty text, so tcpStateChanged
    // writes no line for it.
    switch (state) {
    case QAbstractSocket::UnconnectedState:
        return QStringLiteral("Closed");
    case QAbstractSocket::HostLookupState:
        return QStringLiteral("Opened");
    case QAbstractSocket::ConnectingState:
        return QStringLiteral("Connecting");
    case QAbstractSocket::ConnectedState:
        return QStringLiteral("Connected");
    case QAbstractSocket::BoundState:
        return QStringLiteral("Bound");
    case QAbstractSocket::ListeningState:
        return QStringLiteral("Listening");
    case QAbstractSocket::ClosingState:
        break;
    }
    return {};
}

QString stopBitsText(int stopBits)
{
    // Index 0, 1 or 2 gives "1", "1.5" or "2"; any other value is printed as its number, so 1
    // shows "1.5" and 7 shows "7".
    static const char *const texts[] = {"1", "1.5", "2"};
    return stopBits >= 0 && stopBits <= 2 ? QString::fromLatin1(texts[stopBits]) : QString::number(stopBits);
}

QString parityText(int parity)
{
    // Values 0 to 4 are named in the order None, Odd, Even, Mark, Space; anything else is printed
    // as a number.
    static const char *const texts[] = {"None", "Odd", "Even", "Mark", "Space"};
    return parity >= 0 && parity <= 4 ? QString::fromLatin1(texts[parity]) : QString::number(parity);
}

} // namespace

int VcomSocketErrorCode(QAbstractSocket::SocketError error)
{
    // These codes appear in the debug lines, and tcpDisconnected uses 10053 to decide whether to
    // show a message. A remote close gives 0 and an unlisted error gives -1, which the
    // "SessionClosed" line prints as 65535 after the quint16 cast.
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
        return 0;
    case QAbstractSocket::ConnectionRefusedError:
        return 10061;
    case QAbstractSocket::NetworkError: // the path to the device broke: the connection was aborted
        return 10053;
    case QAbstractSocket::SocketTimeoutError:
        return 10060;
    case QAbstractSocket::HostNotFoundError:
        return 11001;
    case QAbstractSocket::SocketAccessError:
        return 10013;
    case QAbstractSocket::SocketResourceError:
        return 10055;
    case QAbstractSocket::AddressInUseError:
        return 10048;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return 10049;
    default:
        return -1;
    }
}

TVcomChannel::TVcomChannel(int number, const tGlobal &settings, std::unique_ptr<TVirtualPort> port,
                           QObject *parent)
    : QObject(parent), m_number(number), m_settings(settings), m_port(std::move(port)),
      m_tcp(new QTcpSocket(this))
{
    // The timer's interval stays at 0 until SetSendDelay sets it; single-shot means each RxChar
    // restart schedules exactly one flush.
    m_sendTimer.setSingleShot(true);
    m_sendTimer.setTimerType(Qt::PreciseTimer);
    m_sendTimer.setInterval(0);
    connect(&m_sendTimer, &QTimer::timeout, this, &TVcomChannel::SendTimerExpired);

    // Unread frames stay in the kernel, so a device that sends faster than the application reads is
    // slowed by TCP rather than filling memory.
    m_tcp->setReadBufferSize(256 * 1024);
    // The router's serial server is reached through the tunnel, never through the browser's proxy.
    m_tcp->setProxy(QNetworkProxy::NoProxy);
    connect(m_tcp, &QTcpSocket::readyRead, this, &TVcomChannel::TCPDataAvailable);
    connect(m_tcp, &QTcpSocket::stateChanged, this, &TVcomChannel::tcpStateChanged);
    connect(m_tcp, &QTcpSocket::errorOccurred, this, &TVcomChannel::tcpError);
    connect(m_tcp, &QTcpSocket::disconnected, this, &TVcomChannel::tcpDisconnected);
    connect(m_tcp, &QTcpSocket::bytesWritten, this, &TVcomChannel::tcpBytesWritten);

    // Only the data, DTR, RTS, open/close and drain signals change state here; the remaining
    // connections below only write debug lines.
    TVirtualPort *p = m_port.get();
    connect(p, &TVirtualPort::OnRxChar, this, &TVcomChannel::RxChar);
    connect(p, &TVirtualPort::OnDTR, this, &TVcomChannel::DtrChanged);
    connect(p, &TVirtualPort::OnRTS, this, &TVcomChannel::RtsChanged);
    connect(p, &TVirtualPort::OnRING, this,
            [this](bool on) { debug(QStringLiteral("VCOM: RING indicates-") + QString::number(int(on))); });
    connect(p, &TVirtualPort::OnOpenClose, this, &TVcomChannel::portOpenClose);
    connect(p, &TVirtualPort::OnTimeouts, this,
            [this](int, int, int, int, int) { debug(QStringLiteral("VCOM: Timeoutes changed")); });
    connect(p, &TVirtualPort::OnLineControl, this, [this](int stopBits, int parity, int wordLength) {
        if (debugOn())
            debug(QStringLiteral("Data:") + QString::number(wordLength) + QStringLiteral(" Stopbit:") +
                  stopBitsText(stopBits) + QStringLiteral(" Parity:") + parityText(parity));
    });
    connect(p, &TVirtualPort::OnHandflow, this, [this](int handShake, int replace, int xon, int xoff) {
        if (!debugOn())
            return;
        QString line = QStringLiteral("VCOM: Flowcontrol changed : ") + QString::number(handShake);
        if (m_number == 1)
            line += QStringLiteral(" : ") + QString::number(replace) + QStringLiteral(" Xon:") +
                    QString::number(xon) + QStringLiteral(" Xoff:") + QString::number(xoff);
        debug(line);
    });
    connect(p, &TVirtualPort::OnSpecialChars, this,
            [this](int eof, int error, int brk, int event, int on, int off) {
                if (debugOn())
                    debug(
                        QStringLiteral("VCOM: Special character receivedEofChar:%1-ErrorChar:%2-BreakChar:%3-"
                                       "EventChar:%4-XOnChar:%5-XOffChar:%6")
                            .arg(eof)
                            .arg(error)
                            .arg(brk)
                            .arg(event)
                            .arg(on)
                            .arg(off));
            });
    connect(p, &TVirtualPort::OnBaudRate, this, [this](int baud) {
        debug(QStringLiteral("VCOM: Baudrate changed to :") + QString::number(baud));
    });
    connect(p, &TVirtualPort::OnBreak, this,
            [this](bool on) { debug(QStringLiteral("VCOM: Break received") + QString::number(int(on))); });
    connect(p, &TVirtualPort::WriteDrained, this, &TVcomChannel::portWriteDrained);
}

TVcomChannel::~TVcomChannel()
{
    // The socket's last state change must not reach the owner, which may be going away as well.
    m_tcp->disconnect(this);
    m_port->disconnect(this);
}

void TVcomChannel::debug(const QString &text)
{
    if (debugOn())
        Q_EMIT debugLine(text);
}

void TVcomChannel::showError(const QString &text)
{
    Q_EMIT errorMessage(text);
}

// A negative delay is treated as 0, which means the buffer is sent on the next event-loop turn.
void TVcomChannel::SetSendDelay(int ms)
{
    m_sendTimer.setInterval(std::max(ms, 0));
}

// Stopping the timer first means a steady stream keeps pushing the flush back, so the bytes are
// batched until a pause at least as long as the send delay.
void TVcomChannel::RxChar(int count)
{
    m_sendTimer.stop();
    if (Sending || Receiving) {
        // Only possible from inside one of the two: take the characters on the next event-loop turn.
        if (!m_rxCharQueued) {
            m_rxCharQueued = true;
            QMetaObject::invokeMethod(
                this,
                [this, count] {
                    m_rxCharQueued = false;
                    RxChar(count);
                },
                Qt::QueuedConnection);
        }
        return;
    }
    Receiving = true;
    // If the new bytes would not fit after what is already pending, the pending bytes are sent
    // first. Receiving is cleared around that send so the state seen during it matches an ordinary
    // send.
    if (Pending + qint64(count) > VcomMaxData && Pending > 0) {
        Receiving = false;
        SendDataToTCP();
        Receiving = true;
    }
    int amount = count;
    if (count > VcomMaxData && Pending == 0)
        amount = VcomMaxData;
    // The read is limited to the space left in SendBuffer. A negative result from Read counts as
    // 0, so Pending never goes down here.
    amount = std::clamp(amount, 0, VcomMaxData - Pending);
    Pending += std::max(m_port->Read(SendBuffer.data() + Pending, amount), 0);
    if (debugOn())
        debug(QStringLiteral("VCOM: Data received Length:") + QString::number(count) + QStringLiteral(" - ") +
              QString::number(Pending) + QStringLiteral(" - ") + QString::number(amount));
    // Channel 1 always waits for the timer. Channel 2 sends at once only when NameField2 contains
    // "PV-QOL-ARK", and otherwise waits for the timer as well.
    if (m_number == 1) {
        m_sendTimer.start();
        Receiving = false;
    } else {
        Receiving = false;
        if (Fields.NameField2.contains(QLatin1String("PV-QOL-ARK")))
            SendDataToTCP();
        else
            m_sendTimer.start();
    }
}

// Returns true only when a frame was written. When the link is not connected the pending bytes are
// discarded all the same, and they are still added to TxTotal.
bool TVcomChannel::SendDataToTCP()
{
    if (Pending == 0)
        return false;
    Sending = true;
    const int length = Pending;
    bool sent = false;
    if (TcpConnected()) {
        const QByteArray frame = EncodeVcomFrame(VcomSignalByte(Dtr, Rts), SendBuffer.data(), length);
        m_tcp->write(frame);
        checkSocketBacklog();
        if (debugOn())
            debug(QStringLiteral("VCOM>TCP: Data send Length:") + QString::number(length));
        sent = true;
    } else if (debugOn()) {
        debug(QStringLiteral("NOT READY") + QString::number(length));
    }
    Pending = 0;
    Sending = false;
    TxTotal += length;
    emit changed();
    return sent;
}

void TVcomChannel::SendTimerExpired()
{
    m_sendTimer.stop();
    SendDataToTCP();
}

// Once the socket holds more than SocketHighWater unsent bytes, reading from the port is paused;
// tcpBytesWritten resumes it only below SocketLowWater, so the port is not switched on and off
// with every write.
void TVcomChannel::checkSocketBacklog()
{
    if (!m_readPaused && m_tcp->bytesToWrite() > SocketHighWater) {
        m_readPaused = true;
        m_port->SetReadPaused(true);
    }
}

void TVcomChannel::tcpBytesWritten()
{
    if (m_readPaused && m_tcp->bytesToWrite() < SocketLowWater) {
        m_readPaused = false;
        m_port->SetReadPaused(false);
    }
}

void TVcomChannel::TCPDataAvailable()
{
    // A nested call while a pass is running only sets a flag; the running pass then schedules
    // another pass when it finishes.
    if (m_inReceive) {
        m_receiveQueued = true; // a message box inside the running pass: look again after it
        return;
    }
    m_inReceive = true;
    // At most 16 rounds per pass, so a busy link cannot hold the event loop. If all 16 rounds are
    // used, another pass is queued to pick up the rest.
    constexpr int Rounds = 16;
    int rounds = 0;
    while (rounds < Rounds && receiveOnce())
        ++rounds;
    m_inReceive = false;
    if (rounds == Rounds || m_receiveQueued) {
        m_receiveQueued = false;
        scheduleReceive();
    }
}

void TVcomChannel::scheduleReceive()
{
    QMetaObject::invokeMethod(this, &TVcomChannel::TCPDataAvailable, Qt::QueuedConnection);
}

// Reading from the socket starts again only if it had stopped for lack of room in the port.
void TVcomChannel::portWriteDrained()
{
    if (m_waitingForRoom) {
        m_waitingForRoom = false;
        TCPDataAvailable();
    }
}

// Handles one step per call: either the next part of a long frame, or every complete frame that
// fits. It returns false when there is nothing more it can do now.
bool TVcomChannel::receiveOnce()
{
    if (m_waitingForRoom)
        return false;
    QTcpSocket &socket = *m_tcp;
    // A port that was never made takes nothing; the write below says so to the user.
    const qint64 room = m_port->Created() ? m_port->WriteRoom() : qint64(1) << 40;

    // A long frame in progress: take as much as the socket holds, the frame still owes, one buffer
    // holds and the port has room for. Taking nothing while bytes are waiting means the port is
    // full, so the step waits for WriteDrained.
    if (m_longFrameLeft > 0) {
        const qint64 available = socket.bytesAvailable();
        const int take = int(std::min<qint64>({available, m_longFrameLeft, VcomMaxData, room}));
        if (take <= 0) {
            m_waitingForRoom = available > 0;
            return false;
        }
        const int got = int(socket.read(m_scratch.data(), take));
        if (got <= 0)
            return false;
        m_longFrameLeft -= got;
        if (debugOn()) {
            debug(QStringLiteral("TCP: DataAvailable: ") + QString::number(got));
            debug(tcpName() + QStringLiteral(": Data received Length:") + QString::number(got) +
                  QStringLiteral(" IDX:0"));
        }
        // After a short write the step still returns true, so the loop keeps going; the bytes that
        // did not reach the port are not counted in RxTotal.
        if (m_port->Write(m_scratch.data(), got) != got) {
            showError(
                QStringLiteral("Number of characters to virtual COM-Port%1 is not equal to the number of "
                               "characters get as feedback.")
                    .arg(m_number));
            emit changed();
            return true;
        }
        RxTotal += got;
        emit changed();
        return true;
    }

    const qint64 peeked = socket.peek(m_scratch.data(), VcomReceiveArea);
    if (peeked <= 0)
        return false;
    // The length needs at least two peeked bytes; with fewer, the length stays 0 and the header
    // check below waits for more bytes.
    const int length = peeked >= 2 ? VcomFrameLength(m_scratch.data()) : 0;
    // Only the header is consumed here. Its line state is applied at once, and the data is
    // delivered later in parts through the long-frame path.
    if (peeked >= VcomHeaderSize && length > VcomMaxData) {
        // Longer than one read can hold: apply its line state now and pass its data on in parts.
        socket.read(m_scratch.data(), VcomHeaderSize);
        ApplySignals(quint8(m_scratch[2]));
        m_longFrameLeft = length;
        return true;
    }
    // Waits until the whole frame is present: a frame of length 10 needs 10 + VcomHeaderSize bytes
    // before anything is read.
    if (peeked < length + VcomHeaderSize || peeked < VcomHeaderSize) {
        if (debugOn())
            debug(tcpName() + QStringLiteral(": Wait for next Frameevent") + QString::number(length) +
                  QStringLiteral("-") + QString::number(peeked));
        return false;
    }
    // The complete frames among the peeked bytes, as far as the port takes their data now; a frame cut
    // at the end of the read stays queued for the next one.
    const int received = ScanVcomFrames(m_scratch.data(), peeked, room).consumed;
    // Zero consumed means even the first frame's data does not fit the room in the port; nothing
    // is read, and WriteDrained starts the loop again.
    if (received == 0) {
        m_waitingForRoom = true;
        return false;
    }
    socket.read(m_scratch.data(), received);
    deliverFrames(received);
    return true;
}

// Walks the frames just read from the scratch buffer. Each frame's line state is applied even when
// the frame carries no data, so signal-only frames update CTS, DSR and DCD as well.
void TVcomChannel::deliverFrames(int received)
{
    if (debugOn())
        debug(QStringLiteral("TCP: DataAvailable: ") + QString::number(received));
    int position = 0;
    int left = received;
    while (left > 0) {
        const int length = VcomFrameLength(m_scratch.data() + position);
        ApplySignals(quint8(m_scratch[size_t(position) + 2]));
        if (length > 0) {
            if (debugOn())
                debug(tcpName() + QStringLiteral(": Data received Length:") + QString::number(length) +
                      QStringLiteral(" IDX:") + QString::number(position));
            const int written = m_port->Write(m_scratch.data() + position + VcomHeaderSize, length);
            if (written != length) {
                showError(
                    QStringLiteral("Number of characters to virtual COM-Port%1 is not equal to the number "
                                   "of characters get as feedback.")
                        .arg(m_number));
                emit changed();
                // On a short write the frames after this one are not delivered, even though their
                // bytes have already been read from the socket.
                return;
            }
        }
        left -= length + VcomHeaderSize;
        if (left > 0)
            position += length + VcomHeaderSize;
        RxTotal += length;
    }
    emit changed();
}

// All three lines are written to the port on every frame; changed is emitted only when one of them
// differs from the value last stored.
void TVcomChannel::ApplySignals(quint8 signalByte)
{
    const TVcomInputLines lines = DecodeVcomSignals(signalByte);
    m_port->SetCTS(lines.cts);
    m_port->SetDSR(lines.dsr);
    m_port->SetDCD(lines.dcd);
    if (lines.cts != InputLines.cts || lines.dsr != InputLines.dsr || lines.dcd != InputLines.dcd) {
        InputLines = lines;
        emit changed();
    }
}

// Sends a frame with no data that carries only DTR and RTS; this happens on each DTR or RTS change
// and once right after connecting.
void TVcomChannel::SendSignalsToTCP()
{
    if (!TcpConnected())
        return;
    debug(QStringLiteral("VCOM: Send Signals To ") + tcpName());
    if (m_tcp->write(EncodeVcomFrame(VcomSignalByte(Dtr, Rts), nullptr, 0)) < 0)
        debug(QStringLiteral("Exception: SendSignalsToTCP"));
    if (m_number == 2)
        debug(QStringLiteral("TCP: Signals sendet to TCP"));
}

void TVcomChannel::DtrChanged(bool on)
{
    Dtr = on;
    debug(QStringLiteral("VCOM: DTR switch to:") + QString::number(int(on)));
    SendSignalsToTCP();
}

void TVcomChannel::RtsChanged(bool on)
{
    Rts = on;
    debug(QStringLiteral("VCOM: RTS switch to:") + QString::number(int(on)));
    SendSignalsToTCP();
}

void TVcomChannel::portOpenClose(bool opened)
{
    if (opened) {
        debug(QStringLiteral("VCOM: Port opened"));
        const tGlobal &s = m_settings;
        // Each channel's wiring settings are applied only when its own WIRING flag is set.
        if (m_number == 1 && s.VCOM1_WIRING)
            m_port->SetWiring(s.VCOM1_WIRE_DTR, s.VCOM1_WIRE_RTS, s.VCOM1_WIRE_OUT1, s.VCOM1_WIRE_OUT2);
        else if (m_number == 2 && s.VCOM2_WIRING)
            m_port->SetWiring(s.VCOM2_WIRE_DTR, s.VCOM2_WIRE_RTS, s.VCOM2_WIRE_OUT1, s.VCOM2_WIRE_OUT2);
    } else {
        debug(QStringLiteral("VCOM: Port closed"));
    }
    emit changed();
}

// Besides answering, this keeps ShownTcpConnect in step with the socket and emits changed when the
// two differ; the state handlers call it for that reason.
bool TVcomChannel::TcpConnected()
{
    const bool connected = m_tcp->state() == QAbstractSocket::ConnectedState;
    if (connected != ShownTcpConnect) {
        ShownTcpConnect = connected;
        emit changed();
    }
    return connected;
}

// True in every state other than unconnected, including host lookup, connecting and closing, so
// callers also catch links that are half-way.
bool TVcomChannel::TcpBusy() const
{
    return m_tcp->state() != QAbstractSocket::UnconnectedState;
}

// TcpPort must parse as 1 to 65535, and the address must be a literal IP address, because no host
// name lookup is done here. Returns true once the connection has been started; the result arrives
// through tcpStateChanged or tcpError.
bool TVcomChannel::OpenTcpLink(const QString &address)
{
    bool portOk = false;
    const quint16 port = TcpPort.trimmed().toUShort(&portOk);
    QHostAddress host;
    if (!portOk || port == 0 || !host.setAddress(address))
        return false;
    if (m_tcp->state() != QAbstractSocket::UnconnectedState)
        m_tcp->abort();
    const QString local = m_settings.BindAll ? QStringLiteral("0.0.0.0") : m_settings.LocalIP;
    m_peer = address;
    m_lastError = 0;
    // State from any earlier link is reset, so its partial frame or wait for room does not carry
    // over to the new one.
    m_connectedOnce = false;
    m_longFrameLeft = 0;
    m_waitingForRoom = false;
    // With BindAll the socket is not bound at all; otherwise it is bound to LocalIP on a port the
    // system chooses.
    if (local != QLatin1String("0.0.0.0")) {
        QHostAddress localAddress;
        if (!localAddress.setAddress(local) || !m_tcp->bind(localAddress, 0)) {
            debug(QStringLiteral("TCP: Error"));
            return false;
        }
    }
    debug(QStringLiteral("TCP: Connect to: ") + address + QStringLiteral(" Port: ") + TcpPort);
    m_tcp->connectToHost(host, port);
    return true;
}

void TVcomChannel::CloseTcpLink()
{
    m_tcp->close();
}

void TVcomChannel::tcpStateChanged(QAbstractSocket::SocketState state)
{
    // On connect: no-delay is taken from each channel's own setting, keep-alive is switched off,
    // SetLingerAbort is applied, the counters are reset and the current DTR and RTS are sent.
    if (state == QAbstractSocket::ConnectedState) {
        m_connectedOnce = true;
        const bool noDelay = m_number == 1 ? m_settings.TCPNODELAY1 : m_settings.TCPNODELAY2;
        m_tcp->setSocketOption(QAbstractSocket::LowDelayOption, noDelay ? 1 : 0);
        m_tcp->setSocketOption(QAbstractSocket::KeepAliveOption, 0);
        SetLingerAbort(m_tcp->socketDescriptor());
        debug(tcpName() + QStringLiteral(": Connected to:") + m_peer);
        debug(QStringLiteral("TCP: SessionConnected 0"));
        RxTotal = 0;
        TxTotal = 0;
        TcpConnected();
        SendSignalsToTCP();
        emit changed();
        return;
    }
    // On close: a paused port is resumed and partial-frame state is cleared. linkClosed is
    // emitted, and the owner answers it with a queued Release of the claim.
    if (state == QAbstractSocket::UnconnectedState) {
        m_longFrameLeft = 0;
        m_waitingForRoom = false;
        if (m_readPaused) {
            m_readPaused = false;
            m_port->SetReadPaused(false);
        }
        Q_EMIT linkClosed();
        InUse = false;
        debug(tcpName() + QStringLiteral(": DisConnected from:") + m_peer);
        TcpConnected();
        emit changed();
        return;
    }
    const QString name = stateName(state);
    if (!name.isEmpty())
        debug(QStringLiteral("TCP: ") + name);
}

void TVcomChannel::tcpError(QAbstractSocket::SocketError error)
{
    m_lastError = VcomSocketErrorCode(error);
    // Before the first successful connection the error code goes into the "SessionConnected" line;
    // after that only a plain error line is written.
    if (!m_connectedOnce)
        debug(QStringLiteral("TCP: SessionConnected ") + QString::number(m_lastError));
    else
        debug(QStringLiteral("TCP: Error"));
    TcpConnected();
}

void TVcomChannel::tcpDisconnected()
{
    debug(QStringLiteral("TCP: SessionClosed ") + QString::number(quint16(m_lastError)));
    // Only the code mapped from NetworkError shows the user a message; other closes appear in the
    // debug list only.
    if (m_lastError == 10053)
        showError(QStringLiteral("Connection to ") + m_peer + QStringLiteral(" is closed."));
    TcpConnected();
}

} // namespace quarvo::client
