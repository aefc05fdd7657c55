#pragma once

// What the main window's handlers ask of the connection subsystem: the connection sequence's start-up
// work, the service link's tunnel stop and the machine-network routes. Each is a small interface of its
// own, implemented by the class that owns it.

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
};

} // namespace quarvo::client
