#pragma once

// The system's name services for addresses and ports: the resolver (which may ask a name server) and the
// services database.

#include "platform/netlink.h"

#include <QString>
#include <optional>

namespace quarvo::nameservices {

// The host name of an address (a name is required: a numeric answer counts as none). Blocks until the
// resolver answers; run it off the event thread.
std::optional<QString> hostName(const netlink::IpAddress &address);

// The service name of a TCP or UDP port; "" when the database has none.
QString serviceName(quint16 port, bool udp);

} // namespace quarvo::nameservices
