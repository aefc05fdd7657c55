#pragma once

// The portal's machine answers as fields, and the checks that decide whether an answer is used.

#include <QString>
#include <QStringList>

namespace quarvo::client {

// Splits an answer into fields at commas. Outside double quotes, blanks and control characters also
// separate fields and are dropped (so the line end after the answer is not part of the last field); a
// field in double quotes keeps commas and blanks, and a doubled quote inside it is one quote. A comma at
// the very end adds an empty field.
QStringList SplitAnswerFields(const QString &answer);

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
