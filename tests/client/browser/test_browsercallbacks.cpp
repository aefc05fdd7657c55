// The browser's callbacks without the engine: console commands, download names, authentication answers
// and script dialogs, with recording fakes of the window roles.
#include "client/browser/browsercallbacks.h"
#include "tests/support/fakeroles.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;

namespace {

// Fixture that builds one TBrowserCallbacks over a fresh MainState and tGlobal. Every fake role is
// constructed with the same calls list, so a test reads the order of dialogs and view calls across
// all roles from that single list.
class BrowserCallbacksTest : public ::testing::Test
{
protected:
    // Members are initialised in declaration order, so every fake and both state objects already
    // exist when callbacks is constructed from them. Moving callbacks above them would hand it
    // unconstructed objects.
    BrowserCallbacksTest()
        : messages(calls), status(calls), browser(calls), opener(calls), connection(calls), routes(calls),
          callbacks(state, settings, {messages, status, browser, opener},
                    {.connection = connection, .routes = routes})
    {
        // The folder lies inside the test's root and must exist on disk, because the download-name
        // tests write files into it and check which ones survive.
        folder = root("/data/");
        QDir().mkpath(folder);
        callbacks.setDataFolder(folder);
    }

    test::ScopedRoot root;
    QString folder;
    // Shared record of every fake's calls, as entries of the form "Name: argument" (for example
    // "AskSaveFileName: report.pdf"). Tests clear it before the step they inspect.
    QStringList calls;
    MainState state;
    tGlobal settings;
    test::FakeMessages messages;
    test::FakeStatusView status;
    test::FakeBrowserView browser;
    test::FakeWindowOpener opener;
    test::FakeConnectionSequence connection;
    test::FakeMachineRoutes routes;
    TBrowserCallbacks callbacks;
};

} // namespace

TEST_F(BrowserCallbacksTest, ConsoleCommands)
{
    // One console message per row. update and connect are the expected counts of info exchanges
    // and V2 connect requests; password is the expected CurrentPassword afterwards.
    struct Row
    {
        const char *version;
        QString message;
        bool v2Connecting, v2Connected;
        bool update, connect;
        QString password;
    };
    // The rows pin down three commands. QRV_UPDATE must be the whole message, matched without
    // case, in version 1 or 2. QRV_P1 is found anywhere in the message but only in upper case and
    // only in version 2; it takes the rest as the password, and an empty rest keeps "old".
    // QRV_CONNECT matches without case, only in version 2, and only while neither V2Connecting nor
    // V2Connected is set.
    const Row rows[] = {
        {"1", "CMD:QRV_UPDATE", false, false, true, false, "old"},
        {"2", "cmd:qrv_update", false, false, true, false, "old"},
        {"2", "CMD:QRV_UPDATE ", false, false, false, false, "old"},
        {"2", "x CMD:QRV_UPDATE", false, false, false, false, "old"},
        {"2", "CMD:QRV_P1:n3w&pw", false, false, false, false, "n3w&pw"},
        {"2", "portal says CMD:QRV_P1:abc", false, false, false, false, "abc"},
        {"2", "CMD:QRV_P1:", false, false, false, false, "old"},
        {"2", "cmd:qrv_p1:abc", false, false, false, false, "old"},
        {"1", "CMD:QRV_P1:abc", false, false, false, false, "old"},
        {"2", "CMD:QRV_CONNECT", false, false, false, true, "old"},
        {"2", "Cmd:Qrv_Connect", false, false, false, true, "old"},
        {"2", "CMD:QRV_CONNECT", true, false, false, false, "old"},
        {"2", "CMD:QRV_CONNECT", false, true, false, false, "old"},
        {"1", "CMD:QRV_CONNECT", false, false, false, false, "old"},
        {"3", "CMD:QRV_CONNECT", false, false, false, false, "old"},
        {"2", "hello", false, false, false, false, "old"},
    };
    // The fixture is shared by all rows, so counters, version and connection flags are reset each
    // time. A row that changes nothing then expects zero counts and the password "old".
    for (const Row &row : rows) {
        SCOPED_TRACE((row.version + QStringLiteral(" ") + row.message).toStdString());
        routes.infoExchanges = 0;
        connection.connectV2Requests = 0;
        settings.ServerVersion = QLatin1String(row.version);
        state.Connection.CurrentPassword = QStringLiteral("old");
        state.Connection.V2Connecting = row.v2Connecting;
        state.Connection.V2Connected = row.v2Connected;
        callbacks.chrBrowserConsoleMessage(row.message);
        EXPECT_EQ(routes.infoExchanges, row.update ? 1 : 0);
        EXPECT_EQ(connection.connectV2Requests, row.connect ? 1 : 0);
        EXPECT_EQ(state.Connection.CurrentPassword, row.password);
    }
}

// Each row sets the unit the portal announced and the engine's suggested name. accept and name are
// the expected outcome: name is the file name inside the data folder.
TEST_F(BrowserCallbacksTest, DeviceConfigurationDownloadNames)
{
    struct Row
    {
        QString type, serial, unit, suggested;
        bool accept;
        QString name;
    };
    // An accepted name is type.serial.unit plus the suggested name's last extension. For example
    // "RT-200", "123", "Press 4" and "config.vkf" give "RT-200.123.Press 4.vkf". A dot inside a
    // directory of the suggestion ("/tmp/a.b/file") adds no extension. A "/" or ".." in any of the
    // three parts refuses the download.
    const Row rows[] = {
        {"T", "S", "U", "x.vkfx", true, "T.S.U.vkfx"},
        {"RT-200", "123", "Press 4", "config.vkf", true, "RT-200.123.Press 4.vkf"},
        {"T", "S", "U", "noextension", true, "T.S.U"},
        {"T", "S", "U.1", "noextension", true, "T.S.U.1"}, // T.S.U.vkf is another unit's file
        {"T", "S", "U", "/tmp/a.b/file", true, "T.S.U"},
        {"T", "S", "../../etc", "x.vkfx", false, {}},
        {"T/..", "S", "U", "x.vkfx", false, {}},
        {"T", "a/b", "U", "x.vkfx", false, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString() + " " + row.unit.toStdString());
        // Reset per row: each row starts as if the portal had just asked for a unit download and
        // none were running.
        calls.clear();
        state.Portal.UnitDownloadExpected = true;
        state.Portal.UnitDownloadRunning = false;
        state.Portal.UnitDeviceType = row.type;
        state.Portal.UnitSerial = row.serial;
        state.Portal.UnitName = row.unit;
        // Both files are rewritten each row, because an accepted row for unit "U" deletes
        // T.S.U.vkf.
        ASSERT_TRUE(test::writeFile(folder + "T.S.U.vkf", "old"));
        ASSERT_TRUE(test::writeFile(folder + "T.S.vkf", "other"));
        const auto target = callbacks.chrBrowserBeforeDownload(row.suggested);
        EXPECT_EQ(target.accept, row.accept);
        // Whether accepted or not, the expected flag is used up, and the running flag follows the
        // decision. No save dialog is shown while a unit download is expected.
        EXPECT_FALSE(state.Portal.UnitDownloadExpected);
        EXPECT_EQ(state.Portal.UnitDownloadRunning, row.accept);
        EXPECT_TRUE(calls.filter("AskSaveFileName").isEmpty());
        if (row.accept) {
            EXPECT_EQ(target.path, folder + row.name);
            // The same device's ".vkf" file goes, whatever the download's extension; nothing else does.
            EXPECT_EQ(QFile::exists(folder + "T.S.U.vkf"), row.unit != "U");
            EXPECT_TRUE(QFile::exists(folder + "T.S.vkf"));
        } else {
            // A refused name gives an empty path and exactly one error message, and leaves the
            // existing file alone.
            EXPECT_TRUE(target.path.isEmpty());
            EXPECT_EQ(calls.filter("ShowError").size(), 1);
            EXPECT_TRUE(QFile::exists(folder + "T.S.U.vkf"));
        }
    }
    // Without a preceding request the save dialog asks, suggesting the engine's name.
    calls.clear();
    // The fake save dialog returns this path. With the expected flag already cleared by the last
    // row, the engine's suggestion goes to the dialog.
    opener.saveFileAnswer = folder + "chosen.bin";
    auto target = callbacks.chrBrowserBeforeDownload("report.pdf");
    EXPECT_EQ(calls, QStringList("AskSaveFileName: report.pdf"));
    EXPECT_TRUE(target.accept);
    EXPECT_EQ(target.path, folder + "chosen.bin");
    // An empty dialog answer makes the download refused. It is not a unit download, so the running
    // flag stays off.
    opener.saveFileAnswer.clear();
    EXPECT_FALSE(callbacks.chrBrowserBeforeDownload("report.pdf").accept);
    EXPECT_FALSE(state.Portal.UnitDownloadRunning);
}

// Progress and completion of a unit download are reported in status panel 3. Completion hands the
// unit over in the order name, serial, device type, as "U,S,T" shows.
TEST_F(BrowserCallbacksTest, DownloadProgressAndHandOver)
{
    state.Portal.UnitDownloadRunning = true;
    state.Portal.UnitName = "U";
    state.Portal.UnitSerial = "S";
    state.Portal.UnitDeviceType = "T";
    callbacks.chrBrowserDownloadUpdated(TBrowserCallbacks::DownloadState::InProgress, 42);
    EXPECT_EQ(status.panels[3], "Downloading ... 42 %");
    callbacks.chrBrowserDownloadUpdated(TBrowserCallbacks::DownloadState::Complete, 100);
    EXPECT_EQ(status.panels[3], "Download complete");
    EXPECT_EQ(calls, QStringList("ShowConfigUnitFor: U,S,T"));
    EXPECT_FALSE(state.Portal.UnitDownloadRunning);
    // Another completed download goes to nobody; a cancelled one clears the state.
    callbacks.chrBrowserDownloadUpdated(TBrowserCallbacks::DownloadState::Complete, 100);
    EXPECT_EQ(calls.size(), 1);
    state.Portal.UnitDownloadRunning = true;
    callbacks.chrBrowserDownloadUpdated(TBrowserCallbacks::DownloadState::Canceled, 10);
    EXPECT_EQ(status.panels[3], "Download canceled");
    EXPECT_FALSE(state.Portal.UnitDownloadRunning);
}

// Each pass runs four proxy challenges with stored proxy credentials. The first three are answered
// from state without a dialog and request the logout page. The fourth stops loading, refuses,
// requests the proxy error page and shows an error. That error text mentions the settings menu
// only when the settings hold proxy credentials, and only then are the current proxy credentials
// kept.
TEST_F(BrowserCallbacksTest, ProxyChallengeSequences)
{
    const QString settingsText = "ShowError: Your Proxy Username or Password is incorrect. Please go to your "
                                 "settings menue and set Username and Password for the Proxy.";
    const QString plainText = "ShowError: Your Proxy Username or Password is incorrect.";
    for (bool inSettings : {true, false}) {
        SCOPED_TRACE(inSettings);
        // Resetting the whole state also zeroes ProxyAuthRetries, so the second pass counts its
        // challenges from the start.
        state = {};
        calls.clear();
        settings.proxy_username = inSettings ? "puser" : "";
        settings.proxy_password = inSettings ? "ppw" : "";
        state.Connection.CurrentProxyUser = "puser";
        state.Connection.CurrentProxyPassword = "ppw";
        for (int i = 0; i < 3; ++i) {
            QString user, password;
            EXPECT_TRUE(callbacks.chrBrowserGetAuthCredentials(true, "proxy", "r", "basic", user, password));
            EXPECT_EQ(user, "puser");
            EXPECT_EQ(password, "ppw");
        }
        EXPECT_TRUE(state.Portal.LogoutPageRequested);
        QString user, password;
        EXPECT_FALSE(callbacks.chrBrowserGetAuthCredentials(true, "proxy", "r", "basic", user, password));
        EXPECT_TRUE(state.Portal.ProxyErrorPageRequested);
        // StopLoading comes before the message, so the engine is halted before the modal error
        // appears.
        EXPECT_EQ(calls, QStringList({"StopLoading", inSettings ? settingsText : plainText}));
        EXPECT_EQ(state.Connection.CurrentProxyUser.isEmpty(), !inSettings);
        // A load start or end counts again.
        state.Portal.ProxyAuthRetries = 0;
        calls.clear();
        // Only the retry counter is reset here. With settings credentials the stored values are
        // answered again; without them the current proxy user was cleared, so the dialog is asked.
        EXPECT_EQ(callbacks.chrBrowserGetAuthCredentials(true, "proxy", "r", "basic", user, password),
                  inSettings);
        // Without stored credentials the dialog asks.
        EXPECT_EQ(calls.filter("AskCredentials").size(), inSettings ? 0 : 1);
    }
}

// A proxy challenge with no stored credentials stops loading and asks with the proxy host in the
// prompt. Accepted values are returned, stored as the current proxy credentials, and the logout
// page is requested.
TEST_F(BrowserCallbacksTest, ProxyDialogOkStoresAndCancelRequestsTheErrorPage)
{
    messages.credentialsAnswer = true;
    messages.credentialsUser = "typed";
    messages.credentialsPassword = "tpw";
    QString user, password;
    EXPECT_TRUE(callbacks.chrBrowserGetAuthCredentials(true, "proxy.example", "r", "basic", user, password));
    EXPECT_EQ(calls, QStringList(
                         {"StopLoading", "AskCredentials: Proxy Authentication required for proxy.example"}));
    EXPECT_EQ(user, "typed");
    EXPECT_EQ(state.Connection.CurrentProxyPassword, "tpw");
    EXPECT_TRUE(state.Portal.LogoutPageRequested);

    // Clearing the state removes the credentials just stored, so the next challenge again has none
    // and reaches the dialog.
    state = {};
    messages.credentialsAnswer = false;
    EXPECT_FALSE(callbacks.chrBrowserGetAuthCredentials(true, "proxy.example", "r", "basic", user, password));
    EXPECT_TRUE(state.Portal.ProxyErrorPageRequested);
    EXPECT_FALSE(state.Portal.LogoutPageRequested);
}

// A web server challenge (first argument false) goes to the dialog every time, with a different
// prompt from the proxy one. It stores nothing in the proxy fields and requests no logout page.
TEST_F(BrowserCallbacksTest, WebServerCredentialsAreUsedOnce)
{
    messages.credentialsAnswer = true;
    messages.credentialsUser = "web";
    messages.credentialsPassword = "wpw";
    for (int i = 0; i < 2; ++i) {
        QString user, password;
        EXPECT_TRUE(callbacks.chrBrowserGetAuthCredentials(false, "site", "realm", "basic", user, password));
        EXPECT_EQ(user, "web");
    }
    EXPECT_EQ(calls.filter("AskCredentials: Authentication required for site").size(), 2);
    EXPECT_TRUE(state.Connection.CurrentProxyUser.isEmpty());
    EXPECT_FALSE(state.Portal.LogoutPageRequested);
    messages.credentialsAnswer = false;
    QString user, password;
    EXPECT_FALSE(callbacks.chrBrowserGetAuthCredentials(false, "site", "realm", "basic", user, password));
}

// JsAlert becomes an info message. JsConfirm returns the answer of a yes/no question with the
// script's text.
TEST_F(BrowserCallbacksTest, ScriptDialogs)
{
    callbacks.JsAlert("Saved.");
    messages.yesNoAnswer = true;
    EXPECT_TRUE(callbacks.JsConfirm("Delete?"));
    messages.yesNoAnswer = false;
    EXPECT_FALSE(callbacks.JsConfirm("Really?"));
    EXPECT_EQ(calls, QStringList({"ShowInfo: Saved.", "AskYesNo: Delete?", "AskYesNo: Really?"}));
}
