#pragma once

// What the main window's handlers ask of the connection subsystem: the connection sequence's start-up
// work, the service link's tunnel stop, the machine-network routes and the status tick. Each is a small
// interface of its own, implemented by the class that owns it; each timer belongs to the part that handles
// it, and the others start or stop it through these interfaces.

#include <QString>

namespace quarvo::client {

// The connection sequence: the service link's start-up (reachability, service check, connect, reset).
class IConnectionSequence
{
public:
    virtual ~IConnectionSequence() = default;
    virtual void StartServiceLink() = 0;
    // Re-makes the connection to the service after a failure (connect failures, repeated load errors).
    virtual void ResetServiceLink() = 0;
    // PnlInformation (and the progress window while it shows) from the page load and connect phase.
    virtual void UpdateProgressText() = 0;

    // The connect state machine's one-second steps (TimerConnectStateMachine).
    virtual void StartStateMachine() = 0;
    virtual void StopStateMachine() = 0;
    // The portal page asks for a version-2 connect or disconnect: it runs once, shortly, from the event
    // loop (TimerConnect2VPN_V2, 1000 ms; TimerDisConnect2VPN_V2, 100 ms).
    virtual void RequestConnectV2() = 0;
    virtual void RequestDisconnectV2() = 0;
    // The limit of a wait for a page (Timerout): StartTimeout clears Connection.TimedOut, which is set when
    // the limit passes. Its interval is the one the last login wait left (3000 ms at start).
    virtual void StartTimeout() = 0;
    virtual void StopTimeout() = 0;
    virtual int TimeoutMs() const = 0;
};

// The service's answer to one route command line: ok when it carried the command out; otherwise text
// says why (the route program's output, or the service's own reply when there is none).
struct RouteCommandResult
{
    bool ok = false;
    QString text;
};

// The service link, as far as the close sequence and the machine routes need it.
class IServiceLink
{
public:
    virtual ~IServiceLink() = default;
    // Asks OpenVPN to end ("ovpn signal SIGTERM"); true.
    virtual bool StopTunnel() = 0;
    // Sends a "route add ..." or "route delete ..." line and waits for the service's answer.
    virtual RouteCommandResult SendRouteCommand(const QString &routeLine) = 0;
};

// The routes to the machine networks added for the open machine.
class IMachineRoutes
{
public:
    virtual ~IMachineRoutes() = default;
    virtual void DeleteMachineRoutes() = 0;
    // Route polling while the version-1 tunnel is up (Timerqvo, every 2000 ms).
    virtual void StartRoutePolling() = 0;
    virtual void StopRoutePolling() = 0;
    // One exchange of the portal's info, repeated while its requests fail (TimerGetSetQRVInfo, 2000 ms).
    virtual void StartInfoExchange() = 0;
};

// The status tick (TimerStatus, every 1000 ms), owned by the status monitor.
class IStatusPolling
{
public:
    virtual ~IStatusPolling() = default;
    virtual void StartStatusPolling() = 0;
    virtual void StopStatusPolling() = 0;
};

} // namespace quarvo::client
