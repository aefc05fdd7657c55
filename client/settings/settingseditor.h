#pragma once

// What the settings dialog does, without its widgets: the working copy of the server list with its checks
// (Add, Save, Delete), the list of OpenVPN configuration files and their import into the configuration
// folder, the rules for showing the settings, and OK copying everything back and writing the settings
// file. The dialog only moves values between its controls and this class.

#include "client/core/settings.h"
#include "client/core/windowroles.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace quarvo::client {

// The edit fields of the server list tab. The checks may change them (an emptied repeat field, a check
// address filled in).
struct TServerFields
{
    QString name;
    QString servername;
    QString checkip;
    QString username;
    QString password;
    QString repeatPassword;
    QString serverfile;
    QString webport; // hidden field; never filled by the dialog
    QString version;
};

// The settings the other three tabs edit. A choice of -1 means no radio button of that group is checked.
struct TSettingsValues
{
    int proxyChoice = -1; // 0 "none", 1 "auto", 2 "static"
    QString proxy_name;
    QString proxy_port;
    QString proxy_username;
    QString proxy_password;
    bool OverrideIEProxy = false;
    bool dont_show_connectpanel = false;
    bool extended_logging = false;
    bool dont_dnscheck = false;
    bool dont_portcheck = false;
    bool dont_routecheck = false;
    bool connect_after_programstart = false;
    QString serverVersion; // the active server version ("1", "2" or empty)
    int port = 0;          // index into VpnPorts
    int portChoice = -1;   // 0 "Use this port", 1 "Detect automatically"
    bool VCOM_overwrite_connection = false;
    QString VCOM1_name;
    QString VCOM1_port;
    bool VCOM1_inactive = false;
    QString VCOM2_name;
    QString VCOM2_port;
    bool VCOM2_inactive = false;
};

class TSettingsEditor
{
public:
    // Every message of the dialog goes to `messages`: the server-list checks and failures as errors, the
    // import's notes as information.
    TSettingsEditor(tGlobal &settings, tServerList &servers, IMessages &messages);

    // The OpenVPN configuration folder; by default the machine store's "ovpn_config_path" below the
    // record's RegPath, read each time it is asked for.
    void setConfigFolderSource(std::function<QString()> source) { m_configFolder = std::move(source); }
    QString ConfigFolder() const;

    // Showing the dialog: the working copy taken from the active list, the values of the other tabs.
    void TakeWorkingCopy();
    const tServerList &WorkingCopy() const { return m_working; }
    QList<int> UsedSlots() const; // the rows of the list, in slot order
    TSettingsValues CurrentValues() const;
    // The radio button for a use_proxy value; -1 for a value that has none.
    static int ProxyChoiceOf(const QString &useProxy);
    static QString UseProxyOf(int choice);
    // "COM1" to "COM255" without the ports that exist on this machine, except the number of `current`.
    static QStringList ComPortChoices(const QString &current);

    // The names of the files in the configuration folder, sorted; nothing when it cannot be listed.
    std::optional<QStringList> ServerFiles() const;

    // The server list's buttons. `slot` is the slot of the selected row, -1 without one. Each reports its
    // failure through the messages and gives false (Add: -1) leaving the working copy as it was.
    bool CheckFields(TServerFields &fields);
    int Add(TServerFields &fields); // the slot filled
    bool Save(TServerFields &fields, int slot);
    bool Delete(int slot);

    // Copies a picked file into the configuration folder (never over a file there), naming it after
    // `nameField` when the picked name is taken. Gives the file name to select in the server file list
    // (empty when there is none).
    QString Import(const QString &pickedFile, const QString &nameField);

    // OK: the values and the working copy become the active settings, and the settings file is written.
    // False when the file could not be written (the writer has said why); the settings in memory are the
    // new ones either way.
    bool Accept(const TSettingsValues &values);

private:
    void fillSlot(tServer &slot, const TServerFields &fields) const;

    tGlobal &m_settings;
    tServerList &m_servers;
    IMessages &m_messages;
    tServerList m_working;
    std::function<QString()> m_configFolder;
};

} // namespace quarvo::client
