/*
 * Splits a portal answer into comma-separated fields and fills a record only when the field count
 * and address checks pass. Any failure returns a default record with valid false and empty texts.
 */
#include "client/connection/routeanswer.h"

#include "client/core/textcodec.h"
#include "shared/commavalues.h"

namespace quarvo::client {

RouteAnswer ParseRouteAnswer(const QString &answer)
{
    const QStringList f = SplitCommaValues(answer);
    if (f.size() != 6)
        return {};
    // Field 0 is left out. A record whose addresses fail the check is dropped whole.
    RouteAnswer r{true, f[1], f[2], f[3], f[4], f[5]};
    r.valid = IsIPv4Address(r.host) && IsIPv4Address(r.mask) && IsIPv4Address(r.network) &&
              IsIPv4Address(r.gateway);
    return r.valid ? r : RouteAnswer{};
}

ReplacementAnswer ParseReplacementAnswer(const QString &answer)
{
    const QStringList f = SplitCommaValues(answer);
    if (f.size() != 3)
        return {};
    ReplacementAnswer r{true, f[0], f[1], f[2]};
    r.valid = IsIPv4Address(r.mask) && IsIPv4Address(r.network) && IsIPv4Address(r.gateway);
    return r.valid ? r : ReplacementAnswer{};
}

DeviceAnswer ParseDeviceAnswer(const QString &answer)
{
    const QStringList f = SplitCommaValues(answer);
    // Needs at least ten fields. Only the count is checked; neither field is tested as an address.
    if (f.size() <= 9)
        return {};
    return {true, f[0], f[8]};
}

} // namespace quarvo::client
