#include "client/connection/ovpnconnector.h"

#include "client/connection/waits.h"
#include "client/foundation/settings.h"

#include <QAbstractSocket>
#include <QTcpSocket>

namespace quarvo::client {

TForm_ovpn_connector::TForm_ovpn_connector(ServiceLinkState *state, QObject *parent)
    : QObject(parent), m_ownState(state ? nullptr : new ServiceLinkState), S(state ? *state : *m_ownState),
      m_socket(new QTcpSocket(this))
{
    // Time limits are limits: never fire early (a coarse timer may come 5 % too soon).
    TimerTimeout.setSingleShot(true);
    TimerTimeout.setTimerType(Qt::PreciseTimer);
    TimerTimeoutSNDCMD.setSingleShot(true);
    TimerTimeoutSNDCMD.setTimerType(Qt::PreciseTimer);
    connect(&TimerTimeout, &QTimer::timeout, this, [this] {
        S.WaitTimedOut = true;
        Q_EMIT changed();
    });
    connect(&TimerTimeoutSNDCMD, &QTimer::timeout, this, [this] {
        S.SendTimedOut = true;
        Q_EMIT changed();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, [this] { IdTelnetDataAvailable(m_socket->readAll()); });
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        trace(QStringLiteral("Telnet connected."));
        Q_EMIT changed();
    });
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        trace(QStringLiteral("Telnet disconnected."));
        Q_EMIT changed();
    });
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        trace(QStringLiteral("Telnet status: ") + m_socket->errorString());
        Q_EMIT changed();
    });
}

TForm_ovpn_connector::~TForm_ovpn_connector()
{
    m_socket->disconnect(this);
    m_socket->abort();
}

void TForm_ovpn_connector::setServiceEndpoint(const QHostAddress &address, quint16 port)
{
    m_address = address;
    m_port = port;
}

void TForm_ovpn_connector::trace(const QString &text)
{
    m_trace.append(text);
    Q_EMIT traceAdded(text);
}

void TForm_ovpn_connector::pause(int ms)
{
    if (ms > 0)
        WaitUntil([] { return false; }, ms);
}

void TForm_ovpn_connector::setCancelRequested(bool cancel)
{
    S.CancelRequested = cancel;
    Q_EMIT changed();
}

bool TForm_ovpn_connector::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

bool TForm_ovpn_connector::ConnectService()
{
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
    m_lines.clear();
    m_socket->connectToHost(m_address, m_port);
    pause(m_timing.connectPauseMs);
    if (!isConnected())
        return false;
    StateOn();
    QueryState();
    return true;
}

bool TForm_ovpn_connector::DisconnectService()
{
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        m_socket->disconnectFromHost();
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->abort();
    }
    return true;
}

bool TForm_ovpn_connector::SendCommand(const QString &command)
{
    if (!isConnected())
        return false;
    S.LastLine.clear();
    // Characters go out one to one as bytes; the line ends with CR LF.
    const QByteArray bytes = command.toLatin1() + "\r\n";
    if (m_socket->write(bytes) != bytes.size())
        return false;
    m_socket->flush();
    // The trace is shown in a window: a password never appears there.
    if (command.startsWith(QLatin1String("ovpn password ")))
        trace(QStringLiteral("SND: ovpn password ********"));
    else
        trace(QStringLiteral("SND: ") + command);
    S.SendTimedOut = false;
    TimerTimeoutSNDCMD.start(m_timing.replyWaitMs);
    WaitUntil([this] { return !S.LastLine.isEmpty() || S.SendTimedOut; }, m_timing.replyWaitMs + 1000, this,
              SIGNAL(changed()));
    TimerTimeoutSNDCMD.stop();
    return true;
}

QString TForm_ovpn_connector::StartCommandLine() const
{
    const tGlobal &g = Global();
    const int index = (g.port >= 0 && g.port < int(VpnPorts.size())) ? g.port : 0;
    const QStringList values = {g.OvpnConfigFile,
                                g.vpnServerDNSIP,
                                VpnPorts[index],
                                VpnProtocols[index],
                                g.use_proxy,
                                g.proxy_port,
                                g.proxy_name,
                                g.extended_logging ? QStringLiteral("1") : QStringLiteral("0"),
                                QStringLiteral("adaptive")};
    return QStringLiteral("start ") + values.join(QLatin1Char(','));
}

bool TForm_ovpn_connector::waitLimited(QTimer &timer, bool &timedOutFlag, int ms,
                                       const std::function<bool()> &done)
{
    timedOutFlag = false;
    timer.start(ms);
    WaitUntil([&] { return done() || timedOutFlag; }, ms + 1000, this, SIGNAL(changed()));
    timer.stop();
    return done();
}

bool TForm_ovpn_connector::StartOpenVPN()
{
    S.LastStateLine.clear();
    SendCommand(StartCommandLine());
    S.WaitTimedOut = false;
    TimerTimeout.start(m_timing.holdWaitMs);
    WaitUntil([this] { return S.WaitTimedOut || S.CancelRequested || S.OvpnState == 1; },
              m_timing.holdWaitMs + 1000, this, SIGNAL(changed()));
    TimerTimeout.stop();
    if (S.OvpnState == 1)
        return true;
    if (S.WaitTimedOut)
        StopTunnel();
    return false;
}

bool TForm_ovpn_connector::SendStop()
{
    const bool sent = SendCommand(QStringLiteral("stop"));
    S.OvpnState = 0;
    return sent;
}

int TForm_ovpn_connector::StartTunnel(const QString &user, const QString &password, const QString &proxyUser,
                                      const QString &proxyPassword)
{
    int result = -1;
    S.CancelRequested = false;
    if (!StartOpenVPN())
        return -1;
    result = 0;
    S.TunnelEstablished = false;
    S.InSequence = true;
    S.OvpnEvent = 0;
    StateOn();
    QueryState();
    HoldOff();
    HoldRelease();

    S.WaitTimedOut = false;
    TimerTimeout.start(m_timing.tunnelWaitMs);
    int step = 1;
    bool finished = false;
    while (!finished) {
        const int before = step;
        switch (step) {
        case 1:
            if (S.OvpnState == 2)
                step = 2;
            else if (S.OvpnState == 6)
                step = 10;
            else if (S.OvpnState == 7)
                step = 250;
            break;
        case 2:
            step = SendAuthCredentials(user, password) ? 3 : 255;
            break;
        case 3:
            // OpenVPN's states come in bursts: the tunnel may already be up when this step first looks.
            if (S.OvpnState == 6)
                step = 10;
            else if (S.OvpnState == 7)
                step = 250;
            else if (S.OvpnState == 3)
                step = 20;
            else if (S.OvpnState == 4 || S.OvpnState == 10)
                step = 254;
            break;
        case 10:
            if (S.OvpnState == 3)
                step = 20;
            else if (S.OvpnState == 7)
                step = 250;
            else if (S.OvpnState == 4 || S.OvpnState == 8 || S.OvpnState == 10)
                step = 254;
            break;
        case 20:
            step = SendProxyCredentials(proxyUser, proxyPassword) ? 21 : 255;
            break;
        case 21:
            if (S.OvpnState == 6)
                step = 10;
            else if (S.OvpnState == 7)
                step = 250;
            else if (S.OvpnState == 5)
                step = 253;
            else if (S.OvpnState == 4)
                step = 254;
            break;
        case 250:
            S.TunnelEstablished = true;
            result = 1;
            finished = true;
            break;
        case 253:
        case 255:
            finished = true;
            break;
        case 254:
            StopTunnel();
            finished = true;
            break;
        default:
            finished = true;
            break;
        }
        if (finished)
            break;
        if (S.WaitTimedOut || S.CancelRequested) {
            if (S.WaitTimedOut) {
                StopTunnel();
                S.OvpnState = 9;
                S.OvpnEvent = 5;
            } else {
                StopTunnel();
                S.OvpnState = 0;
                S.OvpnEvent = 0;
            }
            break;
        }
        // A step that moved on is acted on at once; otherwise wait for the next line, flag or time-out.
        if (step == before) {
            const quint8 state = S.OvpnState;
            WaitUntil([&] { return S.OvpnState != state || S.WaitTimedOut || S.CancelRequested; },
                      m_timing.tunnelWaitMs + 1000, this, SIGNAL(changed()));
        }
    }
    TimerTimeout.stop();
    S.InSequence = false;
    return result;
}

bool TForm_ovpn_connector::StopTunnel()
{
    S.TunnelEstablished = false;
    SendCommand(QStringLiteral("ovpn signal SIGTERM"));
    if (S.OvpnState == 6 || S.OvpnState == 7)
        S.OvpnState = 0;
    return true;
}

bool TForm_ovpn_connector::SignalRestart()
{
    SendCommand(QStringLiteral("ovpn signal SIGHUP"));
    return true;
}

bool TForm_ovpn_connector::HoldRelease()
{
    SendCommand(QStringLiteral("ovpn hold release"));
    return true;
}

bool TForm_ovpn_connector::HoldOff()
{
    SendCommand(QStringLiteral("ovpn hold off"));
    return true;
}

bool TForm_ovpn_connector::StateOn()
{
    SendCommand(QStringLiteral("ovpn state on"));
    pause(m_timing.statePauseMs);
    return true;
}

bool TForm_ovpn_connector::StateOff()
{
    SendCommand(QStringLiteral("ovpn state off"));
    return true;
}

bool TForm_ovpn_connector::QueryState()
{
    SendCommand(QStringLiteral("ovpn state"));
    pause(m_timing.statePauseMs);
    return true;
}

QString TForm_ovpn_connector::QuoteCredential(const QString &text)
{
    // OpenVPN's console splits its arguments at blanks: a value in double quotes, with backslash and double
    // quote escaped, arrives whole whatever it contains.
    QString quoted = text;
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool TForm_ovpn_connector::SendAuthCredentials(const QString &user, const QString &password)
{
    pause(m_timing.credentialPauseMs);
    SendCommand(QStringLiteral("ovpn username Auth ") + QuoteCredential(user));
    pause(m_timing.passwordPauseMs);
    SendCommand(QStringLiteral("ovpn password Auth ") + QuoteCredential(password));
    return true;
}

bool TForm_ovpn_connector::SendProxyCredentials(const QString &proxyUser, const QString &proxyPassword)
{
    SendCommand(QStringLiteral("ovpn username \"HTTP Proxy\" ") + QuoteCredential(proxyUser));
    SendCommand(QStringLiteral("ovpn password \"HTTP Proxy\" ") + QuoteCredential(proxyPassword));
    return true;
}

int TForm_ovpn_connector::SendRouteCommand(const QString &routeLine)
{
    SendCommand(routeLine);
    return 33;
}

void TForm_ovpn_connector::IdTelnetDataAvailable(const QByteArray &block)
{
    // Take the complete lines out first: handling a line may wait and so run other events.
    QList<QByteArray> lines;
    m_lines.feed(block, lines);
    for (const QByteArray &line : lines)
        HandleLine(QString::fromLatin1(line));
}

void TForm_ovpn_connector::HandleLine(const QString &line)
{
    trace(QStringLiteral("RCV: ") + line + QLatin1Char('\r'));
    S.LastLine = line;
    auto has = [&line](const char *text) { return line.contains(QLatin1String(text)); };
    if (!has(">HOLD")) {
        if (has("ERROR: the ")) {
            S.OvpnState = 5;
            S.OvpnEvent = 4;
        } else if (has(">STATE")) {
            if (has("CONNECTED,SUCCESS"))
                S.OvpnState = 7;
            if (has("CONNECTED,ERROR")) {
                S.OvpnState = 8;
                S.OvpnEvent = 2;
            }
            if (has("WAIT") || has("RESOLVE") || has("AUTH") || has("GET_CONFIG") || has("ASSIGN_IP") ||
                has("ADD_ROUTES") || has("TCP_CONNECT"))
                S.OvpnState = 6;
            if (has("EXITING,auth-failure") || has("RECONNECTING,auth-failure")) {
                S.OvpnState = 4;
                S.OvpnEvent = 3;
            }
            if (has("RECONNECTING,tls-error")) {
                S.OvpnState = 10;
                S.OvpnEvent = 6;
            }
            if (has("EXITING,init_instance") && S.OvpnState == 3) {
                S.OvpnState = 5;
                S.OvpnEvent = 4;
            }
            S.LastStateLine = line;
            if (has("RECONNECTING,connection-reset") && S.TunnelEstablished) {
                StopTunnel();
                S.OvpnEvent = 1;
            }
        } else if (has(">PASSWORD")) {
            if (has(">PASSWORD:Verification Failed")) {
                if (S.InSequence) {
                    S.OvpnState = 4;
                    S.OvpnEvent = 3;
                } else {
                    StopTunnel();
                    S.OvpnEvent = 1;
                }
            } else if (has("Auth")) {
                S.OvpnState = 2;
            } else if (has("HTTP Proxy") && S.OvpnState != 4) {
                S.OvpnState = 3;
            }
        } else if (has("SUCCESS")) {
            S.LastSuccessLine = line;
            if (has("CONNECTED,SUCCESS"))
                S.OvpnState = 7;
        }
    } else if (has("HOLD:Waiting for hold release")) {
        S.OvpnState = 1;
    }
    Q_EMIT lineReceived(line);
    Q_EMIT changed();
}

} // namespace quarvo::client
