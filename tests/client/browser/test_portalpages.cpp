// The portal pages without a web engine: server entries, page loaders, the navigation inspection, load
// ends and load errors, with recording fakes of the main window's roles.
#include "client/browser/portalpages.h"
#include "shared/diaglog.h"
#include "tests/support/fakeroles.h"
#include "tests/support/testsupport.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;

namespace {

// Fixture that builds one TPortalPages over state, settings and a server list, with fakes that
// record into one shared calls list. The server list has entries at slots 0, 3 and 5 only. Entries
// 3 and 5 differ in name only by case, so the lookup tests show both gap handling and
// case-sensitive matching. Entry fields run: name, DNS name, check IP, user, password, ovpn file,
// web port, version.
class PortalPagesTest : public ::testing::Test
{
protected:
    PortalPagesTest()
        : browser(calls), serverBox(calls), messages(calls), progress(calls), vcom(calls), connection(calls),
          routes(calls), pages(state, settings, servers, {browser, serverBox, messages, progress},
                               {.vcom = vcom, .connection = connection, .routes = routes})
    {
        // The process log is opened on a file under the test root, so log() can read back what the
        // pages wrote. The destructor closes it.
        ConfigureProcessLog(DiagnosticLog::Flavor::Client, [] { return true; });
        OpenLogFile(root("/client.log"));
        settings.PortalPath = QStringLiteral("/portal");
        settings.vpnServerDNSIP = QStringLiteral("vpn.example.net");
        settings.port = 2;
        // Local pages such as index.html and error_v2.html are looked up in this folder; the
        // loader rows expect file URLs under it.
        pages.setLocalSitesFolder(QStringLiteral("/opt/quarvo/localsites/"));
        servers[0] = {"Lab One", "vpn1.example.net", "192.0.2.1", "tech1@lab", "pw1", "one.ovpn", "443", "1"};
        servers[3] = {"Lab Two", "vpn2.example.net", "192.0.2.2", "", "", "two.ovpn", "8443", "2"};
        servers[5] = {"lab two", "vpn3.example.net", "192.0.2.3", "u3", "p3", "three.ovpn", "", "3"};
    }
    ~PortalPagesTest() override { CloseLogFile(); }

    void version(const char *v) { settings.ServerVersion = QLatin1String(v); }
    // Sends a POST to the portal through the navigation inspection, with the body as Latin-1
    // bytes. The return value is whether the navigation is cancelled, which the tables compare
    // with their cancel column.
    bool post(const QString &body, const QString &url = QStringLiteral("https://vpn.example.net/portal/x"))
    {
        return pages.chrBrowserBeforeBrowse(QStringLiteral("POST"), url, body.toLatin1());
    }
    QString log() const { return QString::fromUtf8(test::readFile(root("/client.log"))); }
    // Only the injected scripts, in order, without the other recorded calls.
    QStringList scripts() const { return calls.filter(QStringLiteral("RunJavaScript: ")); }

    test::ScopedRoot root;
    QStringList calls;
    MainState state;
    tGlobal settings;
    tServerList servers;
    test::FakeBrowserView browser;
    test::FakeServerBox serverBox;
    test::FakeMessages messages;
    test::FakeProgressView progress;
    test::FakeVcomPorts vcom;
    test::FakeConnectionSequence connection;
    test::FakeMachineRoutes routes;
    TPortalPages pages;
};

} // namespace

// ---- Navigation inspection ----

TEST_F(PortalPagesTest, LoginPostTakesTheCredentialsFromTheBody)
{
    // One login POST per row. user, password, connect and message are the expected credentials,
    // ConnectRequested and error text afterwards. A non-empty message also means the logout page
    // is requested.
    struct Row
    {
        const char *version;
        int startMode;
        bool tunnelUp;
        QString body;
        bool cancel;
        QString user, password; // afterwards
        bool connect;
        QString message;
    };
    const QString opt = QStringLiteral("&option=connect");
    // The name is split at the first "%40" and needs text on both sides, or the post is cancelled
    // with "Please insert a username." The password is still taken in that case ("pw" remains). A
    // password is percent-decoded exactly once: "%2541" becomes "%41", not "A".
    const Row rows[] = {
        {"1",
         0,
         false,
         "task=login&username=bob%40example.com&passwd=pw" + opt,
         false,
         "bob@example.com",
         "pw",
         true,
         {}},
        // The first "%40" splits; the rest of the name is decoded as the form encoded it (a blank as "+").
        {"1",
         0,
         false,
         "task=login&username=J%C3%BCrgen+M%2BS%26Co%40b%40x&passwd=pw" + opt,
         false,
         QString::fromUtf8("J\u00fcrgen M+S&Co@b@x"),
         "pw",
         true,
         {}},
        {"1", 0, false, "task=login&username=%40example.com&passwd=pw" + opt, true, "", "pw", false,
         "Please insert a username."},
        {"1", 0, false, "task=login&username=bob%40&passwd=pw" + opt, true, "", "pw", false,
         "Please insert a username."},
        {"1", 0, false, "task=login&username=bob&passwd=pw" + opt, true, "", "pw", false,
         "Please insert a username."},
        // Passwords are percent-decoded once.
        {"1",
         0,
         false,
         "task=login&username=a%40b&passwd=x%26y%3Dz%25w%2Bv%2541" + opt,
         false,
         "a@b",
         "x&y=z%w+v%41",
         true,
         {}},
        {"1",
         0,
         false,
         "task=login&username=a%40b&passwd=two+words" + opt,
         false,
         "a@b",
         "two words",
         true,
         {}},
        {"1", 0, false, "task=login&username=a%40b&passwd=" + opt, true, "a@b", "", false,
         "Please insert a password."},
        // Version 2 ends the password at "&w2gDevice="; with the local form's marker it is empty.
        {"2",
         0,
         false,
         "task=login&username=a%40b&passwd=p%26q&w2gDevice=pc",
         false,
         "a@b",
         "p&q",
         false,
         {}},
        {"2", 0, false, "task=login&username=a%40b&passwd=pq" + opt, true, "a@b", "", false,
         "Please insert a password."},
        // A version that is neither 1 nor 2: the local form, but no tunnel request.
        {"3", 0, false, "task=login&username=a%40b&passwd=pq" + opt, false, "a@b", "pq", false, {}},
        {"1", 2, false, "task=login&username=a%40b&passwd=pq" + opt, false, "a@b", "pq", true, {}},
        // Command-line credentials stay.
        {"1", 1, false, "task=login&username=a%40b&passwd=pq" + opt, false, "cmd@user", "cmdpw", true, {}},
        {"1", 3, false, "task=login&username=&passwd=" + opt, false, "cmd@user", "cmdpw", true, {}},
        // While the tunnel is up a login passes untouched.
        {"1", 0, true, "task=login&username=a%40b&passwd=pq" + opt, false, "cmd@user", "cmdpw", false, {}},
    };
    // Every row starts from a cleared state with command-line credentials preset. Rows that keep
    // "cmd@user"/"cmdpw" prove the body was ignored, and rows expecting "" prove the user was
    // overwritten.
    for (const Row &row : rows) {
        SCOPED_TRACE((row.version + QStringLiteral(" mode %1 ").arg(row.startMode) + row.body).toStdString());
        state = {};
        calls.clear();
        version(row.version);
        state.Startup.StartMode = quint8(row.startMode);
        state.Status.TunnelUp = row.tunnelUp;
        state.Connection.CurrentUser = QStringLiteral("cmd@user");
        state.Connection.CurrentPassword = QStringLiteral("cmdpw");
        // The portal counts as logged in after any login that is neither cancelled nor made while
        // the tunnel is up.
        EXPECT_EQ(post(row.body), row.cancel);
        EXPECT_EQ(state.Connection.CurrentUser, row.user);
        EXPECT_EQ(state.Connection.CurrentPassword, row.password);
        EXPECT_EQ(state.Connection.ConnectRequested, row.connect);
        EXPECT_EQ(state.Portal.LogoutPageRequested, !row.message.isEmpty());
        EXPECT_EQ(state.Portal.PortalLoggedIn, !row.cancel && !row.tunnelUp);
        EXPECT_EQ(calls.filter("ShowError"),
                  row.message.isEmpty() ? QStringList() : QStringList("ShowError: " + row.message));
    }
}

// The same login markers in a GET's address and body are ignored. Credentials and the connect
// request are only read from POSTs.
TEST_F(PortalPagesTest, LoginMarkersAreOnlyReadFromPosts)
{
    version("1");
    state.Connection.CurrentUser = QStringLiteral("kept@user");
    const QString url = QStringLiteral("https://vpn.example.net/x?task=login&username=&passwd=&option=");
    EXPECT_FALSE(
        pages.chrBrowserBeforeBrowse(QStringLiteral("GET"), url, "task=login&username=&passwd=&option="));
    EXPECT_EQ(state.Connection.CurrentUser, "kept@user");
    EXPECT_FALSE(state.Connection.ConnectRequested);
}

// In version 2 the second login step appends ":" and the decoded smscode to the stored password
// ("pw" and "12%2034" give "pw:12 34"). This happens only in start modes 0 and 2; it never cancels
// and never requests the logout page.
TEST_F(PortalPagesTest, SecondLoginStepAppendsTheCode)
{
    version("2");
    for (int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        state.Startup.StartMode = quint8(mode);
        // Reset every pass because modes 0 and 2 append to the password.
        state.Connection.CurrentPassword = QStringLiteral("pw");
        EXPECT_FALSE(post("task=login&smscode=12%2034&w2gDevice=pc"));
        const bool fromBody = mode == 0 || mode == 2;
        EXPECT_EQ(state.Connection.CurrentPassword, fromBody ? "pw:12 34" : "pw");
        EXPECT_FALSE(state.Portal.LogoutPageRequested);
    }
}

// One POST per row. The flags on the left set up tunnel, V2 connection, virtual ports and polling;
// the flags on the right are the expected state after the inspection.
TEST_F(PortalPagesTest, LogoutReconnectAndMachineTasks)
{
    struct Row
    {
        const char *version;
        bool tunnelUp, v2Connecting, vcomActive, disablePolling;
        QString body;
        bool cancel, connectRequested, disconnectAfterLoad, vcomReleased, loggedIn, logoutPage, infoRefresh;
    };
    // A version 1 logout with the tunnel up is cancelled and clears the connect request. In
    // version 2 it loads, then disconnects and releases active virtual ports. With nothing up, a
    // logout changes nothing. The "dummy" logout is not a logout. A reconnect is cancelled and
    // requests the logout page but stays logged in. Machine connect and disconnect release the
    // ports and ask for an info refresh only when DisablePolling is set.
    const Row rows[] = {
        // version 1 logout: cancelled, the state machine disconnects
        {"1", true, false, true, false, "task=logout", true, false, false, false, false, false, false},
        // version 2: the page loads, then the disconnect; the virtual ports are released
        {"2", true, false, true, false, "task=logout", false, false, true, true, false, false, false},
        {"2", false, true, false, false, "task=logout", false, false, true, false, false, false, false},
        // nothing up: untouched
        {"2", false, false, true, false, "task=logout", false, true, false, false, true, false, false},
        {"1", false, false, false, false, "task=logout", false, true, false, false, true, false, false},
        // the dummy logout is no logout
        {"2", true, false, true, false, "task=logout&dummy=dummy", false, true, false, false, true, false,
         false},
        {"2", true, false, false, false, "task=reconnect", true, true, false, false, true, true, false},
        // machine connect and disconnect only with DisablePolling
        {"2", true, false, true, true, "task=connect&id=4", false, true, false, true, true, false, true},
        {"2", true, false, true, true, "task=disconnect&id=4", false, true, false, true, true, false, true},
        {"2", true, false, true, false, "task=connect&id=4", false, true, false, false, true, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE((row.version + QStringLiteral(" ") + row.body).toStdString());
        state = {};
        calls.clear();
        version(row.version);
        settings.DisablePolling = row.disablePolling;
        state.Status.TunnelUp = row.tunnelUp;
        state.Connection.V2Connecting = row.v2Connecting;
        state.Routes.VcomActive = row.vcomActive;
        // Preset to true so each row shows which of them the inspection clears.
        state.Connection.ConnectRequested = true;
        state.Portal.PortalLoggedIn = true;
        state.Portal.InfoRefreshAfterLoad = true; // cleared by every inspection
        EXPECT_EQ(post(row.body), row.cancel);
        EXPECT_EQ(state.Connection.ConnectRequested, row.connectRequested);
        EXPECT_EQ(state.Portal.V2DisconnectAfterLoad, row.disconnectAfterLoad);
        EXPECT_EQ(calls.contains("DisconnectVcomPorts"), row.vcomReleased);
        EXPECT_EQ(state.Routes.VcomActive, row.vcomActive && !row.vcomReleased);
        EXPECT_EQ(state.Portal.PortalLoggedIn, row.loggedIn);
        EXPECT_EQ(state.Portal.LogoutPageRequested, row.logoutPage);
        EXPECT_EQ(state.Portal.InfoRefreshAfterLoad, row.infoRefresh);
    }
}

// A GET to an address with action=tounit announces a unit download and takes serial, unitname and
// devicetype from the query, including the blank in "Press 4".
TEST_F(PortalPagesTest, DeviceConfigurationRequestTakesTheUnitFromTheAddress)
{
    const QString url =
        QStringLiteral("https://vpn.example.net/portal/index.php?action=tounit&serial=S123&unitname=Press 4"
                       "&devicetype=RT-200&id=77");
    EXPECT_FALSE(pages.chrBrowserBeforeBrowse(QStringLiteral("GET"), url, {}));
    EXPECT_TRUE(state.Portal.UnitDownloadExpected);
    EXPECT_EQ(state.Portal.UnitSerial, "S123");
    EXPECT_EQ(state.Portal.UnitName, "Press 4");
    EXPECT_EQ(state.Portal.UnitDeviceType, "RT-200");

    // A post to such an address is no request; missing markers give empty values.
    state = {};
    EXPECT_FALSE(post({}, url));
    EXPECT_FALSE(state.Portal.UnitDownloadExpected);
    EXPECT_FALSE(
        pages.chrBrowserBeforeBrowse(QStringLiteral("GET"), "http://x/?action=tounit&serial=1&id=2", {}));
    EXPECT_TRUE(state.Portal.UnitDownloadExpected);
    EXPECT_EQ(state.Portal.UnitSerial, "");
    EXPECT_EQ(state.Portal.UnitDeviceType, "");
}

// ValueBetween searches for b from the start of the text, not after a. With "&b=&a=1&b=2" the
// first "&b=" comes before "&a=", so the result is empty instead of "1". A missing b also gives
// empty. A repeated a stays inside the value, as "1&a=2" shows.
TEST_F(PortalPagesTest, ValueBetweenFollowsTheFirstOccurrences)
{
    struct Row
    {
        QString text, a, b, value;
    };
    const Row rows[] = {
        {"x&a=1&b=2", "&a=", "&b=", "1"},
        {"&b=&a=1&b=2", "&a=", "&b=", ""}, // b first
        {"&a=1", "&a=", "&b=", ""},
        {"&a=&b=", "&a=", "&b=", ""},
        {"&a=1&a=2&b=", "&a=", "&b=", "1&a=2"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(TPortalPages::ValueBetween(row.text, row.a, row.b), row.value) << row.text.toStdString();
}

// Passes passwords through every logging path: auto-login address, navigation inspection, load
// start, end and error, a login post, and a GET with passwd in its query. Neither the plain nor
// the percent-encoded form ("%261") may appear in the log, while the surrounding entries must.
TEST_F(PortalPagesTest, PasswordsNeverReachTheLog)
{
    version("1");
    state.Connection.CurrentUser = QStringLiteral("bob@example.com");
    state.Connection.CurrentPassword = QStringLiteral("Secret&1");
    pages.LoadAutoLoginPage();
    // Feeds the auto-login address the fake browser received back into the inspection, so its
    // query, which carries the password, passes the logging.
    pages.chrBrowserBeforeBrowse(QStringLiteral("GET"), QString::fromLatin1(browser.url.toEncoded()), {});
    pages.chrBrowserLoadStart();
    pages.chrBrowserLoadEnd(200);
    pages.chrBrowserLoadError(-105, QStringLiteral("ERR_NAME_NOT_RESOLVED"));
    post(QStringLiteral("task=login&username=bob%40example.com&passwd=Other%261&option=x"));
    pages.chrBrowserBeforeBrowse(QStringLiteral("GET"), "http://x/form?user=a&passwd=Other3", {});
    const QString text = log();
    EXPECT_TRUE(text.contains("BROWSER: [BeforeBrowse], Method = GET, URL = http://10.0.1.1/portal/"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("BROWSER: [LoadEnd], Status = 200"));
    for (const char *secret : {"Secret", "Other", "%261"})
        EXPECT_FALSE(text.contains(QLatin1String(secret))) << secret << "\n" << text.toStdString();
}

// ---- Page loaders and server entries ----

TEST_F(PortalPagesTest, PageLoadersByVersion)
{
    // Each row calls one loader through a member-function pointer. url is the expected LoadUrl
    // (empty for no load), logLine a required log entry, and startPending the expected
    // StartPagePending.
    struct Row
    {
        const char *version;
        void (TPortalPages::*loader)();
        QString url, logLine;
        bool startPending;
    };
    const QString base = QStringLiteral("https://vpn.example.net:443/portal");
    // Version 2 loads portal addresses, or local error pages for the two error loaders. Versions 1
    // and 3 load only the local start page. Their other loaders load nothing and leave PageLoading
    // and StartPagePending off.
    const Row rows[] = {
        {"2", &TPortalPages::LoadStartPage, base + "/index.php",
         "BROWSER: [LoadStartPage], host = " + base + "/index.php", true},
        {"2", &TPortalPages::LoadLogoutPage, base + "/index.php?option=com_user&task=logout",
         "BROWSER: [LoadStartPage], host = " + base + "/index.php?option=com_user&task=logout", true},
        {"2", &TPortalPages::LoadPortalDummy, base + "/index.php?option=com_user&task=logout&dummy=dummy",
         "BROWSER: [LoadPortalDummy], host = " + base + "/index.php?option=com_user&task=logout&dummy=dummy",
         true},
        {"2", &TPortalPages::LoadErrorPage, "file:///opt/quarvo/localsites/error_v2.html",
         "BROWSER: [LoadV2Errorpage], \\localsites\\error_v2.html", true},
        {"2", &TPortalPages::LoadProxyErrorPage, "file:///opt/quarvo/localsites/error_proxy_v2.html",
         "BROWSER: [LoadV2ErrorProxypage], \\localsites\\error_proxy_v2.html", true},
        {"1", &TPortalPages::LoadStartPage, "file:///opt/quarvo/localsites/index.html", {}, true},
        {"3", &TPortalPages::LoadStartPage, "file:///opt/quarvo/localsites/index.html", {}, true},
        {"1", &TPortalPages::LoadLogoutPage, {}, {}, false},
        {"1", &TPortalPages::LoadPortalDummy, {}, {}, false},
        {"1", &TPortalPages::LoadErrorPage, {}, {}, false},
        {"3", &TPortalPages::LoadProxyErrorPage, {}, {}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE((row.version + QStringLiteral(" ") + row.url).toStdString());
        state = {};
        calls.clear();
        // Re-enabled every row, because loading the local start page disables the browser.
        browser.enabled = true;
        version(row.version);
        (pages.*row.loader)();
        EXPECT_EQ(calls, row.url.isEmpty() ? QStringList() : QStringList("LoadUrl: " + row.url));
        EXPECT_EQ(state.Portal.PageLoading, !row.url.isEmpty());
        EXPECT_EQ(state.Portal.StartPagePending, row.startPending);
        if (!row.logLine.isEmpty()) {
            EXPECT_TRUE(log().contains(row.logLine)) << row.logLine.toStdString();
        }
    }
    // The local start page disables the browser until its load ends.
    version("1");
    pages.LoadStartPage();
    EXPECT_FALSE(browser.enabled);
    EXPECT_EQ(state.Portal.LocalStartPage, "/opt/quarvo/localsites/index.html");
    pages.chrBrowserLoadEnd(0);
    EXPECT_TRUE(browser.enabled);
}

// The password holds characters that are special in a query ("&", "=", "%", "+", "#", blank), and
// the test decodes the raw query by hand.
TEST_F(PortalPagesTest, AutoLoginAddressCarriesTheValuesExactly)
{
    version("2");
    state.Connection.CurrentUser = QStringLiteral("bob@example.com");
    state.Connection.CurrentPassword = QStringLiteral("a&b=c%d+e#f g");
    pages.LoadAutoLoginPage();
    // An auto-login load counts as loading but not as a pending start page, so its load end does
    // not fill the login form.
    EXPECT_TRUE(state.Portal.PageLoading);
    EXPECT_FALSE(state.Portal.StartPagePending);
    const QUrl url = browser.url;
    EXPECT_EQ(url.toString(QUrl::RemoveQuery), "http://10.0.1.1/portal/index.php");
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue("option"), "com_kelvaj");
    EXPECT_EQ(query.queryItemValue("view"), "autologin");
    EXPECT_EQ(QUrl::fromPercentEncoding(query.queryItemValue("user", QUrl::FullyEncoded).toLatin1()),
              "bob@example.com");
    // "+" is turned into a blank before percent-decoding, yet "+e" must come back. So a literal
    // "+" has to be sent percent-encoded, while a blank may arrive as "+".
    QString password = query.queryItemValue("password", QUrl::FullyEncoded);
    password.replace('+', ' ');
    EXPECT_EQ(QUrl::fromPercentEncoding(password.toLatin1()), "a&b=c%d+e#f g");
}

// Modes 2 and 3 look up the command line's entry name. Mode 2 with no such name finds nothing even
// though the last selection exists. Mode 0 uses the last selection. Names compare with case: "Lab
// Two" finds slot 3 and "lab two" slot 5. No match gives -1.
TEST_F(PortalPagesTest, FindServerEntryByStartMode)
{
    struct Row
    {
        int mode;
        QString cmdEntry, last;
        int index;
    };
    const Row rows[] = {
        {0, "Lab Two", "Lab One", 0},
        {2, "Lab Two", "Lab One", 3},
        {3, "lab two", "Lab One", 5},
        {1, "Lab Two", "Lab Two", 3},
        {0, {}, "Nowhere", -1},
        {2, {}, "Lab One", -1},
        {0, {}, {}, -1},
    };
    for (const Row &row : rows) {
        state.Startup.StartMode = quint8(row.mode);
        state.Startup.CmdServerEntry = row.cmdEntry;
        settings.lastSelectedServer = row.last;
        EXPECT_EQ(pages.FindServerEntry(), row.index) << row.mode << " " << row.last.toStdString();
    }
}

TEST_F(PortalPagesTest, SelectingAnEntryAppliesItAndLoadsItsStartPage)
{
    // The box lists the entry names in slot order, skipping empty slots.
    pages.FillServerList();
    EXPECT_EQ(serverBox.items, QStringList({"Lab One", "Lab Two", "lab two"}));
    settings.proxy_username = QStringLiteral("proxyuser");
    settings.use_proxy = QStringLiteral("static");
    settings.proxy_name = QStringLiteral("127.0.0.1");
    settings.proxy_port = QStringLiteral("3128");
    serverBox.v2ButtonsVisible = true;
    state.Connection.CurrentPassword = QStringLiteral("kept");
    state.Connection.CurrentProxyPassword = QStringLiteral("keptproxy");

    // Selecting by the last chosen name copies the entry's DNS name, check IP, ovpn file, web port
    // and version into the settings. It also sets a static HTTP application proxy, loads the
    // version 2 start page and writes the settings file.
    settings.lastSelectedServer = QStringLiteral("Lab Two");
    pages.SelectServerEntry();
    EXPECT_EQ(serverBox.text, "Lab Two");
    EXPECT_EQ(settings.vpnServerDNSIP, "vpn2.example.net");
    EXPECT_EQ(settings.vpnServerCheckIP, "192.0.2.2");
    EXPECT_EQ(settings.OvpnConfigFile, "two.ovpn");
    EXPECT_EQ(settings.WebPort, "8443");
    EXPECT_EQ(settings.ServerVersion, "2");
    EXPECT_EQ(settings.login_username, "");
    EXPECT_FALSE(serverBox.v2ButtonsVisible);
    // Empty entry values leave the current credentials; the proxy user comes from the settings.
    EXPECT_EQ(state.Connection.CurrentPassword, "kept");
    EXPECT_EQ(state.Connection.CurrentProxyUser, "proxyuser");
    EXPECT_EQ(state.Connection.CurrentProxyPassword, "keptproxy");
    EXPECT_EQ(QNetworkProxy::applicationProxy().type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(calls.filter("LoadUrl"), QStringList("LoadUrl: https://vpn2.example.net:443/portal/index.php"));
    EXPECT_TRUE(QFile::exists(SettingsFilePath()));

    // The user picks a version-1 entry in the box: it becomes active, with its credentials.
    serverBox.SelectServerBoxItem(QStringLiteral("Lab One"));
    pages.ApplyServerEntry();
    EXPECT_EQ(settings.ServerVersion, "1");
    EXPECT_EQ(state.Connection.CurrentUser, "tech1@lab");
    EXPECT_EQ(state.Connection.CurrentPassword, "pw1");
    EXPECT_EQ(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);

    // Command-line credentials are not replaced.
    state.Startup.StartMode = 3;
    state.Startup.CmdServerEntry = QStringLiteral("lab two");
    state.Connection.CurrentUser = QStringLiteral("cmd@user");
    calls.clear();
    pages.SelectServerEntry();
    EXPECT_EQ(settings.ServerVersion, "3");
    EXPECT_EQ(state.Connection.CurrentUser, "cmd@user");
    EXPECT_EQ(calls.filter("LoadUrl"), QStringList("LoadUrl: file:///opt/quarvo/localsites/index.html"));
}

// An unknown last selection applies nothing: no load, no version, no settings file.
TEST_F(PortalPagesTest, NoMatchingEntryLoadsNothing)
{
    pages.FillServerList();
    settings.lastSelectedServer = QStringLiteral("Gone");
    pages.SelectServerEntry();
    EXPECT_TRUE(calls.filter("LoadUrl").isEmpty());
    EXPECT_EQ(settings.ServerVersion, "");
    EXPECT_FALSE(QFile::exists(SettingsFilePath()));
}

// ---- Load end and load error ----

TEST_F(PortalPagesTest, LoadEndFillsLoginPagesAndHandsThePageItsEnvironment)
{
    // One load end per row; filled says whether the login form is filled with the settings'
    // credentials.
    struct Row
    {
        const char *version;
        QString url;
        int status;
        bool filled;
    };
    // Filling happens for the local start page in versions 1 and 3 and for the portal's index page
    // in version 2. It does not happen for the logout address, for the remote page in version 1,
    // for a 404, or for the local error page.
    const Row rows[] = {
        {"1", "file:///opt/quarvo/localsites/index.html", 0, true},
        {"3", "file:///opt/quarvo/localsites/index.html", 200, true},
        {"2", "https://vpn.example.net:443/portal/index.php", 200, true},
        {"2", "https://vpn.example.net:443/portal/index.php?option=com_user&task=logout", 200, false},
        {"1", "https://vpn.example.net:443/portal/index.php", 200, false},
        {"2", "https://vpn.example.net:443/portal/index.php", 404, false},
        {"2", "file:///opt/quarvo/localsites/error_v2.html", 200, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE((row.version + QStringLiteral(" %1 ").arg(row.status) + row.url).toStdString());
        state = {};
        calls.clear();
        version(row.version);
        // Preset so each row shows what the load end clears: StartPagePending only when the form
        // is filled, PageLoading and LoadErrorCount only when the status is not 404.
        state.Status.VpnState = 4;
        settings.login_username = QStringLiteral("it's");
        settings.login_password = QStringLiteral("a\\b\nc");
        state.Portal.StartPagePending = true;
        state.Portal.PageLoading = true;
        state.Portal.LoadErrorCount = 2;
        browser.url = QUrl(row.url);
        pages.chrBrowserLoadEnd(row.status);
        QStringList expected;
        if (row.filled)
            expected << "RunJavaScript: document.login.username.value = 'it\\'s';"
                     << "RunJavaScript: document.login.passwd.value = 'a\\\\b\\nc';";
        // The three SetEnvironment calls follow on every row, filled or not, with vpn_state taken
        // from VpnState.
        expected << "RunJavaScript: SetEnvironment('version','3.4.0');"
                 << "RunJavaScript: SetEnvironment('name','" + ProgramName() + "');"
                 << "RunJavaScript: SetEnvironment('vpn_state','4');";
        EXPECT_EQ(scripts(), expected);
        EXPECT_EQ(state.Portal.StartPagePending, !row.filled);
        const bool ok = row.status != 404;
        EXPECT_EQ(state.Portal.PageLoading, !ok);
        EXPECT_EQ(state.Portal.LoadErrorCount, ok ? 0 : 2);
        EXPECT_TRUE(calls.contains("ActivateBrowserSheet"));
    }
}

// The progress window hides only at a load end of one of the two device list addresses with status
// 200. PageLoading is cleared either way. An extra query parameter means no match, so the address
// must be equal, not merely begin with it.
TEST_F(PortalPagesTest, ProgressWindowHidesOnlyAtTheDeviceListWithStatus200)
{
    for (const QString &url : {TPortalPages::DeviceListUrl1, TPortalPages::DeviceListUrl2}) {
        for (int status : {0, 200}) {
            calls.clear();
            state.Portal.PageLoading = true;
            browser.url = QUrl(url);
            pages.chrBrowserLoadEnd(status);
            EXPECT_EQ(calls.contains("HideProgress"), status == 200) << url.toStdString() << status;
            EXPECT_FALSE(state.Portal.PageLoading);
        }
    }
    calls.clear();
    browser.url = QUrl(TPortalPages::DeviceListUrl2 + "&x=1");
    pages.chrBrowserLoadEnd(200);
    EXPECT_FALSE(calls.contains("HideProgress"));
}

// Automatic connection happens at most once per run, guarded by AutoLoginDone. Version 1 requests
// the tunnel and stamps ConnectStartTime. Version 2 submits the filled form through a script
// instead. Version 3 does neither.
TEST_F(PortalPagesTest, AutomaticConnectionOncePerRun)
{
    // Version 1: the tunnel is requested at the login page's load end, once.
    version("1");
    settings.connect_after_programstart = true;
    browser.url = QUrl("file:///opt/quarvo/localsites/index.html");
    state.Portal.StartPagePending = true;
    pages.chrBrowserLoadEnd(0);
    EXPECT_TRUE(state.Connection.ConnectRequested);
    EXPECT_TRUE(state.Startup.AutoLoginDone);
    EXPECT_TRUE(state.Status.ConnectStartTime.isValid());
    EXPECT_FALSE(scripts().contains("RunJavaScript: document.login.submit();"));
    state.Connection.ConnectRequested = false;
    // StartPagePending is set again because the first load end cleared it, so this pass differs
    // from the first only in AutoLoginDone.
    state.Portal.StartPagePending = true;
    pages.chrBrowserLoadEnd(0);
    EXPECT_FALSE(state.Connection.ConnectRequested);

    // Version 2: the filled form is submitted, once; the command line's "c" asks for it too.
    state = {};
    calls.clear();
    version("2");
    settings.connect_after_programstart = false;
    state.Startup.CmdConnect = true;
    browser.url = QUrl("https://vpn.example.net:443/portal/index.php");
    // Two load ends, yet only one submit script: the second finds AutoLoginDone set.
    for (int i = 0; i < 2; ++i) {
        state.Portal.StartPagePending = true;
        pages.chrBrowserLoadEnd(200);
    }
    EXPECT_EQ(scripts().filter("submit").size(), 1);
    EXPECT_FALSE(state.Connection.ConnectRequested);

    // Another version: neither.
    state = {};
    calls.clear();
    version("3");
    browser.url = QUrl("file:///opt/quarvo/localsites/index.html");
    state.Portal.StartPagePending = true;
    pages.chrBrowserLoadEnd(0);
    EXPECT_FALSE(state.Connection.ConnectRequested);
    EXPECT_TRUE(scripts().filter("submit").isEmpty());
}

// In start mode 1 the form is filled from the command-line credentials, not from login_username,
// and the quote in the password is escaped.
TEST_F(PortalPagesTest, CommandLineCredentialsFillTheForm)
{
    version("2");
    state.Startup.StartMode = 1;
    state.Connection.CurrentUser = QStringLiteral("cmd@user");
    state.Connection.CurrentPassword = QStringLiteral("cmd'pw");
    settings.login_username = QStringLiteral("entry@user");
    pages.FillLoginForm();
    EXPECT_EQ(scripts().mid(0, 2), QStringList({"RunJavaScript: document.login.username.value = 'cmd@user';",
                                                "RunJavaScript: document.login.passwd.value = 'cmd\\'pw';"}));
}

// InfoRefreshAfterLoad triggers one info exchange and is cleared. V2DisconnectAfterLoad triggers
// one V2 disconnect request even with status 500, and the already cleared refresh does not repeat.
TEST_F(PortalPagesTest, LoadEndStartsTheTimersItWasAskedFor)
{
    state.Portal.InfoRefreshAfterLoad = true;
    pages.chrBrowserLoadEnd(200);
    EXPECT_EQ(routes.infoExchanges, 1);
    EXPECT_EQ(connection.disconnectV2Requests, 0);
    EXPECT_FALSE(state.Portal.InfoRefreshAfterLoad);
    state.Portal.V2DisconnectAfterLoad = true;
    pages.chrBrowserLoadEnd(500); // whatever the status
    EXPECT_EQ(connection.disconnectV2Requests, 1);
    EXPECT_EQ(routes.infoExchanges, 1);
    EXPECT_FALSE(state.Portal.V2DisconnectAfterLoad);
}

TEST_F(PortalPagesTest, LoadErrorsRequestReloadOrErrorPage)
{
    struct Row
    {
        int code;
        bool reload, errorPage;
    };
    // Codes -2 and -99 request a reload. Code -3 requests nothing and leaves no engine error page.
    // The other listed codes request the error page. Every code counts one error and ends the
    // portal login.
    const Row rows[] = {{-2, true, false},   {-3, false, false},  {-102, false, true}, {-105, false, true},
                        {-202, false, true}, {-100, false, true}, {-99, true, false}};
    for (const char *v : {"1", "2"}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(v).arg(row.code).toStdString());
            state = {};
            calls.clear();
            version(v);
            state.Portal.PortalLoggedIn = true;
            pages.chrBrowserLoadError(row.code, QStringLiteral("ERR"));
            EXPECT_EQ(state.Portal.ReloadRequested, row.reload);
            EXPECT_EQ(state.Portal.ErrorPageRequested, row.errorPage);
            EXPECT_EQ(state.Portal.LoadErrorCount, 1);
            EXPECT_FALSE(state.Portal.PortalLoggedIn);
            EXPECT_EQ(state.Portal.EngineErrorPage, row.code != -3) << "a stopped load shows no error page";
            // What the state machine then does with the request: the error page exists for version 2.
            calls.clear();
            // Loading the requested error page issues a load only in version 2, since version 1
            // has no such page.
            if (state.Portal.ErrorPageRequested)
                pages.LoadErrorPage();
            EXPECT_EQ(calls.filter("LoadUrl").size(), row.errorPage && QLatin1String(v) == "2" ? 1 : 0);
        }
    }
}

// Three load errors are counted silently. The fourth shows an error naming vpnServerDNSIP, resets
// the service link and sets the count back to 0.
TEST_F(PortalPagesTest, FourthLoadErrorTellsTheUserAndResetsTheServiceLink)
{
    settings.vpnServerDNSIP = QStringLiteral("vpn.example.net");
    for (int i = 0; i < 3; ++i)
        pages.chrBrowserLoadError(-3, QStringLiteral("ERR_ABORTED"));
    EXPECT_EQ(state.Portal.LoadErrorCount, 3);
    EXPECT_TRUE(calls.filter("ShowError").isEmpty());
    pages.chrBrowserLoadError(-3, QStringLiteral("ERR_ABORTED"));
    EXPECT_EQ(calls, QStringList({"ShowError: An error ocurred while loading data from vpn.example.net.\r\n"
                                  "Please check your network connection.",
                                  "ResetServiceLink"}));
    EXPECT_EQ(state.Portal.LoadErrorCount, 0);
    // A load end in between starts the count again.
    pages.chrBrowserLoadError(-105, QStringLiteral("x"));
    // A load end zeroes the error count and clears EngineErrorPage, and so does a new load start
    // for the flag.
    pages.chrBrowserLoadEnd(200);
    EXPECT_EQ(state.Portal.LoadErrorCount, 0);
    EXPECT_FALSE(state.Portal.EngineErrorPage) << "a page loaded over the error page";
    pages.chrBrowserLoadError(-105, QStringLiteral("x"));
    pages.chrBrowserLoadStart();
    EXPECT_FALSE(state.Portal.EngineErrorPage) << "a new load replaces the error page";
}

// A load start sets PageLoading and zeroes ProxyAuthRetries, which gives proxy challenges a fresh
// count. A loading-state change to false clears PageLoading and is logged.
TEST_F(PortalPagesTest, LoadStartAndLoadingStateKeepPageLoading)
{
    state.Portal.ProxyAuthRetries = 2;
    pages.chrBrowserLoadStart();
    EXPECT_TRUE(state.Portal.PageLoading);
    EXPECT_EQ(state.Portal.ProxyAuthRetries, 0);
    pages.chrBrowserLoadingStateChange(true);
    EXPECT_TRUE(state.Portal.PageLoading);
    pages.chrBrowserLoadingStateChange(false);
    EXPECT_FALSE(state.Portal.PageLoading);
    EXPECT_TRUE(log().contains(", isLoadiing=0"));
}

TEST_F(PortalPagesTest, ScriptStringKeepsEveryCharacter)
{
    EXPECT_EQ(TPortalPages::ScriptString(QStringLiteral("a'b\\c\r\nd")), "a\\'b\\\\c\\r\\nd");
    EXPECT_EQ(TPortalPages::ScriptString(QString(QChar(0x2028))), "\\u2028");
    EXPECT_EQ(TPortalPages::ScriptString(QStringLiteral("plain \"x\" ü")), "plain \"x\" ü");
}
