#pragma once

// "Why can't I reach this address?": the answer of an address check and the small interface through which
// windows and the support report ask for one. The check itself (kernel look-ups, the route guard's rules,
// one bounded TCP connect) is TAddressCheck in client/connection.

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace quarvo::client {

struct TAddressCheckRequest
{
    QString address; // an IPv4 or IPv6 address as text
    int port = -1;   // a TCP port to try (1..65535); -1: none, or the router's serial ports for the router
};

// One bounded TCP connect of a check.
struct TConnectAttempt
{
    enum Outcome
    {
        Connected,
        Refused,     // the peer answered with a reset: nothing listens there
        TimedOut,    // no answer within the check's time limit
        Unreachable, // the kernel or a router said the host or network cannot be reached
        Failed       // any other error (errorText says which)
    };
    quint16 port = 0;
    Outcome outcome = Failed;
    qint64 elapsedMs = 0;
    QString errorText; // the socket's own text; "" when connected
};

struct TAddressCheckResult
{
    enum Verdict
    {
        InvalidAddress,  // the text is no address
        LookupFailed,    // the kernel's tables could not be read
        NoRoute,         // the kernel has no route to the address
        OwnAddress,      // an address of this computer
        Shadowed,        // a route through the tunnel holds it, but the kernel sends it elsewhere
        InterfaceDown,   // the interface of the route is down or has no carrier
        NeighbourFailed, // the next hop does not answer address resolution
        PortOpen,
        PortRefused,
        PortTimedOut,
        PortUnreachable,
        PortFailed,
        Routed // routed, nothing wrong seen, no port tried
    };

    QString address;
    int port = -1;
    Verdict verdict = InvalidAddress;
    QString summary;   // the answer in one sentence
    QStringList facts; // the facts behind it, one plain sentence each, in the order of the look-ups

    // The facts as values, for callers that want more than the text.
    QString interfaceName;         // of the route the kernel would use; "" when none
    QString gateway;               // "" for a destination on the link itself
    QString sourceAddress;         // the source address the kernel would pick
    QString table;                 // "main", "local" or the table's number
    bool throughTunnel = false;    // the route's interface is the tunnel's
    bool tunnelKnown = false;      // a tunnel interface was known at the time of the check
    QString interfaceState;        // "up", "down", "up, no carrier"
    QString neighbourState;        // of the next hop: "reachable", "failed", ...; "" when not looked up
    QString neighbourLinkAddress;  // aa:bb:cc:dd:ee:ff; "" when none
    QStringList overlappingRoutes; // other routes and local networks that hold the address
    QStringList sockets;           // existing TCP sockets to the address
    QList<TConnectAttempt> connects;

    // The summary, then the facts, one per line: what the view shows and the report stores.
    QString toText() const;
};

inline QString TAddressCheckResult::toText() const
{
    QString text = summary + QLatin1Char('\n');
    for (const QString &fact : facts)
        text += QStringLiteral("- ") + fact + QLatin1Char('\n');
    return text;
}

// Runs checks. `done` is called once, on the event thread, after the look-ups and the bounded connects;
// never from within Start itself.
class IAddressCheck
{
public:
    virtual ~IAddressCheck() = default;
    virtual void Start(const TAddressCheckRequest &request,
                       std::function<void(const TAddressCheckResult &)> done) = 0;
};

} // namespace quarvo::client
