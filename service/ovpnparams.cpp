/*
 * Turns the parameter text of a start command into the OpenVPN command line. SplitStartParameters
 * cuts and splits the text, and ApplyStartParameters fills a TOvpnStartParameters from the values,
 * with defaults for the missing ones. CheckStartParameters refuses any value that could not stand
 * as one argument, and BuildOvpnCommandLine then lays out the arguments and their logged text.
 * BuildOvpnCommandLine checks nothing itself, so values reach it exactly as they were applied. The
 * priority class names from the settings map to class numbers and then to nice levels.
 */
#include "service/ovpnparams.h"

#include "shared/commavalues.h"

#include <cstring>

namespace quarvo::service {

// With no NUL, indexOf gives -1 and left(-1) keeps the whole text; "a.ovpn,host" followed by a NUL
// and "junk" splits as "a.ovpn,host".
QStringList SplitStartParameters(const QString &text)
{
    // The text ends at a NUL character, as a C string would.
    return SplitCommaValues(text.left(text.indexOf(QChar(0))));
}

void ApplyStartParameters(TOvpnStartParameters &p, const QStringList &values)
{
    // A value past the end and an empty value both give the fallback: {"", "host"} yields
    // ConfigFile "quarvo.ovpn" and Server "host", and every other field takes its default.
    const auto value = [&](int index, const QString &fallback) {
        const QString v = index < values.size() ? values[index] : QString();
        return v.isEmpty() ? fallback : v;
    };
    p.ConfigFile = value(0, QStringLiteral("quarvo.ovpn"));
    p.Server = value(1, DefaultVpnServer);
    p.Port = value(2, QStringLiteral("1194"));
    p.Protocol = value(3, QStringLiteral("TCP"));
    p.ProxyUse = value(4, QString());
    p.ProxyPort = value(5, QStringLiteral("443"));
    p.ProxyName = value(6, QString());
    // Only a non-empty eighth value touches Logging: "1" sets it true, and any other text, "0" or
    // "yes" alike, sets it false.
    const QString logging = value(7, QString());
    if (!logging.isEmpty())
        p.Logging = logging == QLatin1String("1");
    p.IpWin32 = value(8, QString());
}

// Letters and digits count only in ASCII. A character above 127 is refused before strchr sees it,
// because the cast to char would otherwise fold it onto an ASCII character. An empty string
// passes.
static bool onlyChars(const QString &v, const char *extra)
{
    for (const QChar c : v) {
        const ushort u = c.unicode();
        const bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!alnum && (u > 127 || !std::strchr(extra, static_cast<char>(u))))
            return false;
    }
    return true;
}

// The five-character limit comes before toInt, so the number cannot overflow. "0443" passes as
// 443, while "0", "65536" and "44a" fail.
static bool isPortNumber(const QString &v)
{
    if (v.isEmpty() || v.size() > 5 || !onlyChars(v, ""))
        return false;
    for (const QChar c : v)
        if (!c.isDigit())
            return false;
    const int port = v.toInt();
    return port >= 1 && port <= 65535;
}

QString CheckStartParameters(const TOvpnStartParameters &p)
{
    // Separators, quotes and control characters are refused, so the name stays one file inside
    // configPath when BuildOvpnCommandLine joins the two.
    for (const QChar c : p.ConfigFile)
        if (c == QLatin1Char('\\') || c == QLatin1Char('/') || c == QLatin1Char(':') ||
            c == QLatin1Char('"') || c.unicode() < 32 || c.unicode() == 127)
            return QStringLiteral("configfile is not a plain file name");
    if (p.ConfigFile == QLatin1String(".") || p.ConfigFile == QLatin1String(".."))
        return QStringLiteral("configfile is not a plain file name");
    // A leading hyphen would make OpenVPN read the value as an option of its own.
    const auto hostOk = [](const QString &v) {
        return onlyChars(v, ".-_:") && !v.startsWith(QLatin1Char('-'));
    };
    if (!hostOk(p.Server))
        return QStringLiteral("server contains characters other than letters, digits, '.', '-', '_', ':'");
    if (!hostOk(p.ProxyName))
        return QStringLiteral("proxyname contains characters other than letters, digits, '.', '-', '_', ':'");
    if (!isPortNumber(p.Port))
        return QStringLiteral("port is not a number from 1 to 65535");
    if (!isPortNumber(p.ProxyPort))
        return QStringLiteral("proxyport is not a number from 1 to 65535");
    // An empty IpWin32 passes, and BuildOvpnCommandLine then leaves the option out.
    if (!onlyChars(p.IpWin32, "-") || p.IpWin32.startsWith(QLatin1Char('-')))
        return QStringLiteral("address method contains characters other than letters, digits, '-'");
    return {};
}

// Each piece appends to the arguments and to the text together. Server "h", port "1194" and
// protocol "UDP" give the text ` --config "<path>/quarvo.ovpn" --remote h --port 1194 --proto
// udp`.
OvpnCommandLine BuildOvpnCommandLine(const TOvpnStartParameters &p, const QString &configPath)
{
    OvpnCommandLine c;
    const auto piece = [&c](const QStringList &args, const QString &text) {
        c.arguments += args;
        c.text += QLatin1Char(' ') + text;
    };
    const QString config = configPath + QLatin1Char('/') + p.ConfigFile;
    piece({QStringLiteral("--config"), config}, QStringLiteral("--config \"%1\"").arg(config));
    piece({QStringLiteral("--remote"), p.Server}, QStringLiteral("--remote ") + p.Server);
    if (p.Logging)
        piece({QStringLiteral("--log-append"), OvpnLogFile},
              QStringLiteral("--log-append \"%1\"").arg(OvpnLogFile));
    if (!p.Port.isEmpty())
        piece({QStringLiteral("--port"), p.Port}, QStringLiteral("--port ") + p.Port);
    // Any protocol other than exactly "UDP", lower-case "udp" included, gives tcp-client.
    const QString proto =
        p.Protocol == QLatin1String("UDP") ? QStringLiteral("udp") : QStringLiteral("tcp-client");
    piece({QStringLiteral("--proto"), proto}, QStringLiteral("--proto ") + proto);

    const bool autoProxy = p.ProxyUse == QLatin1String("auto");
    // These three arguments go into the argument list only, never into the text, and only when an
    // ip-win32 or auto-proxy piece follows.
    if (!p.IpWin32.isEmpty() || autoProxy)
        c.arguments += {QStringLiteral("--ignore-unknown-option"), QStringLiteral("ip-win32"),
                        QStringLiteral("auto-proxy")};
    if (!p.IpWin32.isEmpty())
        piece({QStringLiteral("--ip-win32"), p.IpWin32}, QStringLiteral("--ip-win32 ") + p.IpWin32);
    // ProxyUse "auto" gives --auto-proxy and "static" gives --http-proxy with name, port and
    // "auto"; any other value adds no proxy option.
    if (autoProxy)
        piece({QStringLiteral("--auto-proxy")}, QStringLiteral("--auto-proxy"));
    else if (p.ProxyUse == QLatin1String("static"))
        piece({QStringLiteral("--http-proxy"), p.ProxyName, p.ProxyPort, QStringLiteral("auto")},
              QStringLiteral("--http-proxy %1 %2 auto").arg(p.ProxyName, p.ProxyPort));
    return c;
}

// An unknown or empty name gives the normal class.
quint32 PriorityClassFromName(const QString &name)
{
    if (name == QLatin1String("IDLE_PRIORITY_CLASS"))
        return IDLE_PRIORITY_CLASS;
    if (name == QLatin1String("REALTIME_PRIORITY_CLASS"))
        return REALTIME_PRIORITY_CLASS;
    if (name == QLatin1String("NORMAL_PRIORITY_CLASS"))
        return NORMAL_PRIORITY_CLASS;
    if (name == QLatin1String("HIGH_PRIORITY_CLASS"))
        return HIGH_PRIORITY_CLASS;
    return NORMAL_PRIORITY_CLASS;
}

// Classes without a case of their own, the normal class among them, give nice level 0.
int NiceLevelForPriorityClass(quint32 priorityClass)
{
    switch (priorityClass) {
    case IDLE_PRIORITY_CLASS:
        return 19;
    case HIGH_PRIORITY_CLASS:
        return -10;
    case REALTIME_PRIORITY_CLASS:
        return -20;
    default:
        return 0;
    }
}

} // namespace quarvo::service
