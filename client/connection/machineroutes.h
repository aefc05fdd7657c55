#pragma once

// The routes to the machine network the user works with: the portal says which machine it is (its info
// answer), this class adds, replaces or removes the two routes through the tunnel with the service's
// route command, and starts or stops the virtual serial links to the machine's router. Every added route
// passes the route guard first.

#include "client/connection/routeguard.h"
#include "client/core/connectionif.h"
#include "client/core/mainstate.h"
#include "client/core/portalinfoif.h"
#include "client/core/settings.h"
#include "client/core/vcomports.h"
#include "client/core/windowroles.h"

#include <QObject>
#include <QTimer>
#include <functional>

namespace quarvo::client {

class TMachineRoutes : public QObject, public IMachineRoutes
{
    Q_OBJECT
public:
    // The parts it calls.
    struct Parts
    {
        IPortalInfo &portal;
        IServiceLink &link;
        IVcomPorts &vcom;
        IMessages &messages;
    };
    // The intervals of its two timers; the defaults are the product's values, tests may change them.
    struct Timing
    {
        int routePollMs = 2000;    // Timerqvo
        int infoExchangeMs = 2000; // TimerGetSetQRVInfo
    };

    TMachineRoutes(RoutesState &routes, const ConnectionState &connection, const ServiceLinkState &link,
                   const tGlobal &settings, const Parts &parts, QObject *parent = nullptr);

    void setTiming(const Timing &timing);

    // Asks the portal and acts on its answer; 0, or the code when an error was reported to the user.
    int UpdateMachineRoutes();
    // Removes the two routes added for the machine.
    void DeleteMachineRoutes() override;
    void StartRoutePolling() override { m_poll.start(); }
    void StopRoutePolling() override { m_poll.stop(); }
    void StartInfoExchange() override { m_infoExchange.start(); }
    bool RoutePolling() const { return m_poll.isActive(); }
    bool InfoExchanging() const { return m_infoExchange.isActive(); }
    void StopTimers() // program end
    {
        m_poll.stop();
        m_infoExchange.stop();
    }
    // Polling: runs an update and goes on while no error was reported (code 0 is reported too, although
    // the update's result is then 0).
    void TimerqvoTimer();
    // One update, repeated while the requests fail without having been reported yet.
    void TimerGetSetQRVInfoTimer();

    // Where the guard takes the workstation's network state from (the kernel's by default).
    void setNetworkSource(std::function<WorkstationNetwork()> source) { m_networkSource = std::move(source); }

    // The guard for routes through the given gateway, as the next route add would use it.
    TRouteGuard Guard(const QString &gateway) const;

private:
    bool addRoutes(const QString &network, const QString &mask, const QString &host, const QString &gateway);
    bool replaceRoute(const QString &network, const QString &mask, const QString &gateway);
    bool guardAllows(const TRouteGuard &guard, const QString &network, const QString &mask);
    void reportRouteFailure(bool adding, const RouteCommandResult &result);

    RoutesState &R;
    const ConnectionState &m_connection;
    const ServiceLinkState &m_link;
    const tGlobal &m_settings;
    Parts m_parts;
    QTimer m_poll;         // Timerqvo
    QTimer m_infoExchange; // TimerGetSetQRVInfo
    std::function<WorkstationNetwork()> m_networkSource = &WorkstationNetwork::Current;
    bool m_updating = false;
    bool m_reported = false; // the last update showed the user an error
};

} // namespace quarvo::client
