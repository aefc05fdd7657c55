#pragma once

// What the rest of the client asks of the virtual serial ports: the main window's start-up, settings and
// close handlers, the machine routes (a machine connection starting or ending) and the status bar.

#include <QString>

namespace quarvo::client {

class IVcomPorts
{
public:
    virtual ~IVcomPorts() = default;

    // TCP port numbers and local port names of both channels, from the settings.
    virtual void SetVcomParameters(const QString &port1, const QString &name1, const QString &port2,
                                   const QString &name2) = 0;
    virtual void CreateVcomPorts() = 0;
    // Claims and connects the channels to the router at deviceAddress; vcomFlag is the portal's
    // virtual-COM flag as text ("0" or not a number connects none).
    virtual void ConnectVcomPorts(const QString &deviceAddress, const QString &vcomFlag) = 0;
    virtual void DisconnectVcomPorts() = 0;
    virtual void DeleteVcomPorts() = 0;
    virtual bool VcomLinkConnected(int channel) const = 0; // channel 1 or 2
    virtual int VcomPortColour(int channel) const = 0;     // 0xRRGGBB, or -1 for the plain panel colour
};

} // namespace quarvo::client
