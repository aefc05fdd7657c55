#pragma once

// Stand-ins for the parts whose subsystems are not built yet, so the main window runs as far as it is
// built. Each names what it does not do; the subsystem's own class replaces it in TClientParts.

#include "client/browser/portalpagesif.h"
#include "client/connection/connectionif.h"
#include "client/connection/portalinfoif.h"
#include "client/foundation/settings.h"
#include "client/foundation/windowroles.h"
#include "client/vcom/vcomports.h"

namespace quarvo::client {

// Virtual serial ports. Not built yet: no ports are made, no link is ever connected.
class TPendingVcomPorts : public IVcomPorts
{
public:
    void SetVcomParameters(const QString &, const QString &, const QString &, const QString &) override {}
    void CreateVcomPorts() override {}
    void ConnectVcomPorts(const QString &, const QString &) override {}
    void DisconnectVcomPorts() override {}
    void DeleteVcomPorts() override {}
    bool VcomLinkConnected(int) const override { return false; }
    int VcomPortColour(int) const override { return -1; }
};

} // namespace quarvo::client
