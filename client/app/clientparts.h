#pragma once

// The client's parts, built and wired once for the main window. TClientParts owns each part, hands it the
// state group, settings and window roles it needs and connects parts with each other; it forwards
// nothing. The main window's controller holds references to the parts' interfaces.
//
// A new subsystem plugs in here: its class (in client/<name>/) becomes a member, built from the roles and
// state it takes, and the interface it offers replaces the pending stand-in (pendingparts.h).

#include "client/app/connectionsequence.h"
#include "client/app/statusmonitor.h"
#include "client/browser/browsercallbacks.h"
#include "client/browser/portalpages.h"
#include "client/connection/machineroutes.h"
#include "client/connection/ovpnconnector.h"
#include "client/connection/portalinfo.h"
#include "client/connection/reachability.h"
#include "client/core/mainstate.h"
#include "client/core/netadapters.h"
#include "client/core/settings.h"
#include "client/core/windowroles.h"
#include "client/devconfig/communication.h"
#include "client/devconfig/configunit.h"
#include "client/vcom/vcombridge.h"

namespace quarvo::client {

class TClientParts
{
public:
    TClientParts(MainState &state, tGlobal &settings, tServerList &servers, const WindowRoles &window);

    // Program end: the timers of the routes, the connection sequence and the status monitor stop.
    void StopTimers();

    TPortalPages Portal;
    TBrowserCallbacks Browser;        // the browser's console, download, authentication and dialog callbacks
    TForm_ovpn_connector ServiceLink; // the link to the service, on the shared state.Link
    TReachability Reachability;
    TPortalInfo PortalInfo;
    TVcomPorts Vcom;
    TMachineRoutes Routes; // on state.Routes; route polling and the portal info exchange
    TVpnAdapterCheck VpnAdapter;
    TConnectionSequence Connection;
    TStatusMonitor Status;
    // Device configuration: the telegram engine and the wizard's logic on the settings record; the wizard
    // reports through the message role, runs the portal page's scripts in the browser view and saves the
    // settings record with the server list. Its windows are the main window's.
    TFrm_Communication Communication;
    TForm_Config_Unit ConfigUnit;
};

} // namespace quarvo::client
