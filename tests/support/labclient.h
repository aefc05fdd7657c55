#pragma once

#include "client/core/settings.h"
#include "tests/support/labsupport.h"

// The client's settings for the lab's VPN server: its configuration file, its address for the name and
// reachability checks, no proxy and the port found by the port check.
namespace quarvo::test {

inline void useLabServer(client::tGlobal &settings)
{
    settings.OvpnConfigFile = QStringLiteral("quarvo.ovpn");
    settings.vpnServerDNSIP = QString::fromLatin1(LabInstance::serverAddress);
    settings.vpnServerCheckIP = QString::fromLatin1(LabInstance::serverAddress);
    settings.use_proxy = QStringLiteral("none");
    settings.port = 0;
    settings.port_choice = 0;
}

} // namespace quarvo::test
