#pragma once

// What the rest of the client asks of the portal pages: the server entries behind the server box and the
// pages the main window's handlers load.

namespace quarvo::client {

class IPortalPages
{
public:
    virtual ~IPortalPages() = default;

    // Fills the server box with the names of the non-empty server slots, in slot order.
    virtual void FillServerList() = 0;
    // Selects the start server entry in the server box and makes it active.
    virtual void SelectServerEntry() = 0;
    // Makes the entry shown in the server box the active one.
    virtual void ApplyServerEntry() = 0;
    virtual void LoadStartPage() = 0;
    virtual void LoadLogoutPage() = 0;
    // The in-tunnel autologin page (version 1), the local error page and the proxy error page.
    virtual void LoadAutoLoginPage() = 0;
    virtual void LoadErrorPage() = 0;
    virtual void LoadProxyErrorPage() = 0;
    // Hands the connection state (VpnState) to the page; the status monitor calls it when the state changed.
    virtual void PushVpnState() = 0;
};

} // namespace quarvo::client
