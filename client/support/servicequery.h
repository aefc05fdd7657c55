#pragma once

// The support report's questions to the service on a connection of its own: its version, the version
// text of the openvpn program it is configured to start, and the end of its log (which only the service
// may read). The service leaves its relay of OpenVPN's console with the client's own link, since this
// connection only asks. Bounded in time and size; waits keep the event loop running.

#include <QByteArray>
#include <QHostAddress>
#include <QString>

namespace quarvo::client::support {

struct TServiceAnswers
{
    QString version; // the "version" answer
    QString versionError;
    QByteArray openvpnVersion; // "openvpn --version" of the service's configured program
    QString openvpnError;
    QByteArray log; // the end of the service's log
    QString logError;
};

class TServiceQuery
{
public:
    static constexpr quint16 DefaultPort = 7800;
    static constexpr int DefaultTimeLimitMs = 8000;
    static constexpr qint64 MaxAnswerBytes = 2 * 1024 * 1024;

    explicit TServiceQuery(QHostAddress address = QHostAddress(QHostAddress::LocalHost),
                           quint16 port = DefaultPort, int timeLimitMs = DefaultTimeLimitMs);

    // Every question within one time limit; the error texts say why an answer is missing.
    TServiceAnswers Ask(qint64 logBytes) const;

private:
    QHostAddress m_address;
    quint16 m_port;
    int m_timeLimitMs;
};

} // namespace quarvo::client::support
