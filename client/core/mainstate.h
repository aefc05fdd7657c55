#pragma once

// The state the main window shares with the client's connection and browser logic. One instance lives as
// long as the main window, all on the event thread. It is grouped by owner: each subsystem writes its own
// group (and reads the others'); a logic class gets a reference to the groups it needs. Field names are
// the ones the handlers use.

#include "client/core/servicelinkstate.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

namespace quarvo::client {

// Values of StatusState::VpnState, the connection state handed to the portal page.
namespace vpnstate {
constexpr int NotConnected = 0;
constexpr int Connecting = 1;
constexpr int CredentialsAsked = 2;
constexpr int Connected = 3;
constexpr int ConnectedWithRoutes = 4;
constexpr int ConnectFailed = 254;
constexpr int AuthFailed = 255;
} // namespace vpnstate

// Pictures of the tray icon (image list index).
namespace traypicture {
constexpr int NotConnected = 0;
constexpr int Connecting = 1;
constexpr int CredentialsAsked = 2;
constexpr int Connected = 3;
constexpr int ConnectedWithRoutes = 4;
constexpr int Count = 5;
} // namespace traypicture

// Command line, start-up and shut-down: written by the main window's controller.
struct StartupState
{
    bool StartMinimized = false;
    bool CmdConnect = false;
    QString CmdUser;
    QString CmdPassword;
    QString CmdServerEntry;
    quint8 StartMode = 0; // 0 nothing, 1 user, 2 server entry, 3 both
    bool Closing = false;
    bool FirstShowDone = false;
    bool AutoLoginDone = false;
};

// The connection sequence: credentials of the current connection and the sequence's progress.
struct ConnectionState
{
    QString CurrentUser;
    QString CurrentPassword;
    QString CurrentProxyUser;
    QString CurrentProxyPassword;

    bool ConnectRequested = false;
    bool V1Connected = false;
    bool ConnectInProgress = false;
    bool V2Connecting = false;
    bool V2Connected = false;
    QString PhaseText;
    QString StateDetail;
    QString VpnIp;
    bool TimedOut = false; // set when Timerout fires
};

// Machine-network routes and the machine connection they belong to.
struct RoutesState
{
    bool MachineRoutesAdded = false;
    bool RoutesReplaced = false;
    bool VcomActive = false;
    QString RouteAddCommand1;
    QString RouteAddCommand2;
    QString RouteHost;
    QString RouteLabel;
    qint32 InfoFailures = 0;
};

// Portal pages and browser callbacks.
struct PortalState
{
    bool PageLoading = false;
    bool StartPagePending = false;
    QString LocalStartPage;
    int LoadErrorCount = 0;
    bool InfoRefreshAfterLoad = false;
    bool V2DisconnectAfterLoad = false;
    bool PortalLoggedIn = false;
    // The engine shows its error page: the last load of the main frame failed (the page's address stays
    // the one that failed).
    bool EngineErrorPage = false;

    bool UnitDownloadExpected = false;
    bool UnitDownloadRunning = false;
    QString UnitSerial;
    QString UnitName;
    QString UnitDeviceType;
    int ProxyAuthRetries = 0;

    // Page requests: set by the page and browser logic, carried out and cleared by the connect state
    // machine at its next tick.
    bool ReloadRequested = false;
    bool LogoutPageRequested = false;
    bool ErrorPageRequested = false;
    bool ProxyErrorPageRequested = false;
};

// The status monitor.
struct StatusState
{
    bool TunnelUp = false;
    qint32 TrayIconWanted = 0;
    qint32 TrayIconShown = 0;
    qint32 VpnState = vpnstate::NotConnected;
    qint32 LastPushedVpnState = 0;
    QDateTime ConnectStartTime;
};

struct MainState
{
    StartupState Startup;
    ConnectionState Connection;
    RoutesState Routes;
    PortalState Portal;
    StatusState Status;
    // The service link's view of OpenVPN
    ServiceLinkState Link;
};

} // namespace quarvo::client
