#pragma once

// The client's settings: the settings record, the server list, the settings file and the small path and
// text operations that the client's parts share. One process-wide record and list (Global, ServerList),
// read by every part and changed only by the settings dialog, the server box and the device configuration
// window, which then call SaveSettings.
//
// This header fixes the names every part of the client uses; settings.cpp implements them.

#include <QString>
#include <array>
#include <functional>

namespace quarvo::client {

struct tGlobal
{
    bool ApplDebug = false;
    bool OverrideIEProxy = false;
    int ApplDebugMaxLines = 0;
    QString OvpnConfigFile;
    QString OvpnConfigPath;
    QString proxy_name;
    QString use_proxy;
    QString proxy_port;
    QString proxy_username;
    QString proxy_password; // plain in memory
    QString login_username;
    QString login_password; // plain in memory
    int port = 0;
    int port_choice = 0;
    bool remember_me = false;
    bool dont_show_connectpanel = false;
    bool extended_logging = false;
    bool dont_dnscheck = false;
    bool dont_portcheck = false;
    bool connect_after_programstart = false;
    int ErrorCountConnqvo = 0;
    QString ApplicationName;
    QString ServiceName;
    int ApplicationColor = 0; // 0x00BBGGRR
    QString CR;
    QString RegPath;
    QString vpnServerDNSIP;
    QString vpnServerCheckIP;
    QString WebPort;
    QString ServerVersion;
    QString ManufacturerWEB;
    QString ManufacturerSupport;
    QString ManufacturerCheckTool;
    bool UseOwnBrowser = false;
    int RetryPortCheck = 0;
    QString Unitname;
    QString DisplayName;
    QString lastSelectedServer;
    QString PortalPath;
    QString VCOM1_name;
    QString VCOM1_port;
    bool VCOM1_inactive = false;
    bool VCOM1_present = false;
    QString VCOM2_name;
    QString VCOM2_port;
    bool VCOM2_inactive = false;
    bool VCOM2_present = false;
    bool TCPNODELAY1 = false;
    bool TCPNODELAY2 = false;
    bool VCOM_overwrite_connection = false;
    bool VCOM1_WIRING = false;
    int VCOM1_WIRE_DTR = 0;
    int VCOM1_WIRE_RTS = 0;
    int VCOM1_WIRE_OUT1 = 0;
    int VCOM1_WIRE_OUT2 = 0;
    bool VCOM2_WIRING = false;
    int VCOM2_WIRE_DTR = 0;
    int VCOM2_WIRE_RTS = 0;
    int VCOM2_WIRE_OUT1 = 0;
    int VCOM2_WIRE_OUT2 = 0;
    QString LocalIP;
    bool BindAll = false;
    double TreiberMulti = 0.0;
    bool DisablePolling = false;
    QString ConfigBindIP;
};

struct tServer
{
    QString name;
    QString servername;
    QString checkip;
    QString username;
    QString password; // plain in memory
    QString serverfile;
    QString webport;
    QString version;
};

constexpr int ServerSlots = 64;
using tServerList = std::array<tServer, ServerSlots>;

// The process-wide settings record and server list.
tGlobal &Global();
tServerList &ServerList();

// Constants that go with the settings.
inline const QString VersionCaption = QStringLiteral("V3.4 R0.0");
inline const QString VersionNumber = QStringLiteral("3.4.0");
inline const std::array<QString, 3> VpnPorts = {QStringLiteral("1194"), QStringLiteral("80"),
                                                QStringLiteral("443")};
inline const std::array<QString, 3> VpnProtocols = {QStringLiteral("TCP"), QStringLiteral("TCP"),
                                                    QStringLiteral("TCP")};
// "Vanterm" until the main window sets it to the running program's base name.
QString &ProgramName();
// "Quarvoserv" until the settings are read, then Global().ServiceName.
QString &CurrentServiceName();

// Settings file: <DataFolder()><ProgramName>.INI. Failures of the file are reported through the message
// hook below (naming the file); nothing else is lost.
void LoadSettings();
bool SaveSettings();
QString SettingsFilePath();

QString EncryptPassword(const QString &plain, const QString &key);
QString DecryptPassword(const QString &cipher, const QString &key);
// The cipher key: the machine-store value "password_key" below RegPath; the built-in key text when unset.
QString PasswordKey();

// The special folder number of the common application data folder (the machine data folder here).
constexpr int CommonAppDataFolder = 35;

// Paths. The common application data folder is the machine data folder; the program folder is the
// executable's folder. Folders end with '/'.
QString SpecialFolder(int csidl);
QString IncludePath();
QString DataFolder();
QString ImagesFolder();

bool IsIPv4Address(const QString &text);
QString NumericPart(const QString &text);
// A whole address: scheme and host stay, the path is path-encoded, the query keeps '&' and '=' as its
// separators and escapes everything else that is not plain (UTF-8). Values that may hold '&', '=' or '#'
// must be encoded with UrlEncodeFormValue before they are put into an address.
QString UrlEncodeText(const QString &text);
// One form-post or query value (UTF-8): everything but letters, digits and "-._~" escaped, a blank as '+'.
QString UrlEncodeFormValue(const QString &text);
// Percent-decoding of a form value or address; '+' becomes a blank. Bytes that are not UTF-8 are read as
// Latin-1 (pages in an 8-bit charset post in that charset).
QString UrlDecodeText(const QString &text);
// Keeps the event loop running for ms milliseconds without spinning; handlers may run meanwhile.
void WaitMilliseconds(quint16 ms);

// COMn is /dev/ttyS(n-1) that can be opened, or a port registered by this program (virtual ports).
bool ComPortExists(int n);
bool ComPortRegistered(int n);
// Tests replace the existence check; an empty function restores the real one.
void SetComPortExistsHook(std::function<bool(int)> hook);

QString ReadUserConfigFile();
QString ReadMachineConfigFile();
QString ReadMachineConfigPath();

// Where settings and registry failures are reported (the main window's ShowError once it exists).
void SetSettingsErrorHandler(std::function<void(const QString &)> handler);

} // namespace quarvo::client
