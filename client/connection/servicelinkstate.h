#pragma once

#include <QString>
#include <QtGlobal>

namespace quarvo::client {

// OpenVPN as the service link last saw it (relayed management lines). Written by the service link only,
// except CancelRequested, which the progress window, the close sequence and the version-2 disconnect set.
struct ServiceLinkState
{
    quint8 OvpnState = 0; // 0 idle .. 10 TLS error
    quint8 OvpnEvent = 0; // 0 none .. 6 TLS error; cleared by the status monitor after reporting it
    QString LastLine;
    QString LastStateLine;
    QString LastSuccessLine;
    bool CancelRequested = false;
    bool WaitTimedOut = false;
    bool SendTimedOut = false;
    bool InSequence = false;
    bool TunnelEstablished = false;
};

} // namespace quarvo::client
