#pragma once

// The portal's machine answers as fields (split by SplitCommaValues, shared/commavalues.h), and the checks
// that decide whether an answer is used.

#include <QString>
#include <QStringList>

namespace quarvo::client {

// Code 1: exactly six fields; host, mask, network and gateway dotted IPv4 addresses.
struct RouteAnswer
{
    bool valid = false;
    QString host, label, mask, network, gateway;
};
RouteAnswer ParseRouteAnswer(const QString &answer);

// Code 2: exactly three fields (mask, network, gateway), all dotted IPv4 addresses.
struct ReplacementAnswer
{
    bool valid = false;
    QString mask, network, gateway;
};
ReplacementAnswer ParseReplacementAnswer(const QString &answer);

// Device answer: more than nine fields; field 0 the device's address, field 8 its virtual-COM flag.
struct DeviceAnswer
{
    bool valid = false;
    QString address, vcomFlag;
};
DeviceAnswer ParseDeviceAnswer(const QString &answer);

} // namespace quarvo::client
