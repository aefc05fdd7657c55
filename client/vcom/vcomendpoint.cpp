#include "client/vcom/vcomendpoint.h"

#include "client/core/settings.h"
#include "platform/peercred.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace quarvo::client {

namespace {

// Upper bound on one socket read; clientReadable lowers it further to the room left under
// InputLimit.
constexpr qint64 ReadChunk = 16 * 1024;

// The kept flow control in the numbers of the port's handshake event (as the pseudo-terminal reports
// termios flow control): control handshake bit 0 DTR on, bit 1 DTR handshake, bit 3 CTS handshake, bit 4
// DSR handshake, bit 5 DCD handshake; flow replace bit 0 XON/XOFF on output, bit 1 on input, bit 6 RTS
// on, bit 7 RTS handshake.
void handflowOf(const TComPortSettings &s, int &controlHandShake, int &flowReplace)
{
    // Bit 0 is always set; the rest follow the kept settings. For example, inbound DTR with
    // outbound hardware flow gives 0x01|0x02|0x08 = 0x0B.
    controlHandShake = 0x01 | (s.inboundFlow == comport::InboundFlowDtr ? 0x02 : 0) |
                       (s.outboundFlow == comport::FlowHardware ? 0x08 : 0) |
                       (s.outboundFlow == comport::FlowDsr ? 0x10 : 0) |
                       (s.outboundFlow == comport::FlowDcd ? 0x20 : 0);
    // Exactly one of 0x80 and 0x40 is always set. For example, inbound XON/XOFF with outbound none
    // gives 0x02|0x40 = 0x42.
    flowReplace = (s.outboundFlow == comport::FlowXonXoff ? 0x01 : 0) |
                  (s.inboundFlow == comport::InboundFlowXonXoff ? 0x02 : 0) |
                  (s.inboundFlow == comport::InboundFlowHardware ? 0x80 : 0x40);
}

// StopTwo maps to 2 and StopOneAndHalf to 1; every other value, one stop bit included, maps to 0.
int stopBitsOf(quint8 stopSize)
{
    return stopSize == comport::StopTwo ? 2 : stopSize == comport::StopOneAndHalf ? 1 : 0;
}

QString endpointText(const QHostAddress &address, quint16 port)
{
    return address.toString() + QLatin1Char(':') + QString::number(port);
}

} // namespace

// The delivery helper gets two callbacks: the count of decoded client bytes waiting in m_in (0
// while no client holds the port) and the paused flag set by SetReadPaused.
TVcomEndpoint::TVcomEndpoint(std::unique_ptr<TVirtualPort> inner, const tGlobal &settings, int number,
                             QObject *parent)
    : TVirtualPort(parent), m_inner(std::move(inner)), m_settings(settings), m_number(number),
      m_delivery(
          this, [this] { return m_client ? pendingInput() : 0; }, [this] { return m_paused; })
{
    TVirtualPort *p = m_inner.get();
    // The inner port's events pass while it is the way in; while the endpoint's client holds the port,
    // what an application does on the pseudo-terminal does not reach the device.
    auto holder = [this] { return m_client == nullptr; };
    // While a client holds the port, the inner port's received bytes are read and discarded until
    // Read returns 0 or less, so they neither pile up nor reach the channel.
    connect(p, &TVirtualPort::OnRxChar, this, [this, holder](int count) {
        if (holder()) {
            emit OnRxChar(count);
            return;
        }
        char scratch[4096];
        qint64 dropped = 0;
        for (int n; (n = m_inner->Read(scratch, sizeof scratch)) > 0;)
            dropped += n;
        if (dropped > 0)
            debug(QStringLiteral("RFC2217: %1 bytes written into the pseudo-terminal dropped: the endpoint's "
                                 "client holds the port")
                      .arg(dropped));
    });
    // An open while the port is held is only logged; releaseClient later reports the
    // pseudo-terminal as opened if it is still open then.
    connect(p, &TVirtualPort::OnOpenClose, this, [this, holder](bool opened) {
        if (holder())
            emit OnOpenClose(opened);
        else if (opened)
            debug(QStringLiteral("RFC2217: the pseudo-terminal was opened while the endpoint's client holds "
                                 "the port; its data is dropped"));
    });
    connect(p, &TVirtualPort::OnDTR, this, [this, holder](bool on) {
        if (holder())
            emit OnDTR(on);
    });
    connect(p, &TVirtualPort::OnRTS, this, [this, holder](bool on) {
        if (holder())
            emit OnRTS(on);
    });
    connect(p, &TVirtualPort::OnRING, this, [this, holder](bool on) {
        if (holder())
            emit OnRING(on);
    });
    connect(p, &TVirtualPort::OnTimeouts, this, [this, holder](int a, int b, int c, int d, int e) {
        if (holder())
            emit OnTimeouts(a, b, c, d, e);
    });
    connect(p, &TVirtualPort::OnLineControl, this, [this, holder](int stopBits, int parity, int wordLength) {
        if (holder())
            emit OnLineControl(stopBits, parity, wordLength);
    });
    connect(p, &TVirtualPort::OnHandflow, this, [this, holder](int a, int b, int c, int d) {
        if (holder())
            emit OnHandflow(a, b, c, d);
    });
    connect(p, &TVirtualPort::OnSpecialChars, this, [this, holder](int a, int b, int c, int d, int e, int f) {
        if (holder())
            emit OnSpecialChars(a, b, c, d, e, f);
    });
    connect(p, &TVirtualPort::OnBaudRate, this, [this, holder](int baud) {
        if (holder())
            emit OnBaudRate(baud);
    });
    connect(p, &TVirtualPort::OnEvent, this, [this, holder](int mask) {
        if (holder())
            emit OnEvent(mask);
    });
    connect(p, &TVirtualPort::OnBreak, this, [this, holder](bool on) {
        if (holder())
            emit OnBreak(on);
    });
    // The inner port's drain signal is muted while held; the endpoint raises its own WriteDrained
    // from clientWritten and releaseClient instead.
    connect(p, &TVirtualPort::WriteDrained, this, [this, holder] {
        if (holder())
            emit WriteDrained();
    });

    // The application's lines, whichever way they came, for the live view and the trace.
    connect(this, &TVirtualPort::OnDTR, this, [this](bool on) { setLine(m_lines.dtr, on, "DTR"); });
    // These connect to the endpoint's own signals, so DTR and RTS forwarded from the inner port
    // and those set by the client both update m_lines; setLine ignores repeats.
    connect(this, &TVirtualPort::OnRTS, this, [this](bool on) { setLine(m_lines.rts, on, "RTS"); });
    connect(this, &TVirtualPort::OnOpenClose, this, [this](bool opened) {
        m_trace.Event(opened ? QStringLiteral("port opened") : QStringLiteral("port closed"));
        emit stateChanged();
    });
}

// The inner port is disconnected first, so signals it raises during teardown do not reach this
// object. The client is disconnected before abort(), so the disconnected signal that abort can
// raise does not run clientGone.
TVcomEndpoint::~TVcomEndpoint()
{
    m_inner->disconnect(this);
    if (m_client) {
        m_client->disconnect(this);
        m_client->abort();
    }
}

void TVcomEndpoint::debug(const QString &text)
{
    emit debugLine(text);
}

// Only a real change is traced and announced; setting a line to its current value does nothing.
void TVcomEndpoint::setLine(bool &line, bool on, const char *name)
{
    if (line == on)
        return;
    line = on;
    m_trace.Event(QLatin1String(name) + (on ? QStringLiteral(" on") : QStringLiteral(" off")));
    emit stateChanged();
}

// Returns 0 both when there is no server and when the server is not listening.
quint16 TVcomEndpoint::ListeningPort() const
{
    return m_server && m_server->isListening() ? m_server->serverPort() : 0;
}

// DeletePort runs first, so a second CreatePort drops the old client and listener. A failure to
// listen does not fail this call; callers check ListeningPort() and ListenError().
bool TVcomEndpoint::CreatePort(const QString &name)
{
    DeletePort();
    if (!m_inner->CreatePort(name))
        return false;
    m_name = name;
    listen();
    return true;
}

void TVcomEndpoint::listen()
{
    m_listenError.clear();
    // Number 2 selects the VCOM2 setting; every other number selects VCOM1.
    const int setting = m_number == 2 ? m_settings.VCOM2_rfc2217_port : m_settings.VCOM1_rfc2217_port;
    // 0 means no endpoint and leaves the error empty; a value above 65535 sets the error text. In
    // both cases no server is made.
    if (setting == 0 || setting > 65535) {
        if (setting != 0)
            m_listenError = QStringLiteral("not a TCP port: %1").arg(setting);
        emit stateChanged();
        return;
    }
    m_server = new QTcpServer(this);
    // At most 4 connections wait for accept() at a time.
    m_server->setMaxPendingConnections(4);
    connect(m_server, &QTcpServer::newConnection, this, &TVcomEndpoint::accept);
    // A negative setting (only the tool and tests make one) lets the system choose the port.
    if (!m_server->listen(QHostAddress::LocalHost, quint16(std::max(setting, 0)))) {
        // On failure, the server is deleted so ListeningPort() reports 0, and the reason stays in
        // m_listenError.
        m_listenError = m_server->errorString();
        debug(QStringLiteral("RFC2217: cannot listen on 127.0.0.1:%1: %2").arg(setting).arg(m_listenError));
        delete m_server;
        m_server = nullptr;
    } else {
        debug(QStringLiteral("RFC2217: listening on 127.0.0.1:%1").arg(m_server->serverPort()));
    }
    emit stateChanged();
}

// The client is closed first (its DTR and RTS off and a close are signalled), then the listener,
// then the inner port.
bool TVcomEndpoint::DeletePort()
{
    if (m_client)
        closeClient(QStringLiteral("the port is deleted"));
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
        emit stateChanged();
    }
    return m_inner->DeletePort();
}

void TVcomEndpoint::CleanUp()
{
    m_inner->CleanUp();
}

bool TVcomEndpoint::Created() const
{
    return m_inner->Created();
}

QString TVcomEndpoint::FolderError() const
{
    return m_inner->FolderError();
}

// The port counts as open while a client holds it or an application has the pseudo-terminal open.
bool TVcomEndpoint::PortOpen() const
{
    return m_client != nullptr || m_inner->PortOpen();
}

void TVcomEndpoint::accept()
{
    // Takes every waiting connection in one call, and stops if the server is gone.
    while (QTcpSocket *socket = m_server ? m_server->nextPendingConnection() : nullptr) {
        const QString from = endpointText(socket->peerAddress(), socket->peerPort());
        // Only the user who runs this program: the kernel's socket table names the owner of the other end.
        const peercred::OwnerLookup lookup =
            peercred::lookupTcpSocketOwner({socket->peerAddress().toIPv4Address(), socket->peerPort()},
                                           {socket->localAddress().toIPv4Address(), socket->localPort()});
        const uid_t self = ::geteuid();
        // Refused when the lookup found no owner or found another uid. The socket is aborted
        // without a Telnet reply, unlike the busy refusals below.
        if (!lookup.owner || *lookup.owner != self) {
            const QString who = lookup.owner ? QStringLiteral("user %1 (uid %2)")
                                                   .arg(peercred::userName(*lookup.owner))
                                                   .arg(*lookup.owner)
                                : lookup.error ? QStringLiteral("an owner that could not be looked up (%1)")
                                                     .arg(QString::fromLocal8Bit(std::strerror(lookup.error)))
                                               : QStringLiteral("an unknown owner");
            debug(QStringLiteral("RFC2217: connection from %1 of %2 refused: only %3 may use this port")
                      .arg(from, who, peercred::userName(self)));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The owner check comes first, so a connection from another user never receives the in-use
        // text.
        if (m_client) {
            refuse(socket, QStringLiteral("another client of the endpoint holds the port"));
            continue;
        }
        if (m_inner->PortOpen()) {
            refuse(socket, QStringLiteral("an application has the pseudo-terminal open"));
            continue;
        }
        // Reparenting ties the socket's lifetime to the endpoint; m_client is a QPointer and reads
        // as null once the socket is destroyed.
        m_client = socket;
        socket->setParent(this);
        // Limits Qt's buffering to InputLimit, so further bytes stay in the kernel and TCP slows
        // the client down.
        socket->setReadBufferSize(InputLimit);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, &TVcomEndpoint::clientReadable);
        connect(socket, &QTcpSocket::disconnected, this, &TVcomEndpoint::clientGone);
        connect(socket, &QTcpSocket::bytesWritten, this, &TVcomEndpoint::clientWritten);
        // Each client gets a fresh session, named after the port.
        m_session = std::make_unique<TComPortSession>();
        m_session->SignatureText = m_name.toLatin1();
        // An application opening a real port raises DTR and RTS; it switches them from there.
        m_session->Settings.dtr = m_session->Settings.rts = true;
        // Per-client state is reset so nothing from an earlier client carries over.
        m_initialNoticeSent = false;
        m_in.clear();
        m_inPos = 0;
        m_held.clear();
        debug(QStringLiteral("RFC2217: client connected from %1").arg(from));
        // The channel sees an application opening the port with DTR and RTS raised; these signals
        // also reach setLine through the self-connections.
        emit OnOpenClose(true);
        emit OnDTR(true);
        emit OnRTS(true);
        // Bytes that arrived together with the connection are processed at once.
        clientReadable();
    }
}

void TVcomEndpoint::refuse(QTcpSocket *socket, const QString &why)
{
    debug(QStringLiteral("RFC2217: client from %1 refused: %2")
              .arg(endpointText(socket->peerAddress(), socket->peerPort()), why));
    // Refuses the option both ways, says why in plain text for a person at a terminal, and closes.
    socket->write(TelnetNegotiation(telnet::WONT, telnet::OptComPort) +
                  TelnetNegotiation(telnet::DONT, telnet::OptComPort) +
                  (QStringLiteral("\r\n%1 is in use: %2.\r\n").arg(m_name, why)).toUtf8());
    socket->disconnectFromHost();
    // The socket deletes itself once the refusal text has been sent and the connection is down.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // If the socket is already unconnected here, the disconnected signal connected just above may
    // never come, so the socket is deleted directly.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

void TVcomEndpoint::clientReadable()
{
    // Cleared first, so a Read during this call can queue the next run.
    m_readQueued = false;
    if (!m_client || !m_session)
        return;
    // Reads only while the bytes for the device have room: the rest waits in the kernel, so a client that
    // writes faster than the device line takes is slowed by TCP.
    if (m_inPos > 0) {
        // Drops the part the channel has already read before new bytes are appended.
        m_in.remove(0, m_inPos);
        m_inPos = 0;
    }
    while (m_client && pendingInput() < InputLimit && m_client->bytesAvailable() > 0) {
        // For example, with 60000 bytes pending and InputLimit 65536, at most 5536 bytes are read.
        QByteArray chunk = m_client->read(std::min<qint64>(ReadChunk, InputLimit - pendingInput()));
        TComPortSession::Output out;
        const bool ok = m_session->Feed(chunk.constData(), chunk.size(), out);
        // Data and actions in the order they came.
        qsizetype from = 0;
        // Each action's dataOffset marks its place in out.data; the data before it is appended
        // first, so the channel sees bytes and line changes in their order. apply can end the
        // client, hence the check.
        for (const TComPortAction &action : out.actions) {
            m_in.append(out.data.constData() + from, action.dataOffset - from);
            from = action.dataOffset;
            apply(action);
            if (!m_client)
                return;
        }
        m_in.append(out.data.constData() + from, out.data.size() - from);
        // The session's Telnet replies go out after this chunk's data and actions have been
        // handled.
        sendToClient(out.reply);
        // Sent once, when the option is first agreed. m_notifiedLines becomes the baseline that
        // queueModemNotice compares against.
        if (!m_initialNoticeSent && m_session->ComPortAgreed()) {
            // The application learns the lines at once and then each change.
            m_initialNoticeSent = true;
            m_notifiedLines = TComPortSession::ModemLines(m_lines.cts, m_lines.dsr, m_lines.ri, m_lines.dcd);
            sendToClient(m_session->ModemStateNotice(m_notifiedLines, m_notifiedLines, true));
        }
        // closeClient clears m_in, so bytes already decoded from this connection are dropped along
        // with it.
        if (!ok) {
            closeClient(QStringLiteral("malformed Telnet sequence: ") + m_session->Error());
            return;
        }
    }
    // Announces the pending bytes through the delivery helper, which also checks the paused flag.
    m_delivery.Deliver();
}

void TVcomEndpoint::apply(const TComPortAction &action)
{
    using Kind = TComPortAction::Kind;
    const TComPortSettings &s = m_session->Settings;
    switch (action.kind) {
    case Kind::Dtr:
        emit OnDTR(action.value != 0);
        break;
    case Kind::Rts:
        emit OnRTS(action.value != 0);
        break;
    case Kind::BaudRate:
        // Clamped so a value above INT_MAX, e.g. 3000000000, is passed as 2147483647.
        emit OnBaudRate(int(std::min<quint32>(action.value, INT_MAX)));
        break;
    case Kind::DataSize:
    case Kind::Parity:
    case Kind::StopSize:
        // Any of the three settings changing sends all three from the kept settings; the session's
        // parity value is passed one lower, e.g. 1 as 0.
        emit OnLineControl(stopBitsOf(s.stopSize), s.parity - 1, s.dataSize);
        break;
    case Kind::OutboundFlow:
    case Kind::InboundFlow: {
        int controlHandShake = 0, flowReplace = 0;
        handflowOf(s, controlHandShake, flowReplace);
        // Both handshake words are recomputed from the kept flow settings; the last two values are
        // always 0.
        emit OnHandflow(controlHandShake, flowReplace, 0, 0);
        break;
    }
    case Kind::Break:
        emit OnBreak(action.value != 0);
        break;
    case Kind::Purge:
        // The purge clears only the endpoint's own buffers, not bytes already handed to the
        // socket.
        if (action.value & comport::PurgeReceive)
            m_held.clear(); // what the device sent and the client has not been given yet
        if (action.value & comport::PurgeTransmit) {
            m_in.clear(); // what the client sent and the channel has not taken yet
            m_inPos = 0;
        }
        debug(QStringLiteral("RFC2217: purge %1").arg(action.value));
        break;
    case Kind::Suspend:
        debug(QStringLiteral("RFC2217: client suspends the data to it"));
        break;
    case Kind::Resume:
        debug(QStringLiteral("RFC2217: client resumes the data to it"));
        // Bytes held during the suspend go out, escaped, on resume.
        flushHeld();
        break;
    case Kind::ModemStateQuery: {
        const quint8 lines = TComPortSession::ModemLines(m_lines.cts, m_lines.dsr, m_lines.ri, m_lines.dcd);
        // Answers at once with the current lines given as both current and previous;
        // m_notifiedLines is left unchanged.
        sendToClient(m_session->ModemStateNotice(lines, lines, true));
        break;
    }
    case Kind::Unknown:
        debug(QStringLiteral("RFC2217: command %1 not known, passed over").arg(action.value));
        break;
    }
}

// For an endpoint-side close: the socket is aborted here, while clientGone handles a socket that
// has already disconnected.
void TVcomEndpoint::closeClient(const QString &why)
{
    if (!m_client)
        return;
    debug(QStringLiteral("RFC2217: client closed: ") + why);
    m_client->disconnect(this);
    m_client->abort();
    releaseClient();
}

void TVcomEndpoint::clientGone()
{
    if (!m_client)
        return;
    debug(QStringLiteral("RFC2217: client disconnected"));
    m_client->disconnect(this);
    releaseClient();
}

// deleteLater rather than delete, because this can run inside the socket's own signal. The order
// matters: buffers are cleared first, then lines that are on are turned off, then the close, then
// a re-open if the pseudo-terminal is open, then WriteDrained for a channel left waiting.
void TVcomEndpoint::releaseClient()
{
    m_client->deleteLater();
    m_client = nullptr;
    m_session.reset();
    m_in.clear();
    m_inPos = 0;
    m_held.clear();
    // As a real port when its last application closes it: DTR and RTS go off.
    if (m_lines.dtr)
        emit OnDTR(false);
    if (m_lines.rts)
        emit OnRTS(false);
    emit OnOpenClose(false);
    if (m_inner->PortOpen())
        emit OnOpenClose(true); // opened meanwhile: the pseudo-terminal's application has the port now
    if (m_refusedWrite) {
        m_refusedWrite = false;
        emit WriteDrained();
    }
}

void TVcomEndpoint::sendToClient(const QByteArray &bytes)
{
    // Empty replies are skipped.
    if (m_client && !bytes.isEmpty())
        m_client->write(bytes);
}

// Without a client, the write goes to the inner port. Otherwise the write is cut to the room left.
// For example, with 100 bytes of room and count 300, 100 are taken and m_refusedWrite is set, so
// WriteDrained follows later.
int TVcomEndpoint::Write(const char *data, int count)
{
    if (!m_client)
        return m_inner->Write(data, count);
    if (count <= 0)
        return 0;
    const int take = int(std::min<qint64>(count, WriteRoom()));
    if (take < count)
        m_refusedWrite = true;
    if (take <= 0)
        return 0;
    m_trace.Data(TVcomTrace::Kind::FromDevice, data, take);
    // Held bytes are stored raw and escaped only when flushHeld sends them.
    if (m_session->Settings.suspended) {
        m_held.append(data, take);
    } else {
        QByteArray escaped;
        // The reservation leaves room for escaped bytes, plus a small margin.
        escaped.reserve(take + take / 64 + 16);
        AppendTelnetData(escaped, data, take);
        m_client->write(escaped);
    }
    return take;
}

void TVcomEndpoint::flushHeld()
{
    if (!m_client || m_held.isEmpty())
        return;
    QByteArray escaped;
    AppendTelnetData(escaped, m_held.constData(), m_held.size());
    m_held.clear();
    m_client->write(escaped);
}

qint64 TVcomEndpoint::WriteRoom() const
{
    if (!m_client)
        return m_inner->WriteRoom();
    // Room is counted across the socket's unsent bytes plus the held bytes. For example, 700000
    // unsent bytes give 348576 of room, which is below half of 1048576, so m_refusedWrite is set.
    const qint64 room = std::max<qint64>(OutputLimit - m_client->bytesToWrite() - m_held.size(), 0);
    // The channel looks at the room before it writes: one that found too little waits for WriteDrained.
    if (room < OutputLimit / 2)
        m_refusedWrite = true;
    return room;
}

void TVcomEndpoint::clientWritten()
{
    // WriteDrained is raised only once room is back to at least half of OutputLimit, not at the
    // first freed byte.
    if (m_refusedWrite && WriteRoom() >= OutputLimit / 2) {
        m_refusedWrite = false;
        emit WriteDrained();
    }
}

int TVcomEndpoint::Read(char *buffer, int count)
{
    if (!m_client)
        return m_inner->Read(buffer, count);
    // A negative count is treated as 0.
    const int take = int(std::min<qint64>(std::max(count, 0), pendingInput()));
    if (take <= 0)
        return 0;
    std::memcpy(buffer, m_in.constData() + m_inPos, size_t(take));
    m_trace.Data(TVcomTrace::Kind::ToDevice, buffer, take);
    m_inPos += take;
    // Once everything has been read, the buffer is emptied so it does not grow.
    if (m_inPos == m_in.size()) {
        m_in.clear();
        m_inPos = 0;
    }
    // Room again: what waits in the socket comes next.
    if (m_client->bytesAvailable() > 0 && !m_readQueued) {
        m_readQueued = true;
        QMetaObject::invokeMethod(this, &TVcomEndpoint::clientReadable, Qt::QueuedConnection);
    }
    return take;
}

// Both the endpoint and the inner port get the flag. On resume, bytes already decoded are
// announced again.
void TVcomEndpoint::SetReadPaused(bool paused)
{
    m_paused = paused;
    m_inner->SetReadPaused(paused);
    if (!paused && m_client && pendingInput() > 0)
        m_delivery.Queue();
}

void TVcomEndpoint::SetCTS(bool on)
{
    // The inner port is always updated, even while a client holds the port, so the pseudo-terminal
    // keeps the device's lines.
    m_inner->SetCTS(on);
    setLine(m_lines.cts, on, "CTS");
    queueModemNotice();
}

void TVcomEndpoint::SetDSR(bool on)
{
    m_inner->SetDSR(on);
    setLine(m_lines.dsr, on, "DSR");
    queueModemNotice();
}

void TVcomEndpoint::SetDCD(bool on)
{
    m_inner->SetDCD(on);
    setLine(m_lines.dcd, on, "DCD");
    queueModemNotice();
}

void TVcomEndpoint::queueModemNotice()
{
    // The channel sets the three lines one by one from each signal byte: one notice for all of them.
    if (m_noticeQueued || !m_client || !m_initialNoticeSent)
        return;
    const quint8 lines = TComPortSession::ModemLines(m_lines.cts, m_lines.dsr, m_lines.ri, m_lines.dcd);
    // Lines that end where they were last reported queue nothing.
    if (lines == m_notifiedLines)
        return;
    m_noticeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_noticeQueued = false;
            if (!m_client || !m_session)
                return;
            // The lines are read again when the queued call runs, so one notice reports the result
            // of all the changes. The previous state is passed so the session can mark what
            // changed.
            const quint8 now = TComPortSession::ModemLines(m_lines.cts, m_lines.dsr, m_lines.ri, m_lines.dcd);
            sendToClient(m_session->ModemStateNotice(now, m_notifiedLines, false));
            m_notifiedLines = now;
        },
        Qt::QueuedConnection);
}

void TVcomEndpoint::SetWiring(int dtr, int rts, int out1, int out2)
{
    // Forwarded to the inner port only; the endpoint keeps no wiring state.
    m_inner->SetWiring(dtr, rts, out1, out2);
}

} // namespace quarvo::client
