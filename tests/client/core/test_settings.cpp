/*
 * Tests the client settings layer: where the data folder and settings file are found, how
 * LoadSettings fills the global record and server list from the INI file and the registry, how
 * SaveSettings writes them back with passwords enciphered, and the cipher, text and wait helpers
 * used alongside. Before each fixture test the global record, server list and program name are
 * reset. Error messages and the COM-port existence check go through hooks the fixture owns, so a
 * test sees only the ports it lists. Paths go through root(), so the files a test writes land in
 * its own tree.
 */
#include "client/core/comports.h"
#include "client/core/settings.h"
#include "client/core/textcodec.h"
#include "client/core/waits.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/ptyport.h"
#include "platform/registry.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <set>

using namespace quarvo;
using namespace quarvo::client;
using quarvo::test::readFile;
using quarvo::test::writeFile;

// Readable QStrings in failure messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Cipher key that PasswordKey returns while the machine store holds no password_key value. Tests
// encipher expected file text with it directly instead of reading the key back.
const QString BuiltInKey = QStringLiteral("7k%Rw2\u00e49xLq4=mT0b");
// Key path that the defaults put in RegPath. setRegistry writes below it in both hives, and the
// registry reads follow Global().RegPath, so a test that changes RegPath reads a different key.
const QString RegPathKey = QStringLiteral("\\Software\\Veltrana\\Vanterm");

// Every field of the settings record, for comparisons that name the field that differs.
#define QSET_GLOBAL_FIELDS(X)                                                                                \
    X(ApplDebug)                                                                                             \
    X(OverrideIEProxy)                                                                                       \
    X(ApplDebugMaxLines)                                                                                     \
    X(OvpnConfigFile)                                                                                        \
    X(OvpnConfigPath)                                                                                        \
    X(proxy_name)                                                                                            \
    X(use_proxy)                                                                                             \
    X(proxy_port)                                                                                            \
    X(proxy_username)                                                                                        \
    X(proxy_password) X(login_username) X(login_password) X(port) X(port_choice) X(remember_me)              \
        X(dont_show_connectpanel) X(extended_logging) X(dont_dnscheck) X(dont_portcheck)                     \
            X(connect_after_programstart) X(ErrorCountConnqvo) X(ApplicationName) X(ServiceName)             \
                X(ApplicationColor) X(CR) X(RegPath) X(vpnServerDNSIP) X(vpnServerCheckIP) X(WebPort)        \
                    X(ServerVersion) X(ManufacturerWEB) X(ManufacturerSupport) X(ManufacturerCheckTool)      \
                        X(UseOwnBrowser) X(RetryPortCheck) X(Unitname) X(DisplayName) X(lastSelectedServer)  \
                            X(PortalPath) X(VCOM1_name) X(VCOM1_port) X(VCOM1_inactive) X(VCOM1_present)     \
                                X(VCOM2_name) X(VCOM2_port) X(VCOM2_inactive) X(VCOM2_present)               \
                                    X(TCPNODELAY1) X(TCPNODELAY2) X(VCOM_overwrite_connection)               \
                                        X(VCOM1_WIRING) X(VCOM1_WIRE_DTR) X(VCOM1_WIRE_RTS)                  \
                                            X(VCOM1_WIRE_OUT1) X(VCOM1_WIRE_OUT2) X(VCOM2_WIRING)            \
                                                X(VCOM2_WIRE_DTR) X(VCOM2_WIRE_RTS) X(VCOM2_WIRE_OUT1)       \
                                                    X(VCOM2_WIRE_OUT2) X(LocalIP) X(BindAll) X(TreiberMulti) \
                                                        X(DisablePolling) X(ConfigBindIP)

// The comparison goes through the X-macro list so that a failure names the differing field.
// dont_routecheck is not in that list, so it is compared on its own.
void expectSameGlobal(const tGlobal &expected, const tGlobal &actual)
{
// Each expansion streams the field's name after the assertion, so a mismatch report carries text
// such as proxy_port.
#define QSET_COMPARE(field) EXPECT_EQ(expected.field, actual.field) << #field;
    QSET_GLOBAL_FIELDS(QSET_COMPARE)
    QSET_COMPARE(dont_routecheck)
#undef QSET_COMPARE
}

// Compares the eight server fields one at a time. Each failure is tagged with the slot index,
// because callers walk every slot up to ServerSlots.
void expectSameServer(const tServer &e, const tServer &a, int slot)
{
    EXPECT_EQ(e.name, a.name) << "slot " << slot;
    EXPECT_EQ(e.servername, a.servername) << "slot " << slot;
    EXPECT_EQ(e.checkip, a.checkip) << "slot " << slot;
    EXPECT_EQ(e.username, a.username) << "slot " << slot;
    EXPECT_EQ(e.password, a.password) << "slot " << slot;
    EXPECT_EQ(e.serverfile, a.serverfile) << "slot " << slot;
    EXPECT_EQ(e.webport, a.webport) << "slot " << slot;
    EXPECT_EQ(e.version, a.version) << "slot " << slot;
}

// The record as a fresh start with no settings file and no registry values leaves it.
tGlobal defaults()
{
    // Starts from a value-initialized record and sets only the fields that a load without a file
    // fills in. Every other field is expected to stay as tGlobal() leaves it. The VCOM names keep
    // the placeholder here because loading resolves them against the existing ports, so tests that
    // load overwrite these two names.
    tGlobal g;
    g.OverrideIEProxy = true;
    g.use_proxy = "none";
    g.proxy_port = "8080";
    g.ApplDebugMaxLines = 10000;
    g.ErrorCountConnqvo = 3;
    g.ApplicationName = "Quarvo";
    g.ServiceName = "Quarvoserv";
    g.ApplicationColor = 255;
    g.CR = "Veltrana";
    g.RegPath = RegPathKey;
    g.vpnServerDNSIP = "vpn.example.com";
    g.vpnServerCheckIP = "192.0.2.10";
    g.ManufacturerWEB = "https://www.example.com";
    g.ManufacturerSupport = "support@example.com";
    g.ManufacturerCheckTool = "Zindrel";
    g.RetryPortCheck = 3;
    g.DisplayName = "Quarvo";
    g.PortalPath = "/portal";
    g.VCOM1_name = "COM0";
    g.VCOM2_name = "COM0";
    g.VCOM1_port = "7001";
    g.VCOM2_port = "7002";
    g.VCOM1_inactive = g.VCOM1_present = g.VCOM2_inactive = g.VCOM2_present = true;
    g.VCOM1_WIRE_DTR = g.VCOM2_WIRE_DTR = 128;
    g.VCOM1_WIRE_RTS = g.VCOM2_WIRE_RTS = 16;
    g.VCOM1_WIRE_OUT1 = g.VCOM1_WIRE_OUT2 = g.VCOM2_WIRE_OUT1 = g.VCOM2_WIRE_OUT2 = 64;
    g.LocalIP = "0.0.0.0";
    g.BindAll = true;
    g.TreiberMulti = 0.1;
    g.DisablePolling = true;
    g.ConfigBindIP = "0.0.0.0";
    return g;
}

// Fixture for tests that touch the process-wide settings. SetUp installs hooks that collect error
// messages and answer port checks from the existing set, and TearDown removes them. The root
// member maps absolute paths into a private tree.
class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears the shared record and server list so no test inherits another test's values. The
        // program name decides both the data folder and the settings file name.
        Global() = tGlobal();
        ServerList() = tServerList();
        ProgramName() = QStringLiteral("Vanterm");
        // Collects every settings error instead of showing it, so tests can check how many
        // messages came and what they say.
        SetSettingsErrorHandler([this](const QString &m) { messages.append(m); });
        existing.clear();
        // Replaces the real port probe: port n exists only when the test has put n into existing,
        // which starts out empty.
        SetComPortExistsHook([this](int n) { return existing.count(n) > 0; });
    }
    void TearDown() override
    {
        // Empty hooks bring back the real behaviour for whatever runs next.
        SetComPortExistsHook({});
        SetSettingsErrorHandler({});
    }

    // The file that SettingsFilePath gives for the program name set in SetUp, mapped into the test
    // tree.
    QString iniPath() const { return root("/var/lib/quarvo/Vanterm/Vanterm.INI"); }
    void writeIni(const QByteArray &text) { ASSERT_TRUE(writeFile(iniPath(), text)); }
    // Reads one key straight from the file through ProfileFile, not through LoadSettings, so tests
    // see exactly what was written. The marker default tells a missing key apart from an empty
    // value.
    QString iniValue(const QString &section, const QString &key, const QString &def = "<none>") const
    {
        return ProfileFile(iniPath()).readString(section, key, def);
    }
    // Opens the key with create, so the helper also works on an empty store. An ASSERT inside a
    // void helper returns from the helper only, and the calling test keeps running.
    static void setRegistry(Hive hive, const QString &name, const QString &value)
    {
        RegistryKey key(hive);
        ASSERT_TRUE(key.openKey(RegPathKey, true));
        ASSERT_TRUE(key.writeString(name, value));
    }

    // Called as root(path) to get the mapped path inside the test's temporary tree.
    test::ScopedRoot root;
    QStringList messages;
    // Port numbers the hook reports as present; tests fill it before loading.
    std::set<int> existing;
};

// Pins the folder layout. The common data folder maps to a fixed path under the root, a folder id
// other than CommonAppDataFolder gives an empty string, and DataFolder is that folder plus the
// program name and a trailing slash.
TEST_F(SettingsTest, FilesLiveInTheMachineDataFolder)
{
    EXPECT_EQ(SpecialFolder(CommonAppDataFolder), root("/var/lib/quarvo"));
    EXPECT_EQ(SpecialFolder(26), "");
    EXPECT_EQ(DataFolder(), root("/var/lib/quarvo/Vanterm/"));
    EXPECT_EQ(SettingsFilePath(), iniPath());
    // Images sit beside the program, not in the data folder.
    EXPECT_EQ(ImagesFolder(), paths::programFolder() + "/images");

    // A renamed program gets its own folder and file.
    ProgramName() = "Other";
    // The path follows ProgramName at each call, so it is not fixed at first use.
    EXPECT_EQ(SettingsFilePath(), root("/var/lib/quarvo/Other/Other.INI"));
}

// IncludePath takes Path from a [SYSTEM] section of application.inc, matching section and key
// without regard to case and turning backslashes into slashes. DataFolder puts that value between
// the common folder and the program name. With or without leading and trailing slashes, it ends up
// with exactly one slash at each join.
TEST_F(SettingsTest, IncludePathIsInsertedAfterTheDataFolder)
{
    // application.inc lives next to the program, here the test binary; it is removed again in any case.
    const QString inc = paths::programFolder() + "/application.inc";
    // The destructor deletes the include file even when an ASSERT leaves early. The file sits in
    // the program folder, outside the test tree, and would change DataFolder for later tests.
    struct Remove
    {
        QString path;
        ~Remove() { QFile::remove(path); }
    } remove{inc};
    struct Case
    {
        QByteArray file;
        QString include;
        QString folder;
    };
    const Case cases[] = {
        {"[SYSTEM]\r\nPath=\\Veltrana\\Remote\r\n", "/Veltrana/Remote",
         "/var/lib/quarvo/Veltrana/Remote/Vanterm/"},
        {"[system]\npath=/Veltrana/\n", "/Veltrana/", "/var/lib/quarvo/Veltrana/Vanterm/"},
        {"[SYSTEM]\nPath=Veltrana\n", "Veltrana", "/var/lib/quarvo/Veltrana/Vanterm/"},
        {"[OTHER]\nPath=\\x\n", "", "/var/lib/quarvo/Vanterm/"},
    };
    // Each case overwrites the same file, so no case depends on the one before it.
    for (const Case &c : cases) {
        ASSERT_TRUE(writeFile(inc, c.file));
        EXPECT_EQ(IncludePath(), c.include) << c.file.constData();
        EXPECT_EQ(DataFolder(), root(c.folder)) << c.file.constData();
    }
    // Once the file is gone, IncludePath falls back to empty.
    QFile::remove(inc);
    EXPECT_EQ(IncludePath(), "");
}

TEST_F(SettingsTest, NoFileGivesDefaultsAndTheDefaultServer)
{
    // Ports 1 and 2 are taken, so the two placeholder names resolve to the lowest free numbers:
    // COM3 first, then COM4.
    existing = {1, 2};
    LoadSettings();
    tGlobal expected = defaults();
    expected.VCOM1_name = "COM3";
    expected.VCOM2_name = "COM4";
    expectSameGlobal(expected, Global());
    EXPECT_EQ(CurrentServiceName(), "Quarvoserv");

    // Slot 0 is filled from the global defaults. The name comes from ApplicationName, the server
    // from vpnServerDNSIP, the check address from vpnServerCheckIP, and the web port and version
    // are fixed values. Username, password and file are empty because nothing supplies them here.
    tServer slot0{"Quarvo", "vpn.example.com", "192.0.2.10", "", "", "", "10443", "1"};
    expectSameServer(slot0, ServerList()[0], 0);
    for (int n = 1; n < ServerSlots; ++n)
        expectSameServer(tServer(), ServerList()[n], n);
    // Reading must leave the file system alone, so a first start does not produce a file that
    // holds only defaults.
    EXPECT_FALSE(QFile::exists(iniPath())) << "reading must not create the settings file";
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

// A name that is exactly COM0 asks for a number. The load picks the lowest number from 1 that is
// neither an existing port nor the number in the other name. VCOM1 is resolved first, and VCOM2
// then avoids VCOM1's result.
TEST_F(SettingsTest, VirtualPortNamesTakeTheLowestFreeNumbers)
{
    struct Case
    {
        const char *vcom1, *vcom2;
        std::set<int> exists;
        const char *expect1, *expect2;
    };
    std::set<int> all;
    for (int n = 1; n <= 255; ++n)
        all.insert(n);
    // Worked example, fifth case: COM1 is the other name and ports 2 and 3 exist, so numbers 1, 2
    // and 3 are ruled out and VCOM1 becomes COM4. When all of 1 to 255 exist, nothing is free and
    // both names keep COM0.
    const Case cases[] = {
        {"COM0", "COM5", {1, 2}, "COM3", "COM5"},
        {"COM0", "COM3", {1, 2}, "COM4", "COM3"},
        {"COM0", "COM0", {1, 2}, "COM3", "COM4"},
        {"COM7", "COM0", {}, "COM7", "COM1"},
        {"COM0", "COM1", {2, 3}, "COM4", "COM1"},
        {"COM0", "Port", {}, "COM1", "Port"},  // no number in the other name: nothing excluded
        {"com0", "COM0", {}, "com0", "COM1"},  // only the exact text asks for a number
        {"COM0", "COM0", all, "COM0", "COM0"}, // nothing free: the names stay
        {"COM0", "COM0", {1}, "COM2", "COM3"},
    };
    for (const Case &c : cases) {
        // The file is rewritten for each case, so only the two names come from the file.
        writeIni(QByteArray("[GENERAL]\r\nVCOM1_name=") + c.vcom1 + "\r\nVCOM2_name=" + c.vcom2 + "\r\n");
        existing = c.exists;
        LoadSettings();
        EXPECT_EQ(Global().VCOM1_name, c.expect1) << c.vcom1 << " " << c.vcom2;
        EXPECT_EQ(Global().VCOM2_name, c.expect2) << c.vcom1 << " " << c.vcom2;
        EXPECT_EQ(iniValue("GENERAL", "VCOM1_name"), c.vcom1)
            << "resolved names are not written back on reading";
    }
}

// ComPortRegistered reads the values under the serial device map and matches the whole number
// after COM, not a prefix or a suffix.
TEST_F(SettingsTest, RegisteredPortsCountAsExisting)
{
    SetComPortExistsHook({}); // the real check
    RegistryKey serial(Hive::LocalMachine);
    ASSERT_TRUE(serial.openKey("\\HARDWARE\\DEVICEMAP\\SERIALCOMM", true));
    ASSERT_TRUE(serial.writeString("\\Device\\VanVcom0", "COM210"));
    ASSERT_TRUE(serial.writeString("\\Device\\VanVcom1", "COM2111"));
    struct Case
    {
        int n;
        bool registered;
    };
    // COM2111 matches neither 21 nor 211, and a query for 63 (2111 % 256) does not match it
    // either, so registered numbers are not folded. A query of 466 (210 + 256) does match COM210.
    const Case cases[] = {{210, true}, {21, false}, {211, false}, {2111 % 256, false}, {210 + 256, true}};
    for (const Case &c : cases) {
        EXPECT_EQ(ComPortRegistered(c.n), c.registered) << c.n;
        // No serial devices of these numbers exist on a test machine, so ComPortExists agrees with
        // the registry answer.
        EXPECT_EQ(ComPortExists(c.n), c.registered) << c.n; // no /dev/ttyS2xx on a test machine
    }
    // A registered COM10 does not make COM1 count; a registered COM1 does.
    ASSERT_TRUE(serial.writeString("\\Device\\Serial9", "COM10"));
    EXPECT_FALSE(ComPortRegistered(1));
    ASSERT_TRUE(serial.writeString("\\Device\\Serial0", "COM1"));
    EXPECT_TRUE(ComPortRegistered(1));
}

// A port created with TPtyPort counts as existing only while the object lives. The number is
// matched the same way as registered ports, so 213 + 256 also counts.
TEST_F(SettingsTest, LiveVirtualPortsCountAsExisting)
{
    SetComPortExistsHook({}); // the real check
    EXPECT_FALSE(ComPortExists(213));
    {
        TPtyPort port;
        ASSERT_TRUE(port.CreatePort("COM213")) << port.LastError().toStdString();
        EXPECT_TRUE(ComPortExists(213));
        EXPECT_TRUE(ComPortExists(213 + 256));
        EXPECT_FALSE(ComPortExists(214));
    }
    EXPECT_FALSE(ComPortExists(213)); // the port's program let it go
}

// On load, a plain password with an empty or missing cipher key is taken as it is. Its cipher is
// written to the file and the plain key is removed. When a cipher is present it wins, and the
// plain key is left as found. An unreadable cipher gives an empty password and the file is not
// touched.
TEST_F(SettingsTest, PlainPasswordsAreEncipheredInTheFile)
{
    struct Case
    {
        QByteArray file;
        const char *login;    // in memory afterwards
        const char *plainKey; // login_password in the file afterwards
        const char *cryptKey; // login_password_crypt afterwards ("<enc:x>" = enciphered x)
    };
    // Enciphered with the built-in key, since no password_key is set in the machine store here.
    const QString encOld = EncryptPassword("old", BuiltInKey);
    const QByteArray oldCrypt = encOld.toLatin1();
    const Case cases[] = {
        {"login_password=s3cr3t p\r\n", "s3cr3t p", "<none>", "<enc:s3cr3t p>"},
        {"login_password=s3cr3t\r\nlogin_password_crypt=\r\n", "s3cr3t", "<none>", "<enc:s3cr3t>"},
        {"login_password=typed\r\nlogin_password_crypt=" + oldCrypt + "\r\n", "old", "typed", "<enc:old>"},
        {"login_password_crypt=" + oldCrypt + "\r\n", "old", "<none>", "<enc:old>"},
        {"login_password_crypt=12a\r\n", "", "<none>", "12a"}, // unreadable cipher: empty password
        {"", "", "<none>", "<none>"},                          // nothing to migrate: nothing written
    };
    for (const Case &c : cases) {
        writeIni(QByteArray("[GENERAL]\r\nlogin_username=me\r\n") + c.file);
        LoadSettings();
        // A cryptKey of the form <enc:x> becomes the cipher of x: mid(5) drops the opening marker
        // and chopped(1) drops the closing bracket, so <enc:old> becomes the cipher of old.
        const QString crypt = QString::fromUtf8(c.cryptKey);
        const QString wanted =
            crypt.startsWith("<enc:") ? EncryptPassword(crypt.mid(5).chopped(1), BuiltInKey) : crypt;
        EXPECT_EQ(Global().login_password, c.login) << c.file.constData();
        EXPECT_EQ(iniValue("GENERAL", "login_password"), c.plainKey) << c.file.constData();
        EXPECT_EQ(iniValue("GENERAL", "login_password_crypt"), wanted) << c.file.constData();
        EXPECT_EQ(iniValue("GENERAL", "login_username"), "me");
    }
    // The proxy pair works the same way and the migrated file reads the same afterwards.
    writeIni("[GENERAL]\r\nproxy_password=pr\u00f6xy\r\n");
    LoadSettings();
    EXPECT_EQ(Global().proxy_password, QString::fromUtf8("pr\u00f6xy"));
    EXPECT_EQ(iniValue("GENERAL", "proxy_password"), "<none>");
    LoadSettings();
    EXPECT_EQ(Global().proxy_password, QString::fromUtf8("pr\u00f6xy"));
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

// Values that do not parse fall back to their defaults. BindAll=yes keeps true, and a colour with
// a leading dollar sign is read as hexadecimal. Spaces around 7 are ignored, and an empty
// RetryPortCheck gives the default 3. A port of abc gives 0, which is also the port's default.
TEST_F(SettingsTest, CorruptNumbersGiveTheDefaults)
{
    writeIni("[GENERAL]\r\nport=abc\r\nApplDebugMaxLines=12x\r\nTreiberMulti=fast\r\nBindAll=yes\r\n"
             "ApplicationColor=$00FF00\r\nErrorCountConnqvo= 7 \r\nRetryPortCheck=\r\n");
    LoadSettings();
    EXPECT_EQ(Global().port, 0);
    EXPECT_EQ(Global().ApplDebugMaxLines, 10000);
    EXPECT_DOUBLE_EQ(Global().TreiberMulti, 0.1);
    EXPECT_TRUE(Global().BindAll);
    EXPECT_EQ(Global().ApplicationColor, 0x00FF00);
    EXPECT_EQ(Global().ErrorCountConnqvo, 7);
    EXPECT_EQ(Global().RetryPortCheck, 3);
    // A port index outside the table of three VPN ports falls back to the first.
    for (const char *port : {"3", "-1", "2"}) {
        writeIni(QByteArray("[GENERAL]\r\nport=") + port + "\r\n");
        LoadSettings();
        EXPECT_EQ(Global().port, QByteArray(port) == "2" ? 2 : 0) << port;
    }
}

// DisplayName is Unitname when that is non-empty, and ApplicationName otherwise. Slot 0 is
// replaced by a default entry unless it has both a name and a server. The default entry uses
// ApplicationName, vpnServerDNSIP, the default check address, the login username and password, and
// the user's ovpn_config_file registry value.
TEST_F(SettingsTest, DisplayNameAndSlotZeroDefaultEntry)
{
    const QByteArray enc = EncryptPassword("pw0", BuiltInKey).toLatin1();
    const tServer defaultEntry{"Quarvo Test", "vpn.test.example", "192.0.2.10", "u1",
                               "pw1",         "user.ovpn",        "10443",      "1"};
    // A kept entry still gets the web port and version defaults, although the file gives neither.
    const tServer own{"Mine", "own.example", "", "", "pw0", "", "10443", "1"};
    struct Case
    {
        QByteArray servers;
        tServer slot0;
    };
    const Case cases[] = {
        {"", defaultEntry},
        {"[SERVER0]\r\nname=Mine\r\n", defaultEntry}, // a name but no server: replaced
        {"[SERVER0]\r\nname=Mine\r\nservername=own.example\r\npassword=" + enc + "\r\n", own},
        {"[SERVER0]\r\nservername=own.example\r\n", defaultEntry}, // no name: the slot is free
    };
    setRegistry(Hive::CurrentUser, "ovpn_config_file", "user.ovpn");
    for (const Case &c : cases) {
        writeIni("[GENERAL]\r\nApplicationName=Quarvo Test\r\nUnitname=Unit "
                 "A\r\nvpnServerDNSIP=vpn.test.example\r\n"
                 "login_username=u1\r\nlogin_password_crypt=" +
                 EncryptPassword("pw1", BuiltInKey).toLatin1() + "\r\n" + c.servers);
        LoadSettings();
        EXPECT_EQ(Global().DisplayName, "Unit A");
        expectSameServer(c.slot0, ServerList()[0], 0);
    }
    writeIni("[GENERAL]\r\nApplicationName=Quarvo Test\r\nUnitname=\r\n");
    LoadSettings();
    EXPECT_EQ(Global().DisplayName, "Quarvo Test");
}

// Every field of the record and all server slots survive a save followed by a load. The two config
// fields are set both in the registry and in the record, so the comparison holds whichever source
// the load uses.
TEST_F(SettingsTest, SaveLoadRoundTripKeepsEveryField)
{
    setRegistry(Hive::CurrentUser, "ovpn_config_file", "user.ovpn");
    setRegistry(Hive::LocalMachine, "ovpn_config_path", "/etc/openvpn/quarvo");
    tGlobal g = defaults();
    g.OvpnConfigFile = "user.ovpn";
    g.OvpnConfigPath = "/etc/openvpn/quarvo";
    g.OverrideIEProxy = false;
    g.proxy_name = "proxy.example.net";
    g.use_proxy = "static";
    g.proxy_port = "3128";
    g.proxy_username = "proxy user";
    // An equals sign, a semicolon, quotes and a non-ASCII letter: characters that would break a
    // plain INI value if it were stored unenciphered.
    g.proxy_password = QString::fromUtf8("p=x;\"q\" \u00e4");
    g.login_username = "engineer@example.com";
    g.login_password = "secret&more";
    g.remember_me = g.dont_show_connectpanel = g.extended_logging = g.dont_dnscheck = g.dont_portcheck = true;
    g.dont_routecheck = true;
    g.connect_after_programstart = true;
    g.port = 2;
    g.port_choice = 1;
    g.ErrorCountConnqvo = 9;
    g.vpnServerDNSIP = "vpn2.example.org";
    g.VCOM_overwrite_connection = true;
    g.VCOM1_name = "COM5";
    g.VCOM1_port = "7101";
    g.VCOM1_inactive = false;
    g.VCOM1_present = false;
    g.VCOM2_name = "COM6";
    g.VCOM2_port = "7102";
    g.VCOM2_inactive = false;
    g.VCOM2_present = false;
    g.ConfigBindIP = "192.0.2.33";
    g.lastSelectedServer = "Second";
    Global() = g;

    tServerList list;
    list[0] = {"First", "vpn1.example.org", "198.51.100.1", "u1", "p1", "first.ovpn", "10443", "1"};
    list[5] = {
        "Second", "vpn2.example.org", "198.51.100.2", "u2", QString::fromUtf8("\u00fc\u00df!"), "", "443",
        "2"};
    // The last index of the list, so the save and load cover the whole range of slots.
    list[63] = {"Last", "203.0.113.9", "203.0.113.9", "", "", "last.ovpn", "10443", "2"};
    ServerList() = list;

    ASSERT_TRUE(SaveSettings());
    // Both are cleared before loading, so every value compared afterwards must have come from the
    // file.
    Global() = tGlobal();
    ServerList() = tServerList();
    LoadSettings();
    expectSameGlobal(g, Global());
    for (int n = 0; n < ServerSlots; ++n)
        expectSameServer(list[n], ServerList()[n], n);
    // Passwords are never in the file in the clear.
    const QByteArray bytes = readFile(iniPath());
    EXPECT_FALSE(bytes.contains("secret")) << bytes.constData();
    // The line end keeps this from matching p1 inside some other text.
    EXPECT_FALSE(bytes.contains("p1\r\n"));
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

// A byte-for-byte comparison with the fixture pins key order, line ends and the cipher format. Any
// change in how SaveSettings writes shows up here.
TEST_F(SettingsTest, SavedFileMatchesTheFixture)
{
    Global() = defaults();
    Global().VCOM1_name = "COM3";
    Global().VCOM2_name = "COM4";
    Global().login_username = "engineer";
    Global().login_password = "Pass word!";
    Global().proxy_password = "";
    Global().lastSelectedServer = "Plant 7";
    ServerList()[0] = {"Quarvo", "vpn.example.com", "192.0.2.10", "engineer", "Pass word!", "", "10443", "1"};
    ServerList()[2] = {"Plant 7", "198.51.100.7", "198.51.100.7", "svc", "x", "plant7.ovpn", "10443", "2"};
    ASSERT_TRUE(SaveSettings());
    const QByteArray fixture = readFile(QStringLiteral(QSET_FIXTURES "/saved_settings.ini"));
    ASSERT_FALSE(fixture.isEmpty());
    EXPECT_EQ(readFile(iniPath()), fixture);
}

// A hand-edited file with one Latin-1 line among UTF-8 lines: each line reads in its own encoding, and the
// save that the password migration makes changes only the password lines, every other byte stays.
TEST_F(SettingsTest, MixedEncodingsReadPerLineAndSurviveASave)
{
    // The fixture holds one Latin-1 line among UTF-8 lines.
    const QByteArray original = readFile(QStringLiteral(QSET_FIXTURES "/mixed_encoding.ini"));
    ASSERT_FALSE(original.isEmpty());
    writeIni(original);
    LoadSettings();
    EXPECT_EQ(ServerList()[0].name, QString::fromUtf8("Wien-S\u00fcd"));
    EXPECT_EQ(ServerList()[1].name, QString::fromUtf8("M\u00fcnchen Nord"));
    EXPECT_EQ(Global().lastSelectedServer, QString::fromUtf8("Wien-S\u00fcd"));
    EXPECT_EQ(Global().login_password, "s3cret");

    QByteArray expected = original;
    const QByteArray migrated =
        "login_password_crypt=" + EncryptPassword("s3cret", BuiltInKey).toLatin1() + "\r\n";
    // The pair must occur exactly once, or the replacement below would not describe the single
    // change that the migration makes.
    ASSERT_EQ(expected.count("login_password=s3cret\r\nlogin_password_crypt=\r\n"), 1);
    expected.replace("login_password=s3cret\r\nlogin_password_crypt=\r\n", migrated);
    EXPECT_EQ(readFile(iniPath()), expected);

    // A pick in the server box writes one key; the other lines still keep their bytes.
    Global().lastSelectedServer = ServerList()[1].name;
    ASSERT_TRUE(SaveSettings());
    const QByteArray saved = readFile(iniPath());
    EXPECT_TRUE(saved.contains("lastSelectedServer=M\xc3\xbcnchen Nord\r\n")) << saved.constData();
    EXPECT_TRUE(saved.contains("name=M\xfcnchen Nord\r\n")) << saved.constData();
    // The literal is split because the hex escape would otherwise swallow the following d.
    EXPECT_TRUE(saved.contains("name=Wien-S\xc3\xbc" "d\r\n")) << saved.constData();
    EXPECT_TRUE(saved.contains("; Kommentar f\xfcr die Wartung (Latin-1)\r\n")) << saved.constData();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

// Emptying a slot removes only the keys that the settings write. A foreign key in that section and
// the neighbouring slot stay as they were, and a load gives an empty slot.
TEST_F(SettingsTest, FreeingASlotRemovesItsKeysOnly)
{
    ServerList()[7] = {"Seven", "vpn7.example.org", "198.51.100.7", "u", "p", "seven.ovpn", "10443", "2"};
    ServerList()[8] = {"Eight", "vpn8.example.org", "", "", "", "", "10443", "1"};
    ASSERT_TRUE(SaveSettings());
    ProfileFile(iniPath()).writeString("SERVER7", "note", "kept");
    ServerList()[7] = tServer();
    ASSERT_TRUE(SaveSettings());
    EXPECT_EQ(ProfileFile(iniPath()).keyNames("SERVER7"), QStringList{"note"});
    EXPECT_EQ(iniValue("SERVER8", "name"), "Eight");
    LoadSettings();
    expectSameServer(tServer(), ServerList()[7], 7);
    EXPECT_EQ(ServerList()[8].servername, "vpn8.example.org");
}

// The write is made to fail in two ways: a file where the data folder should be, or a folder where
// the settings file should be. Each gives exactly one message, which names the file and the first
// key. The in-memory record is left unchanged.
TEST_F(SettingsTest, WriteFailureNamesTheFile)
{
    for (const bool folderIsFile : {true, false}) {
        // The message check against ini shows that settings paths follow this inner root, not the
        // fixture's.
        test::ScopedRoot own;
        const QString ini = own("/var/lib/quarvo/Vanterm/Vanterm.INI");
        if (folderIsFile)
            ASSERT_TRUE(writeFile(own("/var/lib/quarvo/Vanterm"), "x"));
        else
            ASSERT_TRUE(QDir().mkpath(ini)); // the settings file is a folder
        messages.clear();
        Global() = defaults();
        Global().proxy_name = "kept.example";
        EXPECT_FALSE(SaveSettings()) << folderIsFile;
        ASSERT_EQ(messages.size(), 1) << folderIsFile;
        EXPECT_TRUE(messages[0].contains(ini)) << messages[0].toStdString();
        EXPECT_TRUE(messages[0].contains("OverrideIEProxy")) << "stops at the first key";
        EXPECT_EQ(Global().proxy_name, "kept.example");
    }
}

// The overloads that take a record and a list read and write only those objects. Global() and
// ServerList() stay empty through both calls.
TEST_F(SettingsTest, OwnRecordIsLoadedAndSavedLeavingTheProgramsRecordAlone)
{
    tGlobal own = defaults();
    tServerList servers;
    own.proxy_name = "own.example";
    servers[3].name = "Three";
    servers[3].servername = "vpn3.example.org";
    ASSERT_TRUE(SaveSettings(own, servers));
    EXPECT_TRUE(Global().proxy_name.isEmpty());

    tGlobal loaded;
    tServerList loadedServers;
    LoadSettings(loaded, loadedServers);
    EXPECT_EQ(loaded.proxy_name, "own.example");
    EXPECT_EQ(loadedServers[3].servername, "vpn3.example.org");
    EXPECT_TRUE(Global().proxy_name.isEmpty());
    EXPECT_TRUE(ServerList()[3].name.isEmpty());
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

TEST_F(SettingsTest, UnreadableFileIsReportedAndDefaultsUsed)
{
    // A folder at the file's path makes the read fail. The load still applies the defaults and
    // reports the path once.
    ASSERT_TRUE(QDir().mkpath(iniPath()));
    LoadSettings();
    EXPECT_EQ(Global().ApplicationName, "Quarvo");
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(iniPath())) << messages[0].toStdString();
}

// Each character is XORed with the key character at the same position modulo the key length, and
// the result is written as three decimal digits. The loop below checks that this holds, and
// round-trips, for every code from 0 to 255.
TEST(PasswordCipher, KnownValuesAndRoundTripBelow256)
{
    // Fixed outputs: stored files depend on them.
    EXPECT_EQ(EncryptPassword("a", BuiltInKey), "086");                         // 0x61 ^ '7'
    EXPECT_EQ(EncryptPassword("0000000", BuiltInKey), "007091021098071002212"); // the 7th uses U+00E4
    EXPECT_EQ(EncryptPassword(QString(18, QChar(u'7')), BuiltInKey).right(6),
              "085000"); // 'b', then '7' again
    // An empty password gives empty text, with no groups.
    EXPECT_EQ(EncryptPassword("", BuiltInKey), "");

    QString all;
    for (int c = 0; c < 256; ++c) {
        const QString one(QChar(static_cast<char16_t>(c)));
        const QString enc = EncryptPassword(one, BuiltInKey);
        ASSERT_EQ(enc.size(), 3) << c;
        ASSERT_EQ(DecryptPassword(enc, BuiltInKey), one) << c;
        all += one;
    }
    const QString enc = EncryptPassword(all, BuiltInKey);
    EXPECT_EQ(enc.size(), 3 * 256);
    EXPECT_EQ(DecryptPassword(enc, BuiltInKey), all);
    // Any key works for the round trip, not only the built-in one.
    EXPECT_EQ(DecryptPassword(EncryptPassword(all, "other key"), "other key"), all);
    // Characters below 256 whose codes happen to be the UTF-8 bytes of a character above 255 stay what they
    // are (found by fuzzing: U+00E2 U+0082 U+00AC came back as the euro sign).
    for (const char *utf8 : {"\xc3\x84\xc2\xa1", "x\xc3\xa2\xc2\x82\xc2\xac"}) {
        // These strings consist of characters below 256 whose codes also form valid UTF-8, so
        // decoding must not reinterpret them.
        const QString p = QString::fromUtf8(utf8);
        EXPECT_EQ(DecryptPassword(EncryptPassword(p, BuiltInKey), BuiltInKey), p) << utf8;
    }
}

// Passwords of every kind come back whole through the settings file; those of characters up to 255 keep the
// one-group-per-character form that stored files hold.
TEST_F(SettingsTest, PasswordsOfAnyCharactersSurviveSaveAndLoad)
{
    struct Case
    {
        const char *password; // UTF-8
        bool oneGroupPerCharacter;
    };
    const Case cases[] = {
        {"Pass word!", true},
        {"P\xc3\xa4ss\xc3\xb6rd\xc3\x9f", true},     // Latin-1 letters
        {"\xc3\xbf\xc2\xa0\x7f", true},              // 255, 160, 127
        {"\xc3\x84\xc2\xa1", true},                  // 196, 161: as bytes the UTF-8 of U+0121
        {"\xe2\x82\xac", false},                     // the euro sign alone
        {"Gr\xc3\xbc\xc3\x9f-\xe2\x82\xac" "5", false}, // Latin-1 and above 255
        {"\xc5\x81\xc3\xb3" "d\xc5\xba", false},        // Polish letters
        {"\xe6\x97\xa5\xe6\x9c\xac", false},         // CJK
        {"key\xf0\x9f\x94\x91", false},              // outside the BMP (a surrogate pair)
    };
    for (const Case &c : cases) {
        const QString password = QString::fromUtf8(c.password);
        Global() = defaults();
        ServerList() = tServerList();
        Global().login_password = password;
        Global().proxy_password = password;
        ServerList()[3] = {"Three", "vpn3.example.org", "", "u", password, "", "10443", "1"};
        ASSERT_TRUE(SaveSettings()) << c.password;
        const QString stored = iniValue("GENERAL", "login_password_crypt");
        // Worked example: the euro sign alone is three UTF-8 bytes, so 9 digits are expected;
        // "Pass word!" is 10 characters, so 30 digits.
        EXPECT_EQ(stored.size(), 3 * (c.oneGroupPerCharacter ? password.size() : password.toUtf8().size()))
            << c.password;
        if (c.oneGroupPerCharacter) {
            // Builds the expected cipher independently of EncryptPassword: the UTF-16 code XOR the
            // key character at i modulo the key length, zero-padded to three decimal digits.
            QString old; // the one-group-per-character form, written out here
            for (qsizetype i = 0; i < password.size(); ++i)
                old += QStringLiteral("%1").arg(password.at(i).unicode() ^
                                                    BuiltInKey.at(i % BuiltInKey.size()).unicode(),
                                                3, 10, QLatin1Char('0'));
            EXPECT_EQ(stored, old) << c.password;
        }
        // Clearing before the load forces all three passwords to come from the file.
        Global() = tGlobal();
        ServerList() = tServerList();
        LoadSettings();
        EXPECT_EQ(Global().login_password, password) << c.password;
        EXPECT_EQ(Global().proxy_password, password) << c.password;
        EXPECT_EQ(ServerList()[3].password, password) << c.password;
        EXPECT_EQ(DecryptPassword(EncryptPassword(password, "other key"), "other key"), password)
            << c.password;
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

// Text that is not made only of three-digit groups gives an empty password: a length that is not a
// multiple of three, letters, signs, spaces and dots. An empty key also gives an empty password.
TEST(PasswordCipher, MalformedTextGivesTheEmptyPassword)
{
    for (const char *bad : {"", "0860", "08a086", "-12345", " 86086", "086 ", "086.00"})
        EXPECT_EQ(DecryptPassword(bad, BuiltInKey), "") << bad;
    EXPECT_EQ(DecryptPassword("086", BuiltInKey), "a");
    EXPECT_EQ(DecryptPassword("086", ""), "");
}

// A password_key value in the machine store below RegPath replaces the built-in key. Saving and
// loading then both use it.
TEST_F(SettingsTest, CipherKeyComesFromTheMachineStore)
{
    EXPECT_EQ(PasswordKey(), BuiltInKey);
    setRegistry(Hive::LocalMachine, "password_key", "site key");
    EXPECT_EQ(PasswordKey(), "site key");
    Global().login_password = "pw";
    ASSERT_TRUE(SaveSettings());
    EXPECT_EQ(iniValue("GENERAL", "login_password_crypt"), EncryptPassword("pw", "site key"));
    Global().login_password.clear();
    LoadSettings();
    EXPECT_EQ(Global().login_password, "pw");

    // With another RegPath in the file, the key below that path deciphers the file from the start.
    RegistryKey other(Hive::LocalMachine);
    ASSERT_TRUE(other.openKey("\\Software\\Other", true));
    ASSERT_TRUE(other.writeString("password_key", "other key"));
    // RegPath is taken from the file before any password is deciphered, so the key under that path
    // already applies during the same load.
    writeIni("[GENERAL]\r\nRegPath=\\Software\\Other\r\nlogin_password_crypt=" +
             EncryptPassword("pw2", "other key").toLatin1() + "\r\n");
    Global() = tGlobal();
    LoadSettings();
    EXPECT_EQ(Global().login_password, "pw2");
    EXPECT_EQ(PasswordKey(), "other key");
}

// The user value decides: when it is absent the result is empty and the machine store is not
// asked, when it is empty the machine value is used, and a non-empty user value wins.
TEST_F(SettingsTest, RegistryValuesAndTheirFallBack)
{
    struct Case
    {
        const char *user;    // nullptr: no such value
        const char *machine; // nullptr: no such value
        const char *expected;
    };
    const Case cases[] = {
        {nullptr, "machine.ovpn", ""}, // no user value: the machine is not asked
        {"", "machine.ovpn", "machine.ovpn"},
        {"user.ovpn", "machine.ovpn", "user.ovpn"},
        {"", nullptr, ""},
    };
    for (const Case &c : cases) {
        // Both keys are deleted so each case starts with no values.
        RegistryKey(Hive::CurrentUser).deleteKey(RegPathKey);
        RegistryKey(Hive::LocalMachine).deleteKey(RegPathKey);
        if (c.user)
            setRegistry(Hive::CurrentUser, "ovpn_config_file", c.user);
        if (c.machine)
            setRegistry(Hive::LocalMachine, "ovpn_config_file", c.machine);
        EXPECT_EQ(ReadUserConfigFile(), c.expected) << (c.user ? c.user : "(none)");
    }
    setRegistry(Hive::LocalMachine, "ovpn_config_path", "/opt/vpn configs");
    EXPECT_EQ(ReadMachineConfigPath(), "/opt/vpn configs");
    // The last case left no machine ovpn_config_file, so this read is empty.
    EXPECT_EQ(ReadMachineConfigFile(), "");
    // The key is RegPath from the settings.
    Global().RegPath = "\\Software\\Other";
    EXPECT_EQ(ReadMachineConfigPath(), "");
    // Reading opens the key with create, so a missing key is made rather than reported.
    EXPECT_TRUE(RegistryKey(Hive::LocalMachine).keyExists("\\Software\\Other")) << "opened with create";
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

// Each failed registry read shows its own message in the order of the calls, and the read returns
// empty.
TEST_F(SettingsTest, RegistryFailuresShowTheMessages)
{
    const QString noAccess =
        "Could not access the Registry.\r\nYou need Administrator rights for this program!";
    const QString open6 =
        "Could not open the Registry (6).\r\nYou need Administrator rights for this program or "
        "this may be an error with 32/64Bit OS.";
    const QString open7 =
        "Could not open the Registry (7).\r\nYou need Administrator rights for this program or "
        "this may be an error with 32/64Bit OS.";
    // Machine store cannot be created (its folder is a file): (6) and (7).
    ASSERT_TRUE(writeFile(root("/etc/quarvo"), "not a folder"));
    EXPECT_EQ(ReadMachineConfigFile(), "");
    EXPECT_EQ(ReadMachineConfigPath(), "");
    EXPECT_EQ(messages, QStringList({open6, open7}));
    messages.clear();
    // User store present but unreadable (a folder in its place).
    ASSERT_TRUE(QDir().mkpath(RegistryKey::storePath(Hive::CurrentUser)));
    EXPECT_EQ(ReadUserConfigFile(), "");
    EXPECT_EQ(messages, QStringList({noAccess}));
    // LoadSettings goes on with the rest of the settings.
    messages.clear();
    writeIni("[GENERAL]\r\nproxy_name=p.example\r\n");
    LoadSettings();
    EXPECT_EQ(Global().proxy_name, "p.example");
    // Loading shows the user-store message and one machine message, and still applies the file's
    // proxy_name.
    EXPECT_EQ(messages, QStringList({noAccess, open7}));
}

// Four dot-separated decimal parts from 0 to 255, leading zeros allowed. Empty parts, signs,
// spaces, a trailing dot and very long numbers are rejected.
TEST(TextHelpers, IsIPv4Address)
{
    struct Case
    {
        const char *text;
        bool ok;
    };
    const Case cases[] = {{"10.0.1.1", true},   {"0.0.0.0", true},           {"255.255.255.255", true},
                          {"010.0.1.1", true},  {"10.0.1", false},           {"10.0.1.1.5", false},
                          {"256.1.1.1", false}, {"vpn.example.com", false},  {"10..1.1", false},
                          {"10.0.1.1.", false}, {"+1.0.0.1", false},         {" 10.0.1.1", false},
                          {"", false},          {"1.2.3.99999999999", false}};
    for (const Case &c : cases)
        EXPECT_EQ(IsIPv4Address(c.text), c.ok) << c.text;
}

// Keeps the digits, signs and dots and drops every other character, so "a-1.5+b" gives "-1.5+".
TEST(TextHelpers, NumericPart)
{
    EXPECT_EQ(NumericPart("COM12"), "12");
    EXPECT_EQ(NumericPart("a-1.5+b"), "-1.5+");
    EXPECT_EQ(NumericPart("none"), "");
}

// UrlEncodeText keeps the URL's structure characters but encodes spaces, plus, percent, hash and
// non-ASCII text as UTF-8. UrlEncodeFormValue also encodes the structure characters and writes a
// space as a plus sign. UrlDecodeText reverses the form encoding, reads a lone %E4 as Latin-1 and
// keeps a malformed percent sign as it is.
TEST(TextHelpers, UrlEncodingAndDecoding)
{
    struct Case
    {
        QString in, out;
    };
    const Case address[] = {
        {"", ""},
        {"http://10.0.1.1/portal/index.php?option=com_kelvaj&view=autologin&user=a b&password=p+w",
         "http://10.0.1.1/portal/index.php?option=com_kelvaj&view=autologin&user=a%20b&password=p%2Bw"},
        {"https://host.example:10443/my page/x.html", "https://host.example:10443/my%20page/x.html"},
        {QString::fromUtf8("http://h/?u=J\u00fcrgen%"), "http://h/?u=J%C3%BCrgen%25"},
        {"http://h/?q=a#b", "http://h/?q=a%23b"},
    };
    for (const Case &c : address)
        EXPECT_EQ(UrlEncodeText(c.in), c.out) << c.in.toStdString();
    const Case form[] = {
        {"", ""},
        {"a b&c=d", "a+b%26c%3Dd"},
        {QString::fromUtf8("\u00e4+%/#"), "%C3%A4%2B%25%2F%23"},
        {"plain-._~", "plain-._~"},
    };
    for (const Case &c : form) {
        EXPECT_EQ(UrlEncodeFormValue(c.in), c.out) << c.in.toStdString();
        EXPECT_EQ(UrlDecodeText(c.out), c.in) << c.out.toStdString();
    }
    const Case decode[] = {
        {"", ""},           {"a%20b+c", "a b c"}, {"%E4", QString::fromUtf8("\u00e4")}, // a Latin-1 page
        {"p%26%3D", "p&="}, {"100%", "100%"},     {"%zz", "%zz"},
    };
    for (const Case &c : decode)
        EXPECT_EQ(UrlDecodeText(c.in), c.out) << c.in.toStdString();
}

// The wait must process queued events, which is why the zero-delay timer fires.
TEST(WaitMilliseconds, KeepsEventsRunningUntilTheTimeHasPassed)
{
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    QElapsedTimer clock;
    clock.start();
    WaitMilliseconds(150);
    EXPECT_TRUE(fired) << "events must run during the wait";
    // One millisecond of slack allows for the clock's granularity.
    EXPECT_GE(clock.elapsed(), 149);
    // A handler that waits again inside the wait (re-entry) does not break the outer wait.
    int inner = 0;
    // The handler fires during the outer wait and waits 20 ms itself, nested inside the outer 100
    // ms wait.
    QTimer::singleShot(10, [&] {
        WaitMilliseconds(20);
        ++inner;
    });
    WaitMilliseconds(100);
    EXPECT_EQ(inner, 1);
}

// The thread asks its own event loops to exit before waiting, so the wait has to notice this and
// return.
TEST(WaitMilliseconds, EndsWhenTheEventLoopsAreQuitting)
{
    // A program told to quit (SIGTERM during a wait of the start-up) runs no event loop any more; the wait
    // must come back instead of spinning. A thread of its own stands for the program.
    std::atomic<bool> returned{false};
    // Captures only the atomic flag, so the lambda can run on the new thread without a data race.
    std::unique_ptr<QThread> thread(QThread::create([&returned] {
        QThread::currentThread()->exit(0);
        WaitMilliseconds(100);
        returned = true;
    }));
    thread->start();
    // The five-second limit turns a wait that never returns into a test failure instead of a hang.
    const bool ended = thread->wait(QDeadlineTimer(5000));
    EXPECT_TRUE(ended && returned);
    if (!ended)
        (void)thread.release(); // still spinning: left to the end of the process, which ends it
}

} // namespace
