#pragma once

// The state the main window shares with the client's connection and browser logic. One instance lives as
// long as the main window; every logic class gets a reference to it and reads and writes the fields
// directly, all on the event thread. Names are the ones the handlers use.

#include "client/connection/servicelinkstate.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

namespace quarvo::client {

// Values of MainState::VpnState, the connection state handed to the portal page.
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

struct MainState
{
    // Command line and start-up
    bool StartMinimized = false;
    bool CmdConnect = false;
    QString CmdUser;
    QString CmdPassword;
    QString CmdServerEntry;
    quint8 StartMode = 0; // 0 nothing, 1 user, 2 server entry, 3 both
    bool Closing = false;
    bool FirstShowDone = false;
    bool AutoLoginDone = false;

    // Credentials of the current connection
    QString CurrentUser;
    QString CurrentPassword;
    QString CurrentProxyUser;
    QString CurrentProxyPassword;

    // Connection sequence
    bool ConnectRequested = false;
    bool V1Connected = false;
    bool ConnectInProgress = false;
    bool V2Connecting = false;
    bool V2Connected = false;
    QString PhaseText;
    QString StateDetail;
    QString VpnIp;
    bool TimedOut = false; // set when Timerout fires

    // Page requests carried out by the connect state machine at its next tick
    bool ReloadRequested = false;
    bool LogoutPageRequested = false;
    bool ErrorPageRequested = false;
    bool ProxyErrorPageRequested = false;

    // Machine-network routes
    bool MachineRoutesAdded = false;
    bool RoutesReplaced = false;
    bool VcomActive = false;
    QString RouteAddCommand1;
    QString RouteAddCommand2;
    QString RouteHost;
    QString RouteLabel;
    qint32 InfoFailures = 0;

    // Status monitor
    bool TunnelUp = false;
    qint32 TrayIconWanted = 0;
    qint32 TrayIconShown = 0;
    qint32 VpnState = vpnstate::NotConnected;
    qint32 LastPushedVpnState = 0;
    QDateTime ConnectStartTime;

    // Portal pages
    bool PageLoading = false;
    bool StartPagePending = false;
    QString LocalStartPage;
    int LoadErrorCount = 0;
    bool InfoRefreshAfterLoad = false;
    bool V2DisconnectAfterLoad = false;
    bool PortalLoggedIn = false;

    // Browser callbacks
    bool UnitDownloadExpected = false;
    bool UnitDownloadRunning = false;
    QString UnitSerial;
    QString UnitName;
    QString UnitDeviceType;
    int ProxyAuthRetries = 0;

    // The service link's view of OpenVPN
    ServiceLinkState Link;
};

} // namespace quarvo::client
