/*
 * Holds the Settings dialog's logic apart from its widgets. It keeps a working copy of the server
 * list that Add, Save and Delete change slot by slot, and a slot counts as free while its name is
 * empty. It also checks the edit fields, copies imported configuration files into the OpenVPN
 * configuration folder, and converts between the stored tGlobal fields and TSettingsValues.
 * TakeWorkingCopy must run before the working copy is edited, and FormShow does this on each
 * showing. Accept writes the values back into the shared tGlobal, replaces the live server list
 * and calls SaveSettings. Every failure the user must see goes through IMessages.
 */
#include "client/settings/settingseditor.h"

#include "client/core/comports.h"
#include "client/core/textcodec.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quarvo::client {

namespace {

const QString PasswordsDiffer =
    QStringLiteral("The repeated password is not identical to the first password.\r\nPlease try again!");
const QString NoServerName = QStringLiteral("You must specifiy a server name.");
const QString NoEntryName = QStringLiteral("You must specifiy a name for the list entry.");
const QString NameNotUnique = QStringLiteral("The name of the list entry must be unique!");
const QString NoRowSelected = QStringLiteral("You must first select a server from the list!");
// %1 is filled with ServerSlots when the list has no free slot.
const QString ListFull = QStringLiteral("The server list is full: it holds %1 entries.\r\n"
                                        "Delete an entry you no longer need before you add a new one.");

// The new file name is appended after this text.
const QString ImportRenamed = QStringLiteral("The file already exists. The new filename was renamed to the "
                                             "servername you edited.\r\nThe new filename is : ");
const QString ImportBothExist = QStringLiteral(
    "The file already exists! The system tried to rename the file to the servername, but this file also "
    "exists. Please edit the field [Name] before import or rename the importfile to unique name.");
const QString ImportNoName =
    QStringLiteral("The file already exists! The system will rename the file to the servername. Please edit "
                   "the field [Name] before import or rename the importfile to unique name.");

// The position of a value is the proxy choice: 0 none, 1 auto, 2 static, in the order of the
// dialog's radio buttons.
const std::array<QString, 3> UseProxyValues = {QStringLiteral("none"), QStringLiteral("auto"),
                                               QStringLiteral("static")};

// Whether anything, even a dangling link, has that name.
bool entryExists(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows a link, so a link that points at nothing reports false; isSymLink catches
    // that case.
    return info.exists() || info.isSymLink();
}

// Copies an opened file to a new file: the target is created only when nothing has its name (so nothing is
// ever replaced), and a copy that fails halfway is removed again. Empty on success, else the reason.
QString copyToNewFile(QFile &source, const QString &target)
{
    QFile out(target);
    // NewOnly fails when the target already exists, so an existing file is never opened for
    // writing.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return out.errorString();
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        // A negative count is a read error and 0 is the end of the source. Either way the loop
        // never writes past what was read.
        const qint64 got = source.read(buffer.data(), buffer.size());
        if (got < 0) {
            const QString reason = source.errorString();
            out.remove();
            return reason;
        }
        if (got == 0)
            break;
        // A short write counts as a failure, just like an error.
        if (out.write(buffer.constData(), got) != got) {
            const QString reason = out.errorString();
            out.remove();
            return reason;
        }
    }
    // Flushing before closing makes buffered write errors show up here, while the partial file can
    // still be removed.
    if (!out.flush()) {
        const QString reason = out.errorString();
        out.remove();
        return reason;
    }
    out.close();
    // Closing can still fail, for example when the last data reaches the disk.
    if (out.error() != QFileDevice::NoError) {
        const QString reason = out.errorString();
        out.remove();
        return reason;
    }
    return {};
}

} // namespace

TSettingsEditor::TSettingsEditor(tGlobal &settings, tServerList &servers, IMessages &messages)
    : m_settings(settings), m_servers(servers), m_messages(messages)
{
}

// A folder function set on the editor takes precedence. Next comes "ovpn_config_path" under
// RegPath in the machine hive, and if RegPath is empty or cannot be opened, the OvpnConfigPath
// setting is used.
QString TSettingsEditor::ConfigFolder() const
{
    if (m_configFolder)
        return m_configFolder();
    RegistryKey key(Hive::LocalMachine);
    if (!m_settings.RegPath.isEmpty() && key.openKeyReadOnly(m_settings.RegPath))
        return key.readString(QStringLiteral("ovpn_config_path"));
    return m_settings.OvpnConfigPath;
}

void TSettingsEditor::TakeWorkingCopy()
{
    // Edits made in the dialog touch only this copy until Accept.
    m_working = m_servers;
}

// Slot numbers of the working copy whose name is not empty, in ascending order; names in slots 0
// and 3 give {0, 3}.
QList<int> TSettingsEditor::UsedSlots() const
{
    QList<int> used;
    for (int n = 0; n < ServerSlots; ++n)
        if (!m_working[n].name.isEmpty())
            used << n;
    return used;
}

TSettingsValues TSettingsEditor::CurrentValues() const
{
    const tGlobal &g = m_settings;
    TSettingsValues v;
    // A use_proxy value that is not one of the three known values gives -1, so the dialog leaves
    // its proxy buttons unchanged.
    v.proxyChoice = ProxyChoiceOf(g.use_proxy);
    v.proxy_name = g.proxy_name;
    v.proxy_port = g.proxy_port;
    v.proxy_username = g.proxy_username;
    v.proxy_password = g.proxy_password;
    v.OverrideIEProxy = g.OverrideIEProxy;
    v.dont_show_connectpanel = g.dont_show_connectpanel;
    v.extended_logging = g.extended_logging;
    v.dont_dnscheck = g.dont_dnscheck;
    v.dont_portcheck = g.dont_portcheck;
    v.dont_routecheck = g.dont_routecheck;
    v.connect_after_programstart = g.connect_after_programstart;
    v.serverVersion = g.ServerVersion;
    v.port = g.port;
    // Any stored port choice other than 0 or 1 gives -1, which leaves both port buttons as they
    // are.
    v.portChoice = (g.port_choice == 0 || g.port_choice == 1) ? g.port_choice : -1;
    v.VCOM_overwrite_connection = g.VCOM_overwrite_connection;
    v.VCOM1_name = g.VCOM1_name;
    v.VCOM1_port = g.VCOM1_port;
    v.VCOM1_inactive = g.VCOM1_inactive;
    v.VCOM2_name = g.VCOM2_name;
    v.VCOM2_port = g.VCOM2_port;
    v.VCOM2_inactive = g.VCOM2_inactive;
    return v;
}

// Compares exactly and with case: "auto" gives 1, while "Auto" gives -1.
int TSettingsEditor::ProxyChoiceOf(const QString &useProxy)
{
    for (int i = 0; i < int(UseProxyValues.size()); ++i)
        if (useProxy == UseProxyValues[i])
            return i;
    return -1;
}

// The inverse of ProxyChoiceOf. An index outside 0..2 gives an empty string.
QString TSettingsEditor::UseProxyOf(int choice)
{
    return choice >= 0 && choice < int(UseProxyValues.size()) ? UseProxyValues[choice] : QString();
}

// Lists COM1 to COM255 for which ComPortExists is false, plus the stored port's number. With
// "COM3" stored and COM1 and COM3 existing, the list is COM2, COM3, COM4 and onward.
QStringList TSettingsEditor::ComPortChoices(const QString &current)
{
    const int currentNumber = NumericPart(current).toInt();
    QStringList names;
    for (int n = 1; n <= 255; ++n)
        if (n == currentNumber || !ComPortExists(n))
            names << QStringLiteral("COM") + QString::number(n);
    return names;
}

// nullopt when the folder is unset, missing or unreadable. A readable but empty folder gives an
// empty list, so the dialog keeps its old entries only in the nullopt case.
std::optional<QStringList> TSettingsEditor::ServerFiles() const
{
    const QString folder = ConfigFolder();
    if (folder.isEmpty())
        return std::nullopt;
    const QDir dir(folder);
    if (!dir.exists() || !dir.isReadable())
        return std::nullopt;
    return dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Runs the checks in this order and reports only the first one that fails. The fields are changed
// in place for the caller to show.
bool TSettingsEditor::CheckFields(TServerFields &f)
{
    if (f.password != f.repeatPassword) {
        m_messages.ShowError(PasswordsDiffer);
        // Clearing the repeated password makes the user type it again.
        f.repeatPassword.clear();
        return false;
    }
    if (f.servername.isEmpty()) {
        m_messages.ShowError(NoServerName);
        return false;
    }
    if (f.name.isEmpty()) {
        m_messages.ShowError(NoEntryName);
        return false;
    }
    if (f.checkip.isEmpty())
        f.checkip = m_settings.vpnServerCheckIP;
    return true;
}

void TSettingsEditor::fillSlot(tServer &slot, const TServerFields &f) const
{
    slot.name = f.name;
    slot.servername = f.servername;
    slot.checkip = f.checkip;
    slot.username = f.username;
    slot.password = f.password;
    slot.serverfile = f.serverfile;
    slot.webport = f.webport;
    slot.version = f.version;
}

// Returns the slot that was filled, or -1 after a message. The name is compared with every slot,
// but only used slots can match because the name is known to be non-empty. The lowest free slot is
// taken.
int TSettingsEditor::Add(TServerFields &fields)
{
    if (!CheckFields(fields))
        return -1;
    for (const tServer &s : m_working)
        if (s.name == fields.name) {
            m_messages.ShowError(NameNotUnique);
            return -1;
        }
    for (int n = 0; n < ServerSlots; ++n)
        if (m_working[n].name.isEmpty()) {
            fillSlot(m_working[n], fields);
            return n;
        }
    m_messages.ShowError(ListFull.arg(ServerSlots));
    return -1;
}

bool TSettingsEditor::Save(TServerFields &fields, int slot)
{
    if (!CheckFields(fields))
        return false;
    // The slot must exist and hold an entry; -1 from the dialog (no selection) fails here.
    if (slot < 0 || slot >= ServerSlots || m_working[slot].name.isEmpty()) {
        m_messages.ShowError(NoRowSelected);
        return false;
    }
    // The web port has no visible field: an entry keeps the one it has.
    TServerFields values = fields;
    if (values.webport.isEmpty())
        values.webport = m_working[slot].webport;
    fillSlot(m_working[slot], values);
    return true;
}

// Resetting the slot to a default tServer empties its name, which marks it as free.
bool TSettingsEditor::Delete(int slot)
{
    if (slot < 0 || slot >= ServerSlots || m_working[slot].name.isEmpty()) {
        m_messages.ShowError(NoRowSelected);
        return false;
    }
    m_working[slot] = tServer();
    return true;
}

// Returns the file name the dialog should select. That is the picked name when the file is copied
// under it or when a name clash is not resolved, the renamed name after a renamed copy, and empty
// when nothing was attempted.
QString TSettingsEditor::Import(const QString &pickedFile, const QString &nameField)
{
    if (pickedFile.isEmpty())
        return {};
    const QFileInfo picked(pickedFile);
    const QString native = QDir::toNativeSeparators(pickedFile);
    if (!picked.isFile()) {
        m_messages.ShowError(
            QStringLiteral(
                "%1 is not a file that can be imported. Please choose an OpenVPN configuration file.")
                .arg(native));
        return {};
    }
    QFile source(pickedFile);
    if (!source.open(QIODevice::ReadOnly)) {
        m_messages.ShowError(QStringLiteral("The file %1 cannot be read (%2), so it was not imported.")
                                 .arg(native, source.errorString()));
        return {};
    }
    const QString folder = ConfigFolder();
    if (folder.isEmpty()) {
        m_messages.ShowError(
            QStringLiteral("The OpenVPN configuration folder is not set (the machine setting "
                           "\"ovpn_config_path\"), so the file was not imported."));
        return {};
    }
    const QDir dir(folder);
    // Reports a failed copy, naming the target and the folder.
    auto copyFailed = [&](const QString &target, const QString &reason) {
        m_messages.ShowError(
            QStringLiteral("The file could not be imported as %1: %2.\r\nYou need the right to "
                           "write into the OpenVPN configuration folder %3; please ask your "
                           "administrator.")
                .arg(QDir::toNativeSeparators(target), reason, QDir::toNativeSeparators(folder)));
    };
    if (!dir.exists()) {
        copyFailed(dir.filePath(picked.fileName()), QStringLiteral("the folder does not exist"));
        return {};
    }

    const QString target = dir.filePath(picked.fileName());
    // Without a clash, the picked file name is returned even when the copy failed. The dialog
    // selects it only if the folder listing shows it.
    if (!entryExists(target)) {
        const QString reason = copyToNewFile(source, target);
        if (!reason.isEmpty())
            copyFailed(target, reason);
        return picked.fileName();
    }
    // Spaces become underscores: the Name "Office VPN" leads to "Office_VPN.ovpn".
    const QString name = QString(nameField).replace(QLatin1Char(' '), QLatin1Char('_'));
    if (name.isEmpty()) {
        m_messages.ShowInfo(ImportNoName);
        return picked.fileName();
    }
    // The name becomes a file name inside the folder and nowhere else.
    if (name.contains(QLatin1Char('/')) || name.contains(QChar(0))) {
        m_messages.ShowError(
            QStringLiteral("The file already exists, and the name %1 cannot be used as a file "
                           "name (it contains \"/\"). Please edit the field [Name] before "
                           "import or rename the importfile to unique name.")
                .arg(nameField));
        return picked.fileName();
    }
    const QString renamed = name + QStringLiteral(".ovpn");
    const QString renamedPath = dir.filePath(renamed);
    // When the renamed file also exists, nothing is copied, and the picked name is returned.
    if (entryExists(renamedPath)) {
        m_messages.ShowInfo(ImportBothExist);
        return picked.fileName();
    }
    const QString reason = copyToNewFile(source, renamedPath);
    if (!reason.isEmpty()) {
        copyFailed(renamedPath, reason);
        return picked.fileName();
    }
    m_messages.ShowInfo(ImportRenamed + renamed);
    return renamed;
}

// Copies the dialog's values into the live settings, replaces the live server list with the
// working copy and returns whether SaveSettings succeeded.
bool TSettingsEditor::Accept(const TSettingsValues &v)
{
    tGlobal &g = m_settings;
    g.proxy_name = v.proxy_name;
    // -1 (no proxy button checked) keeps the stored use_proxy.
    if (v.proxyChoice >= 0)
        g.use_proxy = UseProxyOf(v.proxyChoice);
    g.OverrideIEProxy = v.OverrideIEProxy;
    g.proxy_username = v.proxy_username;
    g.proxy_password = v.proxy_password;
    g.proxy_port = v.proxy_port;
    g.dont_show_connectpanel = v.dont_show_connectpanel;
    g.extended_logging = v.extended_logging;
    g.dont_dnscheck = v.dont_dnscheck;
    g.dont_portcheck = v.dont_portcheck;
    g.dont_routecheck = v.dont_routecheck;
    g.connect_after_programstart = v.connect_after_programstart;
    g.ServerVersion = v.serverVersion;
    // The index selects one of the VPN ports; the list offers only those.
    if (v.port >= 0 && v.port < int(VpnPorts.size()))
        g.port = v.port;
    // A port choice of -1 keeps the stored one.
    if (v.portChoice == 0 || v.portChoice == 1)
        g.port_choice = v.portChoice;
    // From here on the live server list is the edited copy, including added, saved and deleted
    // entries.
    m_servers = m_working;
    g.VCOM_overwrite_connection = v.VCOM_overwrite_connection;
    g.VCOM1_name = v.VCOM1_name;
    g.VCOM2_name = v.VCOM2_name;
    g.VCOM1_inactive = v.VCOM1_inactive;
    g.VCOM2_inactive = v.VCOM2_inactive;
    g.VCOM1_port = v.VCOM1_port;
    g.VCOM2_port = v.VCOM2_port;
    return SaveSettings(g, m_servers);
}

} // namespace quarvo::client
