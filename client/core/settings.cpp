/*
 * Loads and saves the client's settings file (GENERAL and SERVERn sections) into the process-wide
 * settings and server slots, and reads the tunnel configuration values from the registry. Loading
 * reads the file's RegPath first, because the password key lives below it. It moves any plain
 * password into its enciphered key and writes the file once at the end. Saving reads the file,
 * changes the keys in memory and writes it once. Every failure goes through reportError to the log
 * and to the handler set with SetSettingsErrorHandler.
 */
#include "client/core/settings.h"

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "shared/diaglog.h"

#include "client/core/comports.h"
#include "client/core/textcodec.h"

#include <QDir>
#include <QStringDecoder>

namespace quarvo::client {

namespace {

const QString General = QStringLiteral("GENERAL");
const QString DefaultRegPath = QStringLiteral("\\Software\\Veltrana\\Vanterm");

// Empty until SetSettingsErrorHandler sets one; reportError then warns through Qt instead.
std::function<void(const QString &)> &errorHandler()
{
    static std::function<void(const QString &)> handler;
    return handler;
}

// Every settings and registry failure ends here: logged, then shown through the main window's handler.
void reportError(const QString &message)
{
    // Only the log line gets spaces for its line breaks; the handler receives the message
    // unchanged.
    WriteLog(QStringLiteral("FAIL: ") + QString(message).replace(QLatin1String("\r\n"), QLatin1String(" ")));
    if (errorHandler())
        errorHandler()(message);
    else
        qWarning("%s", qPrintable(message));
}

QString writeFailure(const ProfileDocument &file, const QString &section, const QString &key)
{
    // Both callers name a single key, although the failed write covers the whole document.
    return QStringLiteral("Could not write the settings file %1 (section %2, key %3): %4.\r\n"
                          "The settings were not saved completely.")
        .arg(QDir::toNativeSeparators(file.path()), section, key, file.lastError());
}

// The registry key of the OpenVPN values; the built-in one until the settings have been read.
QString regPathOf(const tGlobal &settings)
{
    return settings.RegPath.isEmpty() ? DefaultRegPath : settings.RegPath;
}

QString serverSection(int slot)
{
    return QStringLiteral("SERVER") + QString::number(slot);
}

int firstFreeComPort(int excluded)
{
    // The first number from 1 to 255 that is not `excluded` and not taken; 0 when all are, which
    // leaves the name at COM0. Example: with COM1 and COM2 taken and 3 excluded, this gives 4.
    for (int n = 1; n <= 255; ++n)
        if (n != excluded && !ComPortExists(n))
            return n;
    return 0;
}

int comNumber(const QString &name)
{
    bool ok = false;
    // 0 when NumericPart's text is no number, so a name such as COM0 excludes nothing.
    const int n = NumericPart(name).toInt(&ok);
    return ok ? n : 0;
}

// The three keys of a password pair: the plain key is read first, the enciphered one wins; a plain password
// found alone is enciphered into the document and its plain key removed. The caller writes the document
// once at the end; the first key changed is kept in `changedKey` for a failure report.
QString readPassword(ProfileDocument &file, const QString &plainKey, const QString &cryptKey,
                     const QString &key, QString &changedKey)
{
    const QString plain = file.readString(General, plainKey, QString());
    const QString crypt = file.readString(General, cryptKey, QString());
    // An enciphered value wins even while a plain key is still present; that plain key then stays
    // in the file.
    if (!crypt.isEmpty())
        return DecryptPassword(crypt, key);
    // With no plain key, plain is the "" default and is returned without writing anything.
    if (!file.valueExists(General, plainKey))
        return plain;
    // An empty plain value enciphers to "", so the crypt key is written empty and the plain key
    // still goes.
    file.writeString(General, cryptKey, EncryptPassword(plain, key));
    file.deleteKey(General, plainKey);
    // Only the first migrated key is kept, because LoadSettings saves all changes at once and
    // reports one key.
    if (changedKey.isEmpty())
        changedKey = cryptKey;
    return plain;
}

QString registryReadFailure(int code)
{
    return QStringLiteral(
               "Could not open the Registry (%1).\r\nYou need Administrator rights for this program or "
               "this may be an error with 32/64Bit OS.")
        .arg(code);
}

const QString RegistryAccessFailure =
    QStringLiteral("Could not access the Registry.\r\nYou need Administrator rights for this program!");

// Opens RegPath in a hive for reading, creating it when missing; reports and gives false on failure.
bool openConfigKey(RegistryKey &key, Hive hive, const QString &regPath, int failureCode)
{
    // The hive's store is checked first, so an unreadable store gives the access message rather
    // than the open failure with its code.
    if (ProfileFile(RegistryKey::storePath(hive)).unreadable()) {
        reportError(RegistryAccessFailure);
        return false;
    }
    if (!key.openKey(regPath, true)) {
        reportError(registryReadFailure(failureCode));
        return false;
    }
    return true;
}

QString readMachineValue(const QString &regPath, const QString &name, int failureCode)
{
    RegistryKey key(Hive::LocalMachine);
    // Failures are reported here; callers see only "".
    if (!openConfigKey(key, Hive::LocalMachine, regPath, failureCode))
        return {};
    return key.readString(name);
}

QString passwordKeyBelow(const QString &key)
{
    static const QString builtIn = QStringLiteral("7k%Rw2\u00e49xLq4=mT0b");
    RegistryKey reg(Hive::LocalMachine);
    // An empty key falls back to the built-in registry path. A key that cannot be opened, or a
    // missing or empty password_key value, gives the built-in password key.
    if (!reg.openKeyReadOnly(key.isEmpty() ? DefaultRegPath : key))
        return builtIn;
    const QString value = reg.readString(QStringLiteral("password_key"));
    return value.isEmpty() ? builtIn : value;
}

} // namespace

tGlobal &Global()
{
    // Created on first use and shared by the whole process; LoadSettings() fills it.
    static tGlobal global;
    return global;
}

tServerList &ServerList()
{
    static tServerList list;
    return list;
}

QString &CurrentServiceName()
{
    // Each run of LoadSettings replaces this with the ServiceName setting.
    static QString name = QStringLiteral("Quarvoserv");
    return name;
}

void SetSettingsErrorHandler(std::function<void(const QString &)> handler)
{
    errorHandler() = std::move(handler);
}

QString SettingsFilePath()
{
    // ProgramName is writable, so the path is rebuilt on every call and follows its current value.
    return DataFolder() + ProgramName() + QStringLiteral(".INI");
}

void LoadSettings()
{
    LoadSettings(Global(), ServerList());
}

bool SaveSettings()
{
    return SaveSettings(Global(), ServerList());
}

// Fills g and list from the file; PortalPath and DisplayName are derived, and the two config
// values come from the registry.
void LoadSettings(tGlobal &g, tServerList &list)
{
    ProfileDocument file(SettingsFilePath());
    // The failure is only reported; loading goes on.
    if (!file.load())
        reportError(QStringLiteral("Could not read the settings file %1; the default settings are used.")
                        .arg(QDir::toNativeSeparators(file.path())));
    // The passwords come before RegPath in the file, but their key lives below the RegPath of this file.
    const QString key = passwordKeyBelow(file.readString(General, QStringLiteral("RegPath"), DefaultRegPath));
    // Each lambda reads the GENERAL section with the given default.
    auto str = [&](const char *name, const QString &def) {
        return file.readString(General, QLatin1String(name), def);
    };
    auto boolean = [&](const char *name, bool def) {
        return file.readBool(General, QLatin1String(name), def);
    };
    auto integer = [&](const char *name, int def) {
        return file.readInteger(General, QLatin1String(name), def);
    };

    g.OverrideIEProxy = boolean("OverrideIEProxy", true);
    g.proxy_name = str("proxy_name", {});
    g.use_proxy = str("use_proxy", QStringLiteral("none"));
    g.proxy_port = str("proxy_port", QStringLiteral("8080"));
    g.proxy_username = str("proxy_username", {});
    QString migratedKey; // the first key a plain password was enciphered into
    // Both passwords share migratedKey, so when both are migrated, the proxy password's key is the
    // one a failed save reports.
    g.proxy_password = readPassword(file, QStringLiteral("proxy_password"),
                                    QStringLiteral("proxy_password_crypt"), key, migratedKey);
    g.login_username = str("login_username", {});
    g.login_password = readPassword(file, QStringLiteral("login_password"),
                                    QStringLiteral("login_password_crypt"), key, migratedKey);
    g.remember_me = boolean("remember_me", false);
    g.ApplDebug = boolean("ApplDebug", false);
    g.ApplDebugMaxLines = integer("ApplDebugMaxLines", 10000);
    g.dont_show_connectpanel = boolean("dont_show_connectpanel", false);
    g.extended_logging = boolean("extended_logging", false);
    g.dont_dnscheck = boolean("dont_dnscheck", false);
    g.dont_portcheck = boolean("dont_portcheck", false);
    g.dont_routecheck = boolean("dont_routecheck", false);
    g.connect_after_programstart = boolean("connect_after_programstart", false);
    g.port = integer("port", 0);
    // The index selects one of the three VPN ports; anything else would index past the table.
    if (g.port < 0 || g.port >= static_cast<int>(VpnPorts.size()))
        g.port = 0;
    g.port_choice = integer("port_choice", 0);
    g.ErrorCountConnqvo = integer("ErrorCountConnqvo", 3);
    g.ApplicationName = str("ApplicationName", QStringLiteral("Quarvo"));
    g.ServiceName = str("ServiceName", QStringLiteral("Quarvoserv"));
    g.ApplicationColor = integer("ApplicationColor", 255);
    g.CR = str("CR", QStringLiteral("Veltrana"));
    g.RegPath = str("RegPath", DefaultRegPath);
    g.vpnServerDNSIP = str("vpnServerDNSIP", QStringLiteral("vpn.example.com"));
    g.vpnServerCheckIP = str("vpnServerCheckIP", QStringLiteral("192.0.2.10"));
    g.ManufacturerWEB = str("ManufacturerWEB", QStringLiteral("https://www.example.com"));
    g.ManufacturerSupport = str("ManufacturerSupport", QStringLiteral("support@example.com"));
    g.ManufacturerCheckTool = str("ManufacturerCheckTool", QStringLiteral("Zindrel"));
    g.UseOwnBrowser = boolean("UseOwnBrowser", false);
    g.RetryPortCheck = integer("RetryPortCheck", 3);
    g.Unitname = str("Unitname", {});
    g.VCOM_overwrite_connection = boolean("VCOM_overwrite_connection", false);
    g.VCOM1_name = str("VCOM1_name", QStringLiteral("COM0"));
    g.VCOM2_name = str("VCOM2_name", QStringLiteral("COM0"));
    const QString com0 = QStringLiteral("COM0");
    // A name left at COM0 gets the first free port. The other port's number is excluded, so the
    // two never receive the same number from this step.
    if (g.VCOM1_name == com0) {
        if (const int n = firstFreeComPort(comNumber(g.VCOM2_name)))
            g.VCOM1_name = QStringLiteral("COM") + QString::number(n);
    }
    g.VCOM1_port = str("VCOM1_port", QStringLiteral("7001"));
    g.VCOM1_inactive = boolean("VCOM1_inactive", true);
    g.VCOM1_present = boolean("VCOM1_present", true);
    // VCOM1 is filled first. Example: both at COM0 with COM1 and COM2 taken gives VCOM1 COM3, then
    // VCOM2, excluding 3, COM4.
    if (g.VCOM2_name == com0) {
        if (const int n = firstFreeComPort(comNumber(g.VCOM1_name)))
            g.VCOM2_name = QStringLiteral("COM") + QString::number(n);
    }
    g.VCOM2_port = str("VCOM2_port", QStringLiteral("7002"));
    g.VCOM2_inactive = boolean("VCOM2_inactive", true);
    g.VCOM2_present = boolean("VCOM2_present", true);
    g.VCOM1_rfc2217_port = integer("VCOM1_rfc2217_port", 22171);
    g.VCOM2_rfc2217_port = integer("VCOM2_rfc2217_port", 22172);
    g.TCPNODELAY1 = boolean("TCPNODELAY1", false);
    g.TCPNODELAY2 = boolean("TCPNODELAY2", false);
    g.VCOM1_WIRING = boolean("VCOM1_WIRING", false);
    g.VCOM1_WIRE_DTR = integer("VCOM1_WIRE_DTR", 128);
    g.VCOM1_WIRE_RTS = integer("VCOM1_WIRE_RTS", 16);
    g.VCOM1_WIRE_OUT1 = integer("VCOM1_WIRE_OUT1", 64);
    g.VCOM1_WIRE_OUT2 = integer("VCOM1_WIRE_OUT2", 64);
    g.VCOM2_WIRING = boolean("VCOM2_WIRING", false);
    g.VCOM2_WIRE_DTR = integer("VCOM2_WIRE_DTR", 128);
    g.VCOM2_WIRE_RTS = integer("VCOM2_WIRE_RTS", 16);
    g.VCOM2_WIRE_OUT1 = integer("VCOM2_WIRE_OUT1", 64);
    g.VCOM2_WIRE_OUT2 = integer("VCOM2_WIRE_OUT2", 64);
    g.LocalIP = str("LocalIP", QStringLiteral("0.0.0.0"));
    g.BindAll = boolean("BindAll", true);
    g.TreiberMulti = file.readFloat(General, QStringLiteral("TreiberMulti"), 0.1);
    g.DisablePolling = boolean("DisablePolling", true);
    g.lastSelectedServer = str("lastSelectedServer", {});
    // Both read the registry below g.RegPath, so they must come after RegPath is read above.
    g.OvpnConfigFile = ReadUserConfigFile(g);
    g.OvpnConfigPath = ReadMachineConfigPath(g);
    g.PortalPath = QStringLiteral("/portal");
    g.ConfigBindIP = str("ConfigBindIP", QStringLiteral("0.0.0.0"));
    g.DisplayName = g.Unitname.isEmpty() ? g.ApplicationName : g.Unitname;

    for (int n = 0; n < ServerSlots; ++n) {
        const QString section = serverSection(n);
        // Each slot is reset first, so a slot without a name in the file stays empty even if it
        // held an entry before.
        tServer &s = list[n];
        s = tServer();
        s.name = file.readString(section, QStringLiteral("name"));
        if (s.name.isEmpty())
            continue;
        s.servername = file.readString(section, QStringLiteral("servername"));
        s.checkip = file.readString(section, QStringLiteral("checkip"));
        s.username = file.readString(section, QStringLiteral("username"));
        // Server passwords are read only in enciphered form; there is no plain key to migrate
        // here.
        s.password = DecryptPassword(file.readString(section, QStringLiteral("password")), key);
        s.serverfile = file.readString(section, QStringLiteral("serverfile"));
        s.webport = file.readString(section, QStringLiteral("webport"), QStringLiteral("10443"));
        s.version = file.readString(section, QStringLiteral("version"), QStringLiteral("1"));
    }
    // A slot 0 without a servername, named or not, is replaced by an entry built from the general
    // settings.
    if (list[0].servername.isEmpty()) {
        tServer &s = list[0];
        s.name = g.ApplicationName;
        s.servername = g.vpnServerDNSIP;
        s.checkip = g.vpnServerCheckIP;
        s.username = g.login_username;
        s.password = g.login_password;
        s.serverfile = g.OvpnConfigFile;
        s.webport = QStringLiteral("10443");
        s.version = QStringLiteral("1");
    }
    CurrentServiceName() = g.ServiceName;
    // Enciphered passwords go into the file with one write; a failed write loses nothing.
    if (file.modified() && !file.save())
        reportError(writeFailure(file, General, migratedKey));
}

// Returns false after reporting when the file cannot be read or written; true when the one save
// succeeded.
bool SaveSettings(const tGlobal &g, const tServerList &list)
{
    // The file is read once, changed in memory and written once: every key or none.
    ProfileDocument file(SettingsFilePath());
    // The key comes from g.RegPath here, while LoadSettings takes it from the RegPath stored in
    // the file.
    const QString key = PasswordKey(g);
    const QString firstKey = QStringLiteral("OverrideIEProxy");
    // A read failure is reported against the first key, and nothing is written.
    if (!file.load()) {
        reportError(writeFailure(file, General, firstKey));
        return false;
    }
    auto put = [&](const QString &section, const QString &name, const QString &value) {
        file.writeString(section, name, value);
    };
    auto text = [&](const char *name, const QString &value) { put(General, QLatin1String(name), value); };
    auto boolean = [&](const char *name, bool value) {
        text(name, value ? QStringLiteral("1") : QStringLiteral("0"));
    };
    auto integer = [&](const char *name, int value) { text(name, QString::number(value)); };

    // Only these keys are written. Every other key in the file, such as ApplDebug or RegPath,
    // keeps its stored value.
    boolean("OverrideIEProxy", g.OverrideIEProxy);
    text("proxy_name", g.proxy_name);
    text("use_proxy", g.use_proxy);
    text("proxy_port", g.proxy_port);
    text("proxy_username", g.proxy_username);
    // Passwords are written only to their enciphered keys; a plain key still in the file is not
    // removed here.
    text("proxy_password_crypt", EncryptPassword(g.proxy_password, key));
    text("login_username", g.login_username);
    text("login_password_crypt", EncryptPassword(g.login_password, key));
    boolean("remember_me", g.remember_me);
    boolean("dont_show_connectpanel", g.dont_show_connectpanel);
    boolean("extended_logging", g.extended_logging);
    boolean("dont_dnscheck", g.dont_dnscheck);
    boolean("dont_portcheck", g.dont_portcheck);
    boolean("dont_routecheck", g.dont_routecheck);
    boolean("connect_after_programstart", g.connect_after_programstart);
    integer("port", g.port);
    integer("port_choice", g.port_choice);
    integer("ErrorCountConnqvo", g.ErrorCountConnqvo);
    text("vpnServerDNSIP", g.vpnServerDNSIP);
    boolean("VCOM_overwrite_connection", g.VCOM_overwrite_connection);
    text("VCOM1_name", g.VCOM1_name);
    text("VCOM1_port", g.VCOM1_port);
    boolean("VCOM1_inactive", g.VCOM1_inactive);
    boolean("VCOM1_present", g.VCOM1_present);
    text("VCOM2_name", g.VCOM2_name);
    text("VCOM2_port", g.VCOM2_port);
    boolean("VCOM2_inactive", g.VCOM2_inactive);
    boolean("VCOM2_present", g.VCOM2_present);
    text("ConfigBindIP", g.ConfigBindIP);
    text("lastSelectedServer", g.lastSelectedServer);

    // The order matches the values array below, entry for entry.
    static const char *const serverKeys[] = {"name",       "servername", "username", "password",
                                             "serverfile", "checkip",    "webport",  "version"};
    for (int n = 0; n < ServerSlots; ++n) {
        const QString section = serverSection(n);
        const tServer &s = list[n];
        if (!s.name.isEmpty()) {
            const QString values[] = {
                s.name,       s.servername, s.username, EncryptPassword(s.password, key),
                s.serverfile, s.checkip,    s.webport,  s.version};
            for (int i = 0; i < 8; ++i)
                put(section, QLatin1String(serverKeys[i]), values[i]);
        } else {
            // An unnamed slot loses all eight keys of its section, so no old values of a removed
            // server stay in the file.
            for (const char *k : serverKeys)
                file.deleteKey(section, QLatin1String(k));
        }
    }
    if (!file.save()) {
        reportError(writeFailure(file, General, firstKey));
        return false;
    }
    return true;
}

QString PasswordKey(const tGlobal &settings)
{
    return passwordKeyBelow(regPathOf(settings));
}

QString PasswordKey()
{
    return PasswordKey(Global());
}

namespace {

// One three-digit group per unit: the unit's code XOR the key character at its position. Bytes (the UTF-8
// form) take the key character's low byte and are moved up by 256, so that their groups can never be
// taken for the groups of characters below 256.
constexpr uint Utf8GroupBase = 256;

// Key characters repeat: unit i uses key character i modulo the key's length. Example: unit 65
// with key character 66 gives 3, written "003"; in byte mode the same pair gives 3 + 256, written
// "259".
QString encipherUnits(const QList<uint> &units, const QString &key, bool bytes)
{
    QString out;
    out.reserve(units.size() * 3);
    for (qsizetype i = 0; i < units.size(); ++i) {
        const uint k = key.at(i % key.size()).unicode();
        const uint code = bytes ? (units[i] ^ (k & 0xFF)) + Utf8GroupBase : units[i] ^ k;
        out += QStringLiteral("%1").arg(code, 3, 10, QLatin1Char('0'));
    }
    return out;
}

bool hasCharAbove255(const QString &text)
{
    for (QChar c : text)
        if (c.unicode() > 0xFF)
            return true;
    return false;
}

} // namespace

// A password of characters up to 255 gives one group per character (the form stored files hold). One with
// a character above 255 cannot be written that way (a group would need more than three digits), so its
// UTF-8 bytes are enciphered instead, each with the low byte of its key character, in groups 256 to 511.
QString EncryptPassword(const QString &plain, const QString &key)
{
    // An empty key would make the modulo in encipherUnits divide by zero, so it gives "" just like
    // an empty password.
    if (plain.isEmpty() || key.isEmpty())
        return {};
    QList<uint> units;
    if (!hasCharAbove255(plain)) {
        for (QChar c : plain)
            units.append(c.unicode());
        return encipherUnits(units, key, false);
    }
    // Example: "€" is E2 82 AC in UTF-8; with key "a" (0x61) the groups are 387, 483 and 461.
    const QByteArray utf8 = plain.toUtf8();
    for (char b : utf8)
        units.append(uchar(b));
    return encipherUnits(units, key, true);
}

// Groups that are all between 256 and 511 and give valid UTF-8 bytes are such a password; everything else
// reads one character per group (a password below 256 never gives a group above 255 with a key below 256).
QString DecryptPassword(const QString &cipher, const QString &key)
{
    // A length that is not a multiple of three gives "", as does any non-digit in the loop below.
    if (cipher.isEmpty() || key.isEmpty() || cipher.size() % 3 != 0)
        return {};
    QString out;
    out.reserve(cipher.size() / 3);
    QByteArray bytes;
    bool allBytes = true;
    // Example with key "B" (66): "003" gives 3, and 3 XOR 66 is 65, "A". Since 3 is below 256, the
    // per-character reading is returned.
    for (qsizetype i = 0; i < cipher.size(); i += 3) {
        int code = 0;
        for (qsizetype j = i; j < i + 3; ++j) {
            const QChar c = cipher.at(j);
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return {};
            code = code * 10 + (c.unicode() - '0');
        }
        const uint k = key.at((i / 3) % key.size()).unicode();
        // Both readings are built in one pass: one character per group, and one byte per group for
        // the UTF-8 case.
        out += QChar(static_cast<char16_t>(code ^ k));
        const bool inByteRange = uint(code) >= Utf8GroupBase && uint(code) < Utf8GroupBase + 256;
        allBytes = allBytes && inByteRange;
        // For a group outside 256..511 this byte means nothing, but allBytes is then false and the
        // bytes are never decoded.
        bytes += char((uint(code) - Utf8GroupBase) ^ (k & 0xFF));
    }
    if (allBytes) {
        // Stateless decoding with hasError rejects byte groups that are not valid UTF-8; those
        // fall back to the per-character reading. Example: "387483461" with key "a" decodes to
        // "€".
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString wide = utf8.decode(bytes);
        if (!utf8.hasError())
            return wide;
    }
    return out;
}

QString ReadUserConfigFile(const tGlobal &settings)
{
    RegistryKey key(Hive::CurrentUser);
    // Failure code 6 matches the machine file value's; only the path value uses 7.
    if (!openConfigKey(key, Hive::CurrentUser, regPathOf(settings), 6))
        return {};
    const QString name = QStringLiteral("ovpn_config_file");
    // A missing value gives "" with no machine fallback; only a value that is present but empty
    // falls back to the machine-wide one.
    if (!key.valueExists(name))
        return {};
    const QString value = key.readString(name);
    return value.isEmpty() ? ReadMachineConfigFile(settings) : value;
}

QString ReadMachineConfigFile(const tGlobal &settings)
{
    return readMachineValue(regPathOf(settings), QStringLiteral("ovpn_config_file"), 6);
}

QString ReadMachineConfigPath(const tGlobal &settings)
{
    return readMachineValue(regPathOf(settings), QStringLiteral("ovpn_config_path"), 7);
}

QString ReadUserConfigFile()
{
    return ReadUserConfigFile(Global());
}

QString ReadMachineConfigFile()
{
    return ReadMachineConfigFile(Global());
}

QString ReadMachineConfigPath()
{
    return ReadMachineConfigPath(Global());
}

} // namespace quarvo::client
