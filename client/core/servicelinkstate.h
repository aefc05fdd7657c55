#pragma once

#include <QString>
#include <QtGlobal>

namespace quarvo::client {

// OpenVPN's last seen state as the relayed management lines show it. The numbers are the codes the logs
// and the status monitor use.
enum class OvpnStateCode : quint8
{
    Idle = 0,
    Hold = 1,               // waiting for hold release
    AuthAsked = 2,          // asks for user name and password
    ProxyAuthAsked = 3,     // asks for the proxy user name and password
    AuthFailed = 4,         // authentication failed
    StartupError = 5,       // start-up error (reported as a failed proxy authentication)
    Connecting = 6,         // WAIT, RESOLVE, AUTH, GET_CONFIG, ASSIGN_IP, ADD_ROUTES, TCP_CONNECT
    Connected = 7,          // CONNECTED,SUCCESS
    ConnectedWithError = 8, // CONNECTED,ERROR
    TimedOut = 9,           // no tunnel within the tunnel wait
    TlsError = 10,          // RECONNECTING,tls-error
};

// The last notable OpenVPN event, mostly the reason of a failure.
enum class OvpnEventCode : quint8
{
    None = 0,
    Terminated = 1,         // told to end: connection reset after the tunnel was up, or password rejected
                            // outside a tunnel start
    ConnectedWithError = 2, // with OvpnStateCode::ConnectedWithError
    AuthFailed = 3,         // with OvpnStateCode::AuthFailed
    StartupError = 4,       // with OvpnStateCode::StartupError
    TimedOut = 5,           // with OvpnStateCode::TimedOut
    TlsError = 6,           // with OvpnStateCode::TlsError
};

// OpenVPN as the service link last saw it (relayed management lines). Written by the service link only,
// except CancelRequested, which the progress window, the close sequence and the version-2 disconnect set,
// and OvpnEvent, which the status monitor clears after reporting it.
struct ServiceLinkState
{
    OvpnStateCode OvpnState = OvpnStateCode::Idle;
    OvpnEventCode OvpnEvent = OvpnEventCode::None;
    QString LastLine;
    QString LastStateLine;
    QString LastSuccessLine;
    bool CancelRequested = false;
    bool WaitTimedOut = false;
    bool SendTimedOut = false;
    bool InSequence = false;
    bool TunnelEstablished = false;
};

} // namespace quarvo::client
