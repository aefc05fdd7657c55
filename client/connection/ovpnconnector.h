#pragma once

#include "client/core/connectionif.h"
#include "client/core/servicelinkstate.h"
#include "client/core/settings.h"
#include "shared/linesplitter.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <memory>

class QTcpSocket;

namespace quarvo::client {

// Field `index` of an OpenVPN state line that reports the tunnel up
// (">STATE:time,CONNECTED,SUCCESS,local,remote,port,..."); empty for any other line.
QString ConnectedStateField(const QString &stateLine, int index);

// Time limits and pauses of the service link; the defaults are the product's values, tests may shorten
// the pauses.
struct ConnectorTiming
{
    int connectPauseMs = 1000;    // after connecting to the service
    int replyWaitMs = 2000;       // SendCommand's wait for a reply line
    int holdWaitMs = 12000;       // StartOpenVPN: OpenVPN at its hold
    int tunnelWaitMs = 120000;    // StartTunnel: tunnel up
    int statePauseMs = 1000;      // after "ovpn state on" and "ovpn state"
    int credentialPauseMs = 1000; // before the user name
    int passwordPauseMs = 500;    // between user name and password
    int routeWaitMs = 5000;       // SendRouteCommand: the service's answer (the route program has run)
};

// The outcome of a tunnel start.
enum class TunnelResult : int
{
    NotStarted = -1, // the service did not bring OpenVPN to its hold
    NoTunnel = 0,    // OpenVPN started, no tunnel came up (OvpnState and OvpnEvent tell why)
    Up = 1,
};

// The steps of StartTunnel's sequence; the numbers are the ones its trace and the logs use.
enum class TunnelStep : int
{
    WaitAuthQuery = 1,
    SendAuth = 2,
    AfterAuth = 3,
    Connecting = 10,
    SendProxyAuth = 20,
    AfterProxyAuth = 21,
    Established = 250,
    StartupError = 253,
    Failed = 254, // stops OpenVPN
    SendFailed = 255,
};

// The client's link to the service's command interface: one TCP connection to 127.0.0.1:7800, command
// lines out, reply lines and relayed OpenVPN management lines in. The relayed lines are folded into
// OvpnState and OvpnEvent, which the connection sequence and the status monitor read. Operations that
// wait keep the event loop running, so other handlers (and other calls of this class) may run meanwhile.
class TForm_ovpn_connector : public QObject, public IServiceLink
{
    Q_OBJECT
public:
    // Reads the start command's values from the settings record. Works on the shared state record when one
    // is given (the main window's), else on one of its own.
    explicit TForm_ovpn_connector(const tGlobal &settings, ServiceLinkState *state = nullptr,
                                  QObject *parent = nullptr);
    ~TForm_ovpn_connector() override;

    void setServiceEndpoint(const QHostAddress &address, quint16 port);
    void setTiming(const ConnectorTiming &timing) { m_timing = timing; }
    const ConnectorTiming &timing() const { return m_timing; }

    bool ConnectService();
    bool DisconnectService();
    bool isConnected() const;
    bool SendCommand(const QString &command);
    QString StartCommandLine() const;
    bool StartOpenVPN();
    bool SendStop();
    TunnelResult StartTunnel(const QString &user, const QString &password, const QString &proxyUser,
                             const QString &proxyPassword);
    bool StopTunnel() override;
    bool SignalRestart();
    bool HoldRelease();
    bool HoldOff();
    bool StateOn();
    bool StateOff();
    bool QueryState();
    bool SendAuthCredentials(const QString &user, const QString &password);
    bool SendProxyCredentials(const QString &proxyUser, const QString &proxyPassword);
    // The service answers "OK, " or "FAIL, " followed by the route program's output and an empty line, or
    // "FAIL" when it refused the line. No answer within the time limit counts as a failure.
    RouteCommandResult SendRouteCommand(const QString &routeLine) override;
    // A user name or password as one argument of an OpenVPN console command.
    static QString QuoteCredential(const QString &text);

    // One block of received bytes; complete lines are handled, an unterminated tail waits for the next block.
    void IdTelnetDataAvailable(const QByteArray &block);
    // One received line's text: UTF-8, or Latin-1 when the bytes are not valid UTF-8.
    static QString DecodeLine(const QByteArray &bytes);
    // The state and event rules for one received line.
    void HandleLine(const QString &line);

    // Set by others to make a running start or tunnel wait give up.
    void setCancelRequested(bool cancel);

    ServiceLinkState &State() { return S; }
    const ServiceLinkState &State() const { return S; }

    // The trace (the diagnostic window's memo).
    const QStringList &Memo1() const { return m_trace; }

Q_SIGNALS:
    // Something a wait may be waiting for has changed (a line, a flag, a timer).
    void changed();
    void traceAdded(const QString &text);
    void lineReceived(const QString &line);

private:
    void trace(const QString &text);
    void pause(int ms);
    bool waitLimited(QTimer &timer, bool &timedOutFlag, int ms, const std::function<bool()> &done);

    const tGlobal &m_settings;
    std::unique_ptr<ServiceLinkState> m_ownState;
    ServiceLinkState &S;
    QTcpSocket *m_socket;
    QHostAddress m_address = QHostAddress::LocalHost;
    quint16 m_port = 7800;
    ConnectorTiming m_timing;
    QStringList m_trace;
    // Received blocks into lines: a CR ends a line, an LF after it belongs to it; a tail waits.
    LineSplitter m_lines{{LineSplitter::LineEnd::Cr}};
    QTimer TimerTimeout;
    QTimer TimerTimeoutSNDCMD;

    // Route answers in the order of the commands (the service answers one client's lines in order).
    void routeReplyLine(const QString &line);
    quint64 m_routeSent = 0;     // route commands sent
    quint64 m_routeAnswered = 0; // route commands whose answer is complete
    bool m_routeCollecting = false;
    RouteCommandResult m_routeCurrent;
    QHash<quint64, RouteCommandResult> m_routeResults;
};

} // namespace quarvo::client
