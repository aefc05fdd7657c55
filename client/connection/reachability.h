#pragma once

#include "client/core/settings.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <functional>
#include <utility>

class QTcpSocket;

namespace quarvo::client {

// Checks from the workstation that the VPN server can be reached before the tunnel is started: the
// server's name resolves, and one of the three VPN ports answers like an OpenVPN server, directly or
// through the configured HTTP proxy. Also the place where the client changes proxy settings outside
// itself. Settings come from the record it is given; messages for the user and the number of probe attempts
// are its signals; what it must ask (the name lookup, the user's proxy credentials) are its questions.
class TReachability : public QObject
{
    Q_OBJECT
public:
    struct Questions
    {
        // Resolves a host name asynchronously and calls back with the outcome; the default asks the
        // system resolver.
        std::function<void(const QString &name, std::function<void(bool resolved)> done)> lookupHost;
        // The proxy credentials the user gave (the main window's CurrentProxyUser/CurrentProxyPassword).
        std::function<std::pair<QString, QString>()> proxyCredentials;
    };

    explicit TReachability(const tGlobal &settings, QObject *parent = nullptr);
    ~TReachability() override;

    void setQuestions(Questions questions);
    // The main window's Timerout interval (3000 ms at start; the version-1 sequence raises it).
    void setTimeroutInterval(int ms) { m_timeroutMs = ms; }
    int timeroutInterval() const { return m_timeroutMs; }
    // The TCP ports behind the three entries of the VPN port list (VpnPorts: 1194, 80, 443). Tests use
    // ports of their own on the loopback address.
    void setVpnPorts(const std::array<quint16, 3> &ports) { m_vpnPorts = ports; }

    bool CheckReachability(int &portIndex);
    bool ProbeVpnPort(int port, const QString &target);
    bool ProbeProxyPort(int port, const QString &target);
    // The status code of the proxy's answer to the last ProbeProxyPort; 0 when none came.
    int HttpStatusCode() const { return m_httpStatus; }
    bool OverrideSystemProxyDetection();

    // The 16-byte probe packet: a client hard-reset in TCP framing.
    static QByteArray ProbePacket();
    // The server's reply to the probe, as far as it came: true when it is a reset reply in TCP framing.
    static bool IsProbeReply(const QByteArray &reply);
    // The status code of a proxy's answer to CONNECT ("HTTP/1.x 200 ..."); -1 without a status line.
    static int ProxyAnswerStatus(const QByteArray &answer);

    bool ProbeConnected = false;
    int ProbeBytes = 0;
    QByteArray ProbeBuffer;
    int NameLookupState = 1;
    bool TimedOut = false;

Q_SIGNALS:
    void changed();
    // A message for the user (the check failed, and why).
    void errorMessage(const QString &text);
    // The probes of the last port check made so far (shown in the status bar).
    void attemptsMade(int count);

private:
    bool waitTimerout(const std::function<bool()> &done);
    int portNumber(int index) const;

    const tGlobal &m_settings;
    std::array<quint16, 3> m_vpnPorts;
    Questions m_questions;
    int m_timeroutMs = 3000;
    int m_httpStatus = 0;
    QTcpSocket *WSocket;
    QTimer Timerout;
};

} // namespace quarvo::client
