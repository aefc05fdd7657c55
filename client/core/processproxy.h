#pragma once

// The proxy of the whole process, set in this one place: the client's own requests (reachability check,
// portal information) and the browser engine both follow Qt's application proxy. Version-1 servers always
// go direct; version 2 by use_proxy: "none" direct, "static" proxy_name:proxy_port, any other value the
// system's configuration.

#include "client/core/settings.h"

#include <QString>

namespace quarvo::client {

enum class ProxyMode
{
    Direct,
    Static,
    System
};

struct ProxyDecision
{
    ProxyMode mode = ProxyMode::Direct;
    QString host;
    quint16 port = 0;
};

ProxyDecision DecideProcessProxy(const tGlobal &settings);
// Sets Qt's application proxy from the active settings (a server entry selected, the settings confirmed);
// returns the decision.
ProxyDecision ApplyProcessProxy(const tGlobal &settings);

} // namespace quarvo::client
