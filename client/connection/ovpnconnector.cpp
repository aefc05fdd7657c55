#include "client/connection/ovpnconnector.h"

#include "client/core/waits.h"

#include <QAbstractSocket>
#include <QNetworkProxy>
#include <QStringDecoder>
#include <QTcpSocket>

namespace quarvo::client {

QString ConnectedStateField(const QString &stateLine, int index)
{
    if (!stateLine.contains(QLatin1String("CONNECTED,SUCCESS")))
        return {};
    const qsizetype start = stateLine.indexOf(QLatin1String(">STATE:"));
    return stateLine.mid(start < 0 ? 0 : start).split(QLatin1Char(',')).value(index).trimmed();
}

namespace {
// The longest line read from the service: its replies and OpenVPN's relayed console lines are short (the
// service cuts the console's at 2048 bytes). A longer one is no service's: the connection is closed.
constexpr qsizetype ServiceLineLimit = 64 * 1024;
// What the socket holds for the link while a line's handler waits in a nested event loop.
constexpr qint64 ServiceReadBufferBytes = 1024 * 1024;
// Trace lines kept (the diagnostic window shows as many); older ones are dropped.
constexpr qsizetype TraceLimit = 5000;
} // namespace

TForm_ovpn_connector::TForm_ovpn_connector(const tGlobal &settings, ServiceLinkState *state, QObject *parent)
    : QObject(parent), m_settings(settings), m_ownState(state ? nullptr : new ServiceLinkState),
      S(state ? *state : *m_ownState), m_socket(new QTcpSocket(this))
{
    // The service is local: the browser's proxy, set for the whole program, never applies to it.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    m_socket->setReadBufferSize(ServiceReadBufferBytes);
    m_lines = LineSplitter({LineSplitter::LineEnd::Cr, ServiceLineLimit});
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
    // Handling a line may wait in a nested event loop; the socket does not signal again for bytes that
    // arrived meanwhile, so whatever is buffered after the handlers returned is taken here as well.
    connect(m_socket, &QTcpSocket::readyRead, this, [this] {
        do
            IdTelnetDataAvailable(m_socket->readAll());
        while (m_socket->bytesAvailable() > 0);
    });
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
    if (m_trace.size() > TraceLimit)
        m_trace.remove(0, m_trace.size() - TraceLimit);
    Q_EMIT traceAdded(text);
}

void TForm_ovpn_connector::pause(int ms)
{
    if (ms > 0)
        WaitMilliseconds(ms);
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
    // A new connection: no route answer is owed any more.
    m_routeSent = m_routeAnswered = 0;
    m_routeCollecting = false;
    m_routeResults.clear();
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
    // The line goes out in UTF-8 (what OpenVPN and its account checks see as the user typed it), ending
    // with CR LF.
    const QByteArray bytes = command.toUtf8() + "\r\n";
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
    WaitUntil([this] { return !S.LastLine.isEmpty() || S.SendTimedOut; }, m_timing.replyWaitMs + 1000,
              {{this, &TForm_ovpn_connector::changed}});
    TimerTimeoutSNDCMD.stop();
    return true;
}

QString TForm_ovpn_connector::StartCommandLine() const
{
    const tGlobal &g = m_settings;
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
    WaitUntil([&] { return done() || timedOutFlag; }, ms + 1000, {{this, &TForm_ovpn_connector::changed}});
    timer.stop();
    return done();
}

bool TForm_ovpn_connector::StartOpenVPN()
{
    S.LastStateLine.clear();
    SendCommand(StartCommandLine());
    S.WaitTimedOut = false;
    TimerTimeout.start(m_timing.holdWaitMs);
    WaitUntil([this] { return S.WaitTimedOut || S.CancelRequested || S.OvpnState == OvpnStateCode::Hold; },
              m_timing.holdWaitMs + 1000, {{this, &TForm_ovpn_connector::changed}});
    TimerTimeout.stop();
    if (S.OvpnState == OvpnStateCode::Hold)
        return true;
    if (S.WaitTimedOut)
        StopTunnel();
    return false;
}

bool TForm_ovpn_connector::SendStop()
{
    const bool sent = SendCommand(QStringLiteral("stop"));
    S.OvpnState = OvpnStateCode::Idle;
    return sent;
}

TunnelResult TForm_ovpn_connector::StartTunnel(const QString &user, const QString &password,
                                               const QString &proxyUser, const QString &proxyPassword)
{
    using St = OvpnStateCode;
    using Step = TunnelStep;
    S.CancelRequested = false;
    if (!StartOpenVPN())
        return TunnelResult::NotStarted;
    TunnelResult result = TunnelResult::NoTunnel;
    S.TunnelEstablished = false;
    S.InSequence = true;
    S.OvpnEvent = OvpnEventCode::None;
    StateOn();
    QueryState();
    HoldOff();
    HoldRelease();

    S.WaitTimedOut = false;
    TimerTimeout.start(m_timing.tunnelWaitMs);
    Step step = Step::WaitAuthQuery;
    bool finished = false;
    while (!finished) {
        const Step before = step;
        const St state = S.OvpnState;
        switch (step) {
        case Step::WaitAuthQuery:
            if (state == St::AuthAsked)
                step = Step::SendAuth;
            else if (state == St::Connecting)
                step = Step::Connecting;
            else if (state == St::Connected)
                step = Step::Established;
            break;
        case Step::SendAuth:
            step = SendAuthCredentials(user, password) ? Step::AfterAuth : Step::SendFailed;
            break;
        case Step::AfterAuth:
            // OpenVPN's states come in bursts: the tunnel may already be up when this step first looks.
            if (state == St::Connecting)
                step = Step::Connecting;
            else if (state == St::Connected)
                step = Step::Established;
            else if (state == St::ProxyAuthAsked)
                step = Step::SendProxyAuth;
            else if (state == St::AuthFailed || state == St::TlsError)
                step = Step::Failed;
            break;
        case Step::Connecting:
            if (state == St::ProxyAuthAsked)
                step = Step::SendProxyAuth;
            else if (state == St::Connected)
                step = Step::Established;
            else if (state == St::AuthFailed || state == St::ConnectedWithError || state == St::TlsError)
                step = Step::Failed;
            break;
        case Step::SendProxyAuth:
            step = SendProxyCredentials(proxyUser, proxyPassword) ? Step::AfterProxyAuth : Step::SendFailed;
            break;
        case Step::AfterProxyAuth:
            if (state == St::Connecting)
                step = Step::Connecting;
            else if (state == St::Connected)
                step = Step::Established;
            else if (state == St::StartupError)
                step = Step::StartupError;
            else if (state == St::AuthFailed)
                step = Step::Failed;
            break;
        case Step::Established:
            S.TunnelEstablished = true;
            result = TunnelResult::Up;
            finished = true;
            break;
        case Step::StartupError:
        case Step::SendFailed:
            finished = true;
            break;
        case Step::Failed:
            StopTunnel();
            finished = true;
            break;
        }
        if (finished)
            break;
        if (S.WaitTimedOut || S.CancelRequested) {
            StopTunnel();
            if (S.WaitTimedOut) {
                S.OvpnState = St::TimedOut;
                S.OvpnEvent = OvpnEventCode::TimedOut;
            } else {
                S.OvpnState = St::Idle;
                S.OvpnEvent = OvpnEventCode::None;
            }
            break;
        }
        // A step that moved on is acted on at once; otherwise wait for the next line, flag or time-out.
        if (step == before) {
            WaitUntil([&] { return S.OvpnState != state || S.WaitTimedOut || S.CancelRequested; },
                      m_timing.tunnelWaitMs + 1000, {{this, &TForm_ovpn_connector::changed}});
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
    if (S.OvpnState == OvpnStateCode::Connecting || S.OvpnState == OvpnStateCode::Connected)
        S.OvpnState = OvpnStateCode::Idle;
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

RouteCommandResult TForm_ovpn_connector::SendRouteCommand(const QString &routeLine)
{
    if (!isConnected())
        return {false, QStringLiteral("not connected to the service")};
    const QByteArray bytes = routeLine.toUtf8() + "\r\n";
    if (m_socket->write(bytes) != bytes.size())
        return {false, QStringLiteral("could not send to the service")};
    m_socket->flush();
    trace(QStringLiteral("SND: ") + routeLine);
    // A ticket in the order of sending: a route command sent from another handler while this one waits
    // gets the answer after this one's.
    const quint64 ticket = m_routeSent++;
    const bool answered = WaitUntil([&] { return m_routeResults.contains(ticket); }, m_timing.routeWaitMs,
                                    {{this, &TForm_ovpn_connector::changed}});
    if (!answered) {
        // Whatever comes later for this command must not be taken for the next one's answer.
        m_routeResults.insert(ticket, {});
        return {false, QStringLiteral("no answer from the service")};
    }
    return m_routeResults.take(ticket);
}

void TForm_ovpn_connector::routeReplyLine(const QString &line)
{
    // Drops the results of commands that gave up waiting, in order.
    auto complete = [this] {
        m_routeCollecting = false;
        const quint64 ticket = m_routeAnswered++;
        if (m_routeResults.contains(ticket))
            m_routeResults.remove(ticket); // its sender stopped waiting
        else
            m_routeResults.insert(ticket, m_routeCurrent);
    };
    if (m_routeAnswered >= m_routeSent || line.startsWith(QLatin1String("MANAGEMENT ")))
        return;
    if (!m_routeCollecting) {
        const bool ok = line.startsWith(QLatin1String("OK"));
        if (!ok && !line.startsWith(QLatin1String("FAIL")))
            return;
        QString word = line.trimmed();
        if (word.endsWith(QLatin1Char(',')))
            word.chop(1);
        m_routeCurrent = {ok, ok ? QString() : word};
        // "OK, " and "FAIL, " are followed by the program's output up to an empty line; "OK" or "FAIL"
        // alone is the whole answer.
        if (line.startsWith(QLatin1String("OK, ")) || line.startsWith(QLatin1String("FAIL, ")))
            m_routeCollecting = true;
        else
            complete();
        return;
    }
    if (line.isEmpty()) {
        complete();
        return;
    }
    if (m_routeCurrent.ok)
        return;
    // The program's output replaces the bare "FAIL,".
    if (m_routeCurrent.text.startsWith(QLatin1String("FAIL")))
        m_routeCurrent.text = line.trimmed();
    else
        m_routeCurrent.text += QLatin1Char(' ') + line.trimmed();
}

void TForm_ovpn_connector::IdTelnetDataAvailable(const QByteArray &block)
{
    // Take the complete lines out first: handling a line may wait and so run other events.
    QList<QByteArray> lines;
    const bool withinLimit = m_lines.feed(block, lines);
    if (!withinLimit) {
        trace(QStringLiteral("Telnet: a line longer than %1 bytes arrived; the connection is closed")
                  .arg(ServiceLineLimit));
        m_socket->abort();
    }
    for (const QByteArray &line : lines)
        HandleLine(DecodeLine(line));
}

QString TForm_ovpn_connector::DecodeLine(const QByteArray &bytes)
{
    // UTF-8 where the bytes are valid UTF-8; anything else came in an 8-bit encoding, read as Latin-1.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

void TForm_ovpn_connector::HandleLine(const QString &line)
{
    trace(QStringLiteral("RCV: ") + line + QLatin1Char('\r'));
    S.LastLine = line;
    routeReplyLine(line);
    using St = OvpnStateCode;
    using Ev = OvpnEventCode;
    auto has = [&line](const char *text) { return line.contains(QLatin1String(text)); };
    if (!has(">HOLD")) {
        if (has("ERROR: the ")) {
            S.OvpnState = St::StartupError;
            S.OvpnEvent = Ev::StartupError;
        } else if (has(">STATE")) {
            if (has("CONNECTED,SUCCESS"))
                S.OvpnState = St::Connected;
            if (has("CONNECTED,ERROR")) {
                S.OvpnState = St::ConnectedWithError;
                S.OvpnEvent = Ev::ConnectedWithError;
            }
            if (has("WAIT") || has("RESOLVE") || has("AUTH") || has("GET_CONFIG") || has("ASSIGN_IP") ||
                has("ADD_ROUTES") || has("TCP_CONNECT"))
                S.OvpnState = St::Connecting;
            if (has("EXITING,auth-failure") || has("RECONNECTING,auth-failure")) {
                S.OvpnState = St::AuthFailed;
                S.OvpnEvent = Ev::AuthFailed;
            }
            if (has("RECONNECTING,tls-error")) {
                S.OvpnState = St::TlsError;
                S.OvpnEvent = Ev::TlsError;
            }
            if (has("EXITING,init_instance") && S.OvpnState == St::ProxyAuthAsked) {
                S.OvpnState = St::StartupError;
                S.OvpnEvent = Ev::StartupError;
            }
            S.LastStateLine = line;
            if (has("RECONNECTING,connection-reset") && S.TunnelEstablished) {
                StopTunnel();
                S.OvpnEvent = Ev::Terminated;
            }
        } else if (has(">PASSWORD")) {
            if (has(">PASSWORD:Verification Failed")) {
                if (S.InSequence) {
                    S.OvpnState = St::AuthFailed;
                    S.OvpnEvent = Ev::AuthFailed;
                } else {
                    StopTunnel();
                    S.OvpnEvent = Ev::Terminated;
                }
            } else if (has("Auth")) {
                S.OvpnState = St::AuthAsked;
            } else if (has("HTTP Proxy") && S.OvpnState != St::AuthFailed) {
                S.OvpnState = St::ProxyAuthAsked;
            }
        } else if (has("SUCCESS")) {
            S.LastSuccessLine = line;
            if (has("CONNECTED,SUCCESS"))
                S.OvpnState = St::Connected;
        }
    } else if (has("HOLD:Waiting for hold release")) {
        S.OvpnState = St::Hold;
    }
    Q_EMIT lineReceived(line);
    Q_EMIT changed();
}

} // namespace quarvo::client
