#pragma once

// The portal's short answers inside the tunnel: the client's report (setinfo) and the machine's and
// device's information (getinfo). Implemented by the portal request layer; the connection sequence and the
// machine routes take it.

#include <QString>

namespace quarvo::client {

// A portal answer: its code and the text after the colon. -255: no usable answer.
struct PortalAnswer
{
    int code = -255;
    QString text;
};

class IPortalInfo
{
public:
    virtual ~IPortalInfo() = default;
    virtual PortalAnswer GetInfo(const QString &user) = 0;
    virtual PortalAnswer GetDeviceInfo(const QString &user) = 0;
    virtual PortalAnswer SetInfo(const QString &user, const QString &osText, const QString &version) = 0;
};

} // namespace quarvo::client
