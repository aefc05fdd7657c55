#pragma once

// The client's settings: the settings record, the server list and the settings file with its enciphered
// passwords. The program has one record and list (Global, ServerList); the main window hands them to the
// parts that use them, which take them as references, so tests give their own. They are changed only by
// the settings dialog, the server box and the device configuration window, which then call SaveSettings.

#include "client/core/clientpaths.h"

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
    bool dont_routecheck = false; // machine routes may overlap this computer's own networks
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
    // The TCP ports on 127.0.0.1 of the ports' remote-control endpoints (0: none, below 0: any free one).
    int VCOM1_rfc2217_port = 0;
    int VCOM2_rfc2217_port = 0;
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

// The program's settings record and server list.
tGlobal &Global();
tServerList &ServerList();

// Constants that go with the settings.
inline const QString VersionCaption = QStringLiteral("V3.4 R0.0");
inline const QString VersionNumber = QStringLiteral("3.4.0");
inline const std::array<QString, 3> VpnPorts = {QStringLiteral("1194"), QStringLiteral("80"),
                                                QStringLiteral("443")};
inline const std::array<QString, 3> VpnProtocols = {QStringLiteral("TCP"), QStringLiteral("TCP"),
                                                    QStringLiteral("TCP")};
// The settings dialog's caption of dont_routecheck, which the route guard's message names.
inline const QString RouteCheckCaption =
    QStringLiteral("do not check machine routes against the local networks");
// "Quarvoserv" until the settings are read, then the record's ServiceName.
QString &CurrentServiceName();

// Settings file: <DataFolder()><ProgramName>.INI, read once by LoadSettings and written once (replaced
// whole, so an interrupted save leaves the old file) by SaveSettings. Failures of the file are reported
// through the message hook below (naming the file); nothing else is lost. Without arguments they work on
// Global() and ServerList().
void LoadSettings(tGlobal &settings, tServerList &servers);
bool SaveSettings(const tGlobal &settings, const tServerList &servers);
void LoadSettings();
bool SaveSettings();
QString SettingsFilePath();

QString EncryptPassword(const QString &plain, const QString &key);
QString DecryptPassword(const QString &cipher, const QString &key);
// The cipher key: the machine-store value "password_key" below the record's RegPath (Global()'s without
// an argument); the built-in key text when unset.
QString PasswordKey(const tGlobal &settings);
QString PasswordKey();

// The OpenVPN configuration values below the record's RegPath (Global()'s without an argument).
QString ReadUserConfigFile(const tGlobal &settings);
QString ReadMachineConfigFile(const tGlobal &settings);
QString ReadMachineConfigPath(const tGlobal &settings);
QString ReadUserConfigFile();
QString ReadMachineConfigFile();
QString ReadMachineConfigPath();

// Where settings and registry failures are reported (the main window's ShowError once it exists).
void SetSettingsErrorHandler(std::function<void(const QString &)> handler);

} // namespace quarvo::client
