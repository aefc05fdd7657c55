#pragma once

#include <QString>
#include <QStringList>

namespace quarvo::service {

// The values of a start command, filled by ApplyStartParameters.
struct TOvpnStartParameters
{
    QString ConfigFile;
    QString Server;
    QString Port;
    QString Protocol;
    QString ProxyUse;
    QString ProxyPort;
    QString ProxyName;
    bool Logging = false; // kept from one start to the next unless the eighth value is given
    QString IpWin32;
};

// The default VPN server host name (the same reserved name as the client's default).
inline const QString DefaultVpnServer = QStringLiteral("vpn.example.com");

// Splits the parameter text of a start command up to its first NUL character with SplitCommaValues
// (shared/commavalues.h): commas and blanks separate values, double quotes enclose a value with blanks.
QStringList SplitStartParameters(const QString &text);

// Replaces the parameters with the values (missing or empty values take their defaults; Logging changes
// only when the eighth value is given: true exactly for "1").
void ApplyStartParameters(TOvpnStartParameters &p, const QStringList &values);

// Empty when every value can go on OpenVPN's command line as one argument of its option; otherwise the
// reason. A value must not be able to start an option of its own, name a path or carry shell syntax.
QString CheckStartParameters(const TOvpnStartParameters &p);

struct OvpnCommandLine
{
    QStringList arguments; // what the process gets, one element per argument
    QString text;          // the logged form: each piece begins with a blank, paths in double quotes
};

// The command line in the fixed order: config, remote, log-append, port, proto, ip-win32, proxy.
// OpenVPN on Linux rejects --ip-win32 and --auto-proxy as unknown options, so the arguments carry
// "--ignore-unknown-option ip-win32 auto-proxy" in front of them; the text shows the pieces alone.
OvpnCommandLine BuildOvpnCommandLine(const TOvpnStartParameters &p, const QString &configPath);

// Relative to OpenVPN's working directory (the configuration folder).
inline const QString OvpnLogFile = QStringLiteral("../log/openvpn.log");

// Priority classes: the name read from the settings, the class number, and the nice level it maps to.
quint32 PriorityClassFromName(const QString &name);
int NiceLevelForPriorityClass(quint32 priorityClass);

constexpr quint32 IDLE_PRIORITY_CLASS = 64;
constexpr quint32 NORMAL_PRIORITY_CLASS = 32;
constexpr quint32 HIGH_PRIORITY_CLASS = 128;
constexpr quint32 REALTIME_PRIORITY_CLASS = 256;

} // namespace quarvo::service
