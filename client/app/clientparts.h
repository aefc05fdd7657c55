#pragma once

// The operations of the client's other parts that start-up, the toolbar handlers and the close sequence
// call. TMainController calls them through IClientParts; TClientParts forwards each one to the class that
// owns it. Classes whose operations are marked "not built yet" do nothing so far.

#include "client/app/mainstate.h"
#include "client/connection/ovpnconnector.h"
#include "client/connection/reachability.h"

#include <QString>

namespace quarvo::client {

class IMainWindow;

class IClientParts
{
public:
    virtual ~IClientParts() = default;

    // Connection sequence
    virtual void StartServiceLink() = 0;
    // Portal pages
    virtual void FillServerList() = 0;
    virtual void SelectServerEntry() = 0;
    virtual void ApplyServerEntry() = 0;
    virtual void LoadStartPage() = 0;
    virtual void LoadLogoutPage() = 0;
    // Service link
    virtual bool StopTunnel() = 0;
    // Machine-network routes
    virtual void DeleteMachineRoutes() = 0;
    // Virtual ports
    virtual void SetVcomParameters(const QString &port1, const QString &name1, const QString &port2,
                                   const QString &name2) = 0;
    virtual void CreateVcomPorts() = 0;
    virtual void DeleteVcomPorts() = 0;
    virtual void DisconnectVcomPorts() = 0;
    virtual bool VcomLinkConnected(int channel) const = 0; // channel 1 or 2
    virtual int VcomPortColour(int channel) const = 0;     // 0xRRGGBB, or -1 for the plain panel colour
    // Network adapters
    virtual QString FindVpnAdapter() = 0;
};

// Connection sequence: service start-up and reset. Not built yet.
class TConnectionSequence
{
public:
    TConnectionSequence(MainState &state, IMainWindow &window);
    void StartServiceLink(); // not built yet
    void ResetServiceLink(); // not built yet

private:
    MainState &m_state;
    IMainWindow &m_window;
};

// Portal pages: server entries and page loaders.
class TPortalPages
{
public:
    TPortalPages(MainState &state, IMainWindow &window);
    // Fills the server box with the names of the non-empty server slots, in slot order.
    void FillServerList();
    void SelectServerEntry(); // not built yet
    void ApplyServerEntry();  // not built yet
    void LoadStartPage();     // not built yet
    void LoadLogoutPage();    // not built yet

private:
    MainState &m_state;
    IMainWindow &m_window;
};

// Machine-network routes. Not built yet.
class TMachineRoutes
{
public:
    explicit TMachineRoutes(MainState &state);
    void DeleteMachineRoutes(); // not built yet

private:
    MainState &m_state;
};

// Virtual serial ports. Not built yet.
class TVcomPorts
{
public:
    TVcomPorts() = default;
    void SetVcomParameters(const QString &port1, const QString &name1, const QString &port2,
                           const QString &name2); // not built yet
    void CreateVcomPorts();                       // not built yet
    void DeleteVcomPorts();                       // not built yet
    void DisconnectVcomPorts();                   // not built yet
    bool LinkConnected(int channel) const;
    int PortColour(int channel) const;
};

// The production set of parts, owned by the main window.
class TClientParts : public IClientParts
{
public:
    TClientParts(MainState &state, IMainWindow &window);

    TConnectionSequence Connection;
    TPortalPages Portal;
    TForm_ovpn_connector ServiceLink; // the link to the service, on the shared state.Link
    TReachability Reachability;
    TMachineRoutes Routes;
    TVcomPorts Vcom;

    void StartServiceLink() override { Connection.StartServiceLink(); }
    void FillServerList() override { Portal.FillServerList(); }
    void SelectServerEntry() override { Portal.SelectServerEntry(); }
    void ApplyServerEntry() override { Portal.ApplyServerEntry(); }
    void LoadStartPage() override { Portal.LoadStartPage(); }
    void LoadLogoutPage() override { Portal.LoadLogoutPage(); }
    bool StopTunnel() override { return ServiceLink.StopTunnel(); }
    void DeleteMachineRoutes() override { Routes.DeleteMachineRoutes(); }
    void SetVcomParameters(const QString &port1, const QString &name1, const QString &port2,
                           const QString &name2) override
    {
        Vcom.SetVcomParameters(port1, name1, port2, name2);
    }
    void CreateVcomPorts() override { Vcom.CreateVcomPorts(); }
    void DeleteVcomPorts() override { Vcom.DeleteVcomPorts(); }
    void DisconnectVcomPorts() override { Vcom.DisconnectVcomPorts(); }
    bool VcomLinkConnected(int channel) const override { return Vcom.LinkConnected(channel); }
    int VcomPortColour(int channel) const override { return Vcom.PortColour(channel); }
    QString FindVpnAdapter() override;
};

} // namespace quarvo::client
