// The portal browser in the real web engine (offscreen), against pages served by the test's own HTTP
// server on 127.0.0.1: form posts seen and cancelled by the navigation inspection, the login form filled,
// the page environment, load errors, and pictures of the local pages.
#include "client/browser/browsercallbacks.h"
#include "client/browser/enginesetup.h"
#include "client/browser/portalpages.h"
#include "client/browser/portalwebpage.h"
#include "httptestserver.h"
#include "pagebrowser.h"
#include "tests/support/fakeroles.h"
#include "tests/support/testsupport.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSslKey>
#include <QSslServer>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;
using quarvo::test::PageBrowser;
using namespace std::chrono_literals;

namespace {

// Records the page's events and hands them on to the portal logic (when given).
struct RecordingEvents : IPageEvents
{
    // One navigation as the engine reported it before loading, kept so tests can compare it with
    // what the server received.
    struct Navigation
    {
        QString method, url;
        QByteArray body;
    };
    IPageEvents *next = nullptr;
    // When set, its answer replaces the portal's decision to cancel. The portal is still asked
    // first, so its side effects happen either way.
    std::function<bool(const Navigation &)> cancel;
    QList<Navigation> navigations;
    // Load-end statuses and load-error codes in arrival order; tests wait on these lists growing.
    QList<int> ends, errors;

    // Returning true cancels the navigation. Every call is recorded before anyone decides, so a
    // cancelled post is still seen.
    bool chrBrowserBeforeBrowse(const QString &method, const QString &url, const QByteArray &body) override
    {
        navigations << Navigation{method, url, body};
        bool cancelled = next ? next->chrBrowserBeforeBrowse(method, url, body) : false;
        if (cancel)
            cancelled = cancel(navigations.last());
        return cancelled;
    }
    void chrBrowserLoadStart() override
    {
        if (next)
            next->chrBrowserLoadStart();
    }
    void chrBrowserLoadEnd(int status) override
    {
        ends << status;
        if (next)
            next->chrBrowserLoadEnd(status);
    }
    void chrBrowserLoadError(int code, const QString &text) override
    {
        errors << code;
        if (next)
            next->chrBrowserLoadError(code, text);
    }
    void chrBrowserLoadingStateChange(bool loading) override
    {
        if (next)
            next->chrBrowserLoadingStateChange(loading);
    }
};

// Runs the real engine page in a shown view, wired to the real portal logic and callbacks. Those
// use fake windows and roles that all log into calls, and an HTTP server whose answers each test
// sets through pages.
class BrowserEngineTest : public ::testing::Test
{
protected:
    // Members are built in declaration order, so each one handed to another must be declared
    // before it: view before page, page before browser, calls before the fakes, and the fakes
    // before portal and callbacks.
    BrowserEngineTest()
        : page(new TPortalWebPage(QWebEngineProfile::defaultProfile(), &view)), browser(*page),
          serverBox(calls), messages(calls), progress(calls), vcom(calls), connection(calls), routes(calls),
          portal(state, settings, servers, {browser, serverBox, messages, progress},
                 {.vcom = vcom, .connection = connection, .routes = routes}),
          status(calls), opener(calls), callbacks(state, settings, {messages, status, browser, opener},
                                                  {.connection = connection, .routes = routes}),
          server([this](const test::HttpRequest &r) { return handler(r); })
    {
        view.setPage(page);
        view.resize(900, 640);
        view.show();
        // The recorder sits between page and portal: the page reports to events, which forwards
        // each event to portal.
        events.next = &portal;
        page->setPageEvents(&events);
        page->setCallbacks(&callbacks);
        callbacks.setDataFolder(root("/data/"));
        // The data folder exists before any test runs; the download test expects its file there.
        QDir().mkpath(root("/data/"));
        settings.PortalPath = QStringLiteral("/portal");
        portal.setLocalSitesFolder(qEnvironmentVariable("QUARVO_SOURCE_DIR") + "/client/browser/localsites/");
    }

    // The script's result arrives asynchronously, so eval waits for the callback. After 10 s it
    // records a failure naming the script and returns an empty QVariant.
    QVariant eval(const QString &script)
    {
        QVariant result;
        bool done = false;
        page->runJavaScript(script, [&](const QVariant &value) { result = value, done = true; });
        EXPECT_TRUE(test::waitFor([&] { return done; }, 10s)) << script.toStdString();
        return result;
    }
    // Counts load ends only, not errors: a load that fails leaves this waiting the full 20 s and
    // returning false.
    bool waitLoads(int count)
    {
        return test::waitFor([&] { return events.ends.size() >= count; }, 20s);
    }
    bool load(const QUrl &url)
    {
        // The count is taken before load(), so an earlier page's end cannot pass for this one.
        const int before = int(events.ends.size());
        page->load(url);
        return waitLoads(before + 1);
    }
    // Filters the server's log by method. GET also includes page loads, so callers look at the
    // last entry or clear the log first.
    QList<test::HttpRequest> requestsFor(const QByteArray &method)
    {
        QList<test::HttpRequest> out;
        for (const auto &r : server.requests)
            if (r.method == method)
                out << r;
        return out;
    }

    // Set by a test to answer the server; when left empty, handler echoes the request.
    std::function<test::HttpResponse(const test::HttpRequest &)> pages;
    test::HttpResponse handler(const test::HttpRequest &r)
    {
        if (pages)
            return pages(r);
        // For example, a GET of /dialogs gives <html><body>GET /dialogs</body></html>.
        return {
            200, "text/html; charset=utf-8", "<html><body>" + r.method + " " + r.path + "</body></html>", {}};
    }

    test::ScopedRoot root;
    QStringList calls;
    MainState state;
    tGlobal settings;
    tServerList servers;
    QWebEngineView view;
    // The view is its QObject parent and deletes it.
    TPortalWebPage *page;
    PageBrowser browser;
    test::FakeServerBox serverBox;
    test::FakeMessages messages;
    test::FakeProgressView progress;
    test::FakeVcomPorts vcom;
    test::FakeConnectionSequence connection;
    test::FakeMachineRoutes routes;
    TPortalPages portal;
    test::FakeStatusView status;
    test::FakeWindowOpener opener;
    TBrowserCallbacks callbacks;
    RecordingEvents events;
    // Declared last, so it is built after pages, which its handler reaches, and destroyed before
    // it.
    test::HttpTestServer server;
};

// Control order fixes the order of the posted pairs. The named button sits between passwd and
// note, and w2gDevice holds a space to show how one is encoded.
const QByteArray LoginForm = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<form name="login" method="post" action="/portal/index.php">
<input type="hidden" name="task" value="login"><input name="username"><input type="password" name="passwd">
<button id="go" type="submit" name="btn" value="B">Go</button>
<textarea name="note"></textarea><input type="hidden" name="w2gDevice" value="pc 1"></form>
<form name="search" method="get" action="/portal/find"><input name="q"></form></body></html>)";

} // namespace

// Each row submits the login form one way, allowed or cancelled, and compares the inspected body
// with what the server got.
TEST_F(BrowserEngineTest, FormPostsReachTheInspectionAsTheServerGetsThem)
{
    pages = [](const test::HttpRequest &r) {
        return test::HttpResponse{200,
                                  "text/html; charset=utf-8",
                                  r.method == "GET" && r.path == "/portal/index.php" ? LoginForm
                                                                                     : "<p>done</p>",
                                  {}};
    };
    const QUrl start(server.base() + "/portal/index.php");
    struct Row
    {
        const char *submit;
        bool cancel;
    };
    // click() sends the named button; submit() never does, and requestSubmit() with no argument
    // has no submitter, so only the click rows carry btn=B.
    const Row rows[] = {
        {"document.getElementById('go').click()", false},
        {"document.login.submit()", false},
        {"document.login.requestSubmit()", false},
        {"document.getElementById('go').click()", true},
        {"document.login.submit()", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.submit) + (row.cancel ? " cancelled" : " allowed"));
        ASSERT_TRUE(load(start));
        // The password holds characters that form encoding treats specially; the textarea's \n is
        // sent as CR LF.
        eval(QStringLiteral("document.login.username.value = 'bob@example.com';"
                            "document.login.passwd.value = 'a&b=c%d+e \u00fc*~\\'\"';"
                            "document.login.note.value = 'line1\\nline2';"));
        // Cleared after filling, so only the submit's navigation and request remain; the load's
        // GET is gone.
        events.navigations.clear();
        server.requests.clear();
        // The lambda refers to this loop's row, so it is reset after the loop, before any later
        // load.
        events.cancel = [&row](const RecordingEvents::Navigation &n) {
            return row.cancel && n.method == "POST";
        };
        const int loads = int(events.ends.size());
        eval(QString::fromLatin1(row.submit));
        if (!row.cancel) {
            ASSERT_TRUE(waitLoads(loads + 1));
            ASSERT_EQ(requestsFor("POST").size(), 1);
            const test::HttpRequest posted = requestsFor("POST").first();
            ASSERT_FALSE(events.navigations.isEmpty());
            const auto &seen = events.navigations.first();
            EXPECT_EQ(seen.method, "POST");
            EXPECT_EQ(seen.url, QString::fromLatin1(server.base() + "/portal/index.php"));
            EXPECT_EQ(seen.body.toStdString(), posted.body.toStdString());
            // The submitting button is sent at its place among the controls.
            const QByteArray button = QByteArray(row.submit).contains("click") ? "btn=B&" : "";
            // Worked: @ becomes %40. The password a&b=c%d+e ü*~'" becomes
            // a%26b%3Dc%25d%2Be+%C3%BC*%7E%27%22, with the space as +, ü as its UTF-8 bytes and *
            // kept. line1\nline2 becomes line1%0D%0Aline2, and pc 1 becomes pc+1.
            EXPECT_EQ(posted.body,
                      "task=login&username=bob%40example.com&passwd=a%26b%3Dc%25d%2Be+%C3%BC*%7E%27%22&" +
                          button + "note=line1%0D%0Aline2&w2gDevice=pc+1");
        } else {
            // The post never leaves: the next load arrives and no POST before it.
            ASSERT_TRUE(test::waitFor([&] { return !events.navigations.isEmpty(); }, 10s));
            // Loading another page gives the engine time to send anything pending, so a POST still
            // absent after it was never sent.
            ASSERT_TRUE(load(QUrl(server.base() + "/after")));
            EXPECT_TRUE(requestsFor("POST").isEmpty());
            EXPECT_EQ(events.navigations.first().method, "POST");
        }
    }
    events.cancel = nullptr;

    // A GET form: the values travel in the address, no body.
    ASSERT_TRUE(load(start));
    events.navigations.clear();
    // 'a b&c' travels as q=a+b%26c: the space becomes + and & is escaped so it does not split the
    // pair.
    eval(QStringLiteral("document.search.q.value = 'a b&c'; document.search.submit();"));
    ASSERT_TRUE(test::waitFor(
        [&] {
            // The start page's GET is also logged, so the wait is for the last GET to be the
            // form's.
            return !requestsFor("GET").isEmpty() && requestsFor("GET").last().path.startsWith("/portal/find");
        },
        10s));
    // The navigations were cleared after the load, so the first entry is the form submission.
    EXPECT_EQ(events.navigations.first().method, "GET");
    EXPECT_TRUE(events.navigations.first().body.isEmpty());
    EXPECT_EQ(requestsFor("GET").last().path, "/portal/find?q=a+b%26c");
}

// The page's script writes a console line shaped like the form report, and then the test submits
// the real form.
TEST_F(BrowserEngineTest, PageScriptsCannotForgeAFormReport)
{
    // A page that writes console lines shaped like the report, and one that posts without a form script.
    pages = [](const test::HttpRequest &r) {
        if (r.method == "POST")
            return test::HttpResponse{200, "text/html", "<p>posted</p>", {}};
        return test::HttpResponse{
            200,
            "text/html",
            R"(<form name="f" method="post" action="/x"><input name="a" value="1"></form>
<script>console.log('\x01qform:0:{"m":"POST","a":"/x","b":"task=login&username=x%40y&passwd=forged"}');</script>)",
            {}};
    };
    ASSERT_TRUE(load(QUrl(server.base() + "/p")));
    events.navigations.clear();
    eval(QStringLiteral("document.f.submit()"));
    ASSERT_TRUE(test::waitFor([&] { return !requestsFor("POST").isEmpty(); }, 10s));
    ASSERT_FALSE(events.navigations.isEmpty());
    // The inspection gets the body the form really sends, a=1, not the one written in the console
    // line.
    EXPECT_EQ(events.navigations.first().body, "a=1");
}

// The stored credentials carry quotes and backslashes, which must arrive in the start page's
// fields unchanged.
TEST_F(BrowserEngineTest, LocalStartPageIsFilledAndItsPostInspected)
{
    settings.ServerVersion = QStringLiteral("1");
    settings.login_username = QStringLiteral("it's \\ \"me\"");
    settings.login_password = QStringLiteral("p\\'w");
    portal.LoadStartPage();
    // Only one load is awaited, the start page's, and its end clears StartPagePending.
    ASSERT_TRUE(waitLoads(1));
    EXPECT_FALSE(state.Portal.StartPagePending);
    EXPECT_EQ(eval("document.login.username.value").toString(), settings.login_username);
    EXPECT_EQ(eval("document.login.passwd.value").toString(), settings.login_password);
    // The page's environment is set on load end: version 3.4.0, and vpn_state 0 in a fresh state.
    EXPECT_EQ(eval("environment.version + '|' + environment.vpn_state").toString(), "3.4.0|0");

    // The user types the account and connects: the inspection takes the credentials, the tunnel is asked.
    eval(QStringLiteral("document.login.username.value = 'bob@example.com';"
                        "document.login.passwd.value = 'S3cret&=+% \\\\';"
                        "document.querySelector('button').click();"));
    // The click posts the form; the inspection takes the credentials from the body and asks to
    // connect, which the wait watches.
    ASSERT_TRUE(test::waitFor([&] { return state.Connection.ConnectRequested; }, 10s));
    EXPECT_EQ(state.Connection.CurrentUser, "bob@example.com");
    // The script's doubled backslash in the source is one backslash in the field, and the state
    // must hold it once after the post's encoding is undone.
    EXPECT_EQ(state.Connection.CurrentPassword, "S3cret&=+% \\");
    EXPECT_TRUE(state.Portal.PortalLoggedIn);
    EXPECT_TRUE(events.errors.isEmpty());
}

// Textareas keep line breaks in their values, unlike single-line inputs, so a newline, a backslash
// before a newline and U+2028 can be checked as unchanged.
TEST_F(BrowserEngineTest, LoginFieldsReceiveLineBreaksUnchanged)
{
    pages = [](const test::HttpRequest &) {
        return test::HttpResponse{200,
                                  "text/html",
                                  "<form name='login'><textarea name='username'></textarea>"
                                  "<textarea name='passwd'></textarea></form>",
                                  {}};
    };
    settings.ServerVersion = QStringLiteral("2");
    settings.login_username = QStringLiteral("first\nsecond 'x' \\n");
    settings.login_password = QStringLiteral("a\\\nb\u2028c");
    // With the start page pending, this load's end fills the login fields, as in the start page
    // test.
    state.Portal.StartPagePending = true;
    ASSERT_TRUE(load(QUrl(server.base() + "/portal/index.php")));
    EXPECT_EQ(events.ends.last(), 200);
    EXPECT_EQ(eval("document.login.username.value").toString(), settings.login_username);
    EXPECT_EQ(eval("document.login.passwd.value").toString(), settings.login_password);
}

TEST_F(BrowserEngineTest, EveryLoadEndHandsThePageItsEnvironment)
{
    // Each page defines SetEnvironment, so the client's calls to it are captured into env.
    pages = [](const test::HttpRequest &) {
        return test::HttpResponse{
            200,
            "text/html",
            "<script>var env = {}; function SetEnvironment(k, v) { env[k] = v; }</script><p>portal</p>",
            {}};
    };
    // Two different values, so a value left over from the first load cannot pass for the second.
    for (int vpnState : {4, 255}) {
        state.Status.VpnState = vpnState;
        ASSERT_TRUE(load(QUrl(server.base() + "/page" + QByteArray::number(vpnState))));
        // env comes back as JSON text and its values are compared as strings, e.g. vpn_state
        // "255".
        const QJsonObject env =
            QJsonDocument::fromJson(eval("JSON.stringify(env)").toString().toUtf8()).object();
        EXPECT_EQ(env.value("version").toString(), "3.4.0");
        EXPECT_EQ(env.value("name").toString(), ProgramName());
        EXPECT_EQ(env.value("vpn_state").toString(), QString::number(vpnState));
    }
    state.Status.VpnState = 3;
    // Sends the new state to the page that is already shown, without a load, so env now holds "3".
    portal.PushVpnState();
    EXPECT_EQ(eval("env.vpn_state").toString(), "3");
}

TEST_F(BrowserEngineTest, LoadErrorsCarryTheEnginesCodes)
{
    settings.ServerVersion = QStringLiteral("2");
    // A port that refuses: a connection-class error, the error page is requested.
    QTcpServer closed;
    // Listening on port 0 and then closing leaves a port that was just free and now has no
    // listener, so connecting to it is refused.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    const QUrl refused(QStringLiteral("http://127.0.0.1:%1/portal/index.php").arg(port));
    page->load(refused);
    ASSERT_TRUE(test::waitFor([&] { return !events.errors.isEmpty(); }, 20s));
    EXPECT_EQ(events.errors.first(), -102);
    EXPECT_TRUE(state.Portal.ErrorPageRequested);
    EXPECT_EQ(state.Portal.LoadErrorCount, 1);
    // While its error page shows, the engine reports the address that failed as the page's address: the
    // error page is known by the failed load (what the connection sequence's retry looks at).
    test::waitFor([] { return false; }, 500ms); // the error page's own load, if it reported one
    // MainFrameUrl still returns the failed address while the engine's error page shows.
    EXPECT_EQ(browser.MainFrameUrl(), refused);
    EXPECT_TRUE(state.Portal.EngineErrorPage);
    EXPECT_FALSE(state.Portal.PageLoading);
    EXPECT_EQ(events.errors.size(), 1);
    // The refused load gave an error and no load end.
    EXPECT_TRUE(events.ends.isEmpty());

    // A server's error status still is a page: a load end with that status.
    pages = [](const test::HttpRequest &) {
        return test::HttpResponse{404, "text/html", "<p>missing</p>", {}};
    };
    ASSERT_TRUE(load(QUrl(server.base() + "/missing")));
    EXPECT_EQ(events.ends.last(), 404);
    // LoadErrorCount stays at 1, because an HTTP error status is not a load error; the new page
    // also clears EngineErrorPage.
    EXPECT_EQ(state.Portal.LoadErrorCount, 1);
    EXPECT_FALSE(state.Portal.EngineErrorPage);
}

// Loads each local page, saves a picture of the view to the working directory and checks that the
// picture is not blank.
TEST_F(BrowserEngineTest, LocalPagesPictures)
{
    const QString folder = portal.localSitesFolder();
    for (const char *name : {"index.html", "error_v2.html", "error_proxy_v2.html"}) {
        ASSERT_TRUE(load(QUrl::fromLocalFile(folder + QLatin1String(name)))) << name;
        // The predicate never holds, so this is a fixed 300 ms wait.
        test::waitFor([] { return false; }, 300ms); // let the page paint
        const QImage picture = view.grab().toImage();
        ASSERT_FALSE(picture.isNull());
        // Files are named after the page, e.g. localsites_index.html.png.
        const QString file = QDir::current().filePath(QStringLiteral("localsites_%1.png").arg(name));
        EXPECT_TRUE(picture.save(file));
        // Not blank: the page drew more than its background.
        QSet<QRgb> colours;
        // Samples every 7th pixel in both directions; at the view's 900 by 640 size that gives 129
        // by 92 points.
        for (int y = 0; y < picture.height(); y += 7)
            for (int x = 0; x < picture.width(); x += 7)
                colours.insert(picture.pixel(x, y));
        EXPECT_GT(colours.size(), 3) << name;
    }
}

// Page alerts and confirms reach the messages fake: an alert as ShowInfo, and a confirm as
// AskYesNo, answered with yesNoAnswer.
TEST_F(BrowserEngineTest, ScriptDialogsAreAnsweredByTheClient)
{
    ASSERT_TRUE(load(QUrl(server.base() + "/dialogs")));
    messages.yesNoAnswer = true;
    EXPECT_EQ(eval("alert('Saved.'); confirm('Delete?') ? 'yes' : 'no'").toString(), "yes");
    messages.yesNoAnswer = false;
    EXPECT_EQ(eval("confirm('Really?') ? 'yes' : 'no'").toString(), "no");
    // The filter keeps only these two kinds of call, in order, so other logged calls do not
    // disturb the comparison.
    EXPECT_EQ(calls.filter(QRegularExpression("ShowInfo|AskYesNo")),
              QStringList({"ShowInfo: Saved.", "AskYesNo: Delete?", "AskYesNo: Really?"}));
}

TEST_F(BrowserEngineTest, ConsoleCommandsOfThePageReachTheClient)
{
    settings.ServerVersion = QStringLiteral("2");
    ASSERT_TRUE(load(QUrl(server.base() + "/console")));
    // Both console lines go out in one script. The wait ends when the routes fake counts an info
    // exchange, and then the password from CMD:QRV_P1 is checked.
    eval("console.log('CMD:QRV_P1:tunnel-pw'); console.log('cmd:qrv_update');");
    ASSERT_TRUE(test::waitFor([&] { return routes.infoExchanges > 0; }, 10s));
    EXPECT_EQ(state.Connection.CurrentPassword, "tunnel-pw");
}

// The file is stored as T1.S1.U1.vkfx, built from devicetype T1, serial S1 and unitname U1 in the
// query, not under the served name x.vkfx.
TEST_F(BrowserEngineTest, DeviceConfigurationDownloadIsSavedUnderTheUnitsName)
{
    pages = [](const test::HttpRequest &r) {
        if (r.path.contains("action=tounit"))
            return test::HttpResponse{200,
                                      "application/octet-stream",
                                      "unit configuration\n",
                                      {{"Content-Disposition", "attachment; filename=\"x.vkfx\""}}};
        return test::HttpResponse{200, "text/html", "<p>list</p>", {}};
    };
    // An older .vkf of the same unit, which must be gone after the download.
    ASSERT_TRUE(test::writeFile(root("/data/T1.S1.U1.vkf"), "older"));
    page->load(
        QUrl(server.base() + "/portal/index.php?action=tounit&serial=S1&unitname=U1&devicetype=T1&id=9"));
    // The page is loaded without waiting for a load end; the wait is on the ShowConfigUnitFor call
    // instead.
    ASSERT_TRUE(test::waitFor([&] { return !calls.filter("ShowConfigUnitFor").isEmpty(); }, 20s));
    EXPECT_EQ(calls.filter("ShowConfigUnitFor"), QStringList("ShowConfigUnitFor: U1,S1,T1"));
    EXPECT_EQ(test::readFile(root("/data/T1.S1.U1.vkfx")), "unit configuration\n");
    EXPECT_FALSE(QFile::exists(root("/data/T1.S1.U1.vkf")));
    EXPECT_EQ(status.panels[3], "Download complete");
    // The file name was chosen without asking the user.
    EXPECT_TRUE(calls.filter("AskSaveFileName").isEmpty());
}

TEST_F(BrowserEngineTest, WebServerAuthenticationAsksTheUser)
{
    // Basic credentials are the base64 of user:password, here web:w pw.
    const QByteArray expected = "Basic " + QByteArray("web:w pw").toBase64();
    pages = [expected](const test::HttpRequest &r) {
        // Without the right Authorization header, the server asks for Basic authentication in
        // realm lab.
        if (r.headers.value("authorization") != expected)
            return test::HttpResponse{
                401, "text/html", "<p>no</p>", {{"WWW-Authenticate", "Basic realm=\"lab\""}}};
        return test::HttpResponse{200, "text/html", "<p>in</p>", {}};
    };
    messages.credentialsAnswer = true;
    messages.credentialsUser = "web";
    messages.credentialsPassword = "w pw";
    ASSERT_TRUE(load(QUrl(server.base() + "/secret")));
    EXPECT_EQ(events.ends.last(), 200);
    EXPECT_EQ(calls.filter("AskCredentials"),
              QStringList("AskCredentials: Authentication required for 127.0.0.1"));
    // Web server credentials do not end up among the proxy credentials.
    EXPECT_TRUE(state.Connection.CurrentProxyUser.isEmpty());

    // Cancelled: the server's refusal shows.
    server.setHandler([](const test::HttpRequest &) {
        return test::HttpResponse{
            401, "text/html", "<p>no</p>", {{"WWW-Authenticate", "Basic realm=\"other\""}}};
    });
    messages.credentialsAnswer = false;
    // localhost is one of the two names that main's resolver rules leave resolvable.
    ASSERT_TRUE(load(QUrl(QStringLiteral("http://localhost:%1/other").arg(server.port()))));
    // With the dialog cancelled, the 401 page itself loads and its status is reported.
    EXPECT_EQ(events.ends.last(), 401);
}

// A self-signed TLS server must make the engine fail the load with a certificate error before any
// request is served.
TEST_F(BrowserEngineTest, SelfSignedCertificateIsRefused)
{
    // A throw-away self-signed certificate for a TLS server on the loopback address.
    const QString key = root("/tls.key"), cert = root("/tls.crt");
    QProcess openssl;
    // Needs the openssl tool on the path; the key has no passphrase (-nodes), so QSslKey can read
    // it directly.
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                              "/CN=127.0.0.1", "-keyout", key, "-out", cert});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    QFile keyFile(key), certFile(cert);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly) && certFile.open(QIODevice::ReadOnly));
    tls.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));
    tls.setLocalCertificate(QSslCertificate(&certFile));
    QSslServer tlsServer;
    tlsServer.setSslConfiguration(tls);
    ASSERT_TRUE(tlsServer.listen(QHostAddress::LocalHost, 0));
    int served = 0;
    // Each accepted socket answers its first bytes, and served counts the requests that got
    // through TLS.
    QObject::connect(&tlsServer, &QSslServer::pendingConnectionAvailable, &tlsServer, [&] {
        while (QTcpSocket *socket = tlsServer.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &served] {
                ++served;
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                socket->disconnectFromHost();
            });
        }
    });
    settings.ServerVersion = QStringLiteral("2");
    page->load(QUrl(QStringLiteral("https://127.0.0.1:%1/portal/index.php").arg(tlsServer.serverPort())));
    ASSERT_TRUE(test::waitFor([&] { return !events.errors.isEmpty(); }, 20s));
    EXPECT_LE(events.errors.first(), -200); // the engine's certificate errors: -200 to -299
    EXPECT_GT(events.errors.first(), -300);
    EXPECT_TRUE(state.Portal.ErrorPageRequested);
    EXPECT_EQ(served, 0); // no request went over the refused connection
}

TEST_F(BrowserEngineTest, EngineProxyFollowsTheServerVersion)
{
    // A proxy on the loopback address that answers every request itself and asks for Basic
    // authentication when told to. Names other than the loopback address never resolve in this test
    // program (host resolver rules), so a direct load of portal.test fails without leaving the machine.
    QByteArray wanted;
    test::HttpTestServer proxy([&wanted](const test::HttpRequest &r) {
        // Once wanted is set, a request without that exact Proxy-Authorization header gets 407.
        if (!wanted.isEmpty() && r.headers.value("proxy-authorization") != wanted)
            return test::HttpResponse{
                407, "text/html", "<p>auth</p>", {{"Proxy-Authenticate", "Basic realm=\"p\""}}};
        return test::HttpResponse{200, "text/html", "<p>via proxy " + r.path + "</p>", {}};
    });
    page->setCallbacks(&callbacks);
    // Applying a server entry changes the engine's proxy only through this connection.
    QObject::connect(&portal, &TPortalPages::proxyChanged, page, &TPortalWebPage::RefreshProxy);
    // The two entries differ only in their last field; the rows below send Two through the proxy
    // and One direct.
    servers[0] = {"One", "portal.test", "", "", "", "", "", "1"};
    servers[1] = {"Two", "portal.test", "", "", "", "", "", "2"};
    settings.use_proxy = QStringLiteral("static");
    settings.proxy_name = QStringLiteral("127.0.0.1");
    settings.proxy_port = QString::number(proxy.port());
    // Fills the server box from servers, so that SelectServerBoxItem can find the entries by name.
    portal.FillServerList();

    struct Row
    {
        const char *entry;
        bool viaProxy;
    };
    // What reached the proxy for the portal's pages (the engine asks for a page's icon on its own).
    auto portalRequests = [&proxy] {
        QList<QByteArray> paths;
        for (const auto &r : proxy.requests)
            if (r.path.startsWith("http://portal.test/") && !r.path.endsWith("/favicon.ico"))
                paths << r.path;
        return paths;
    };
    // Two, One, then Two again: the last row shows that the proxy is taken up again after the
    // direct entry.
    for (const Row &row : {Row{"Two", true}, Row{"One", false}, Row{"Two", true}}) {
        SCOPED_TRACE(row.entry);
        serverBox.SelectServerBoxItem(QLatin1String(row.entry));
        portal.ApplyServerEntry();
        const qsizetype before = portalRequests().size();
        const int errors = int(events.errors.size()), ends = int(events.ends.size());
        // Each row gets a new address from the count so far: page0 for the first row, and page1
        // for the third, since the One row adds none.
        const QUrl url(QStringLiteral("http://portal.test/page%1").arg(before));
        page->LoadUrl(url);
        ASSERT_TRUE(
            test::waitFor([&] { return events.errors.size() > errors || events.ends.size() > ends; }, 20s));
        if (row.viaProxy) {
            ASSERT_EQ(portalRequests().size(), before + 1);
            EXPECT_EQ(portalRequests().last(), url.toEncoded());
            EXPECT_EQ(events.ends.last(), 200);
        } else {
            EXPECT_EQ(portalRequests().size(), before)
                << portalRequests().join(' ').toStdString(); // the proxy saw nothing
            EXPECT_EQ(events.errors.last(), -105);
        }
    }

    // Stored proxy credentials that the proxy refuses: three answers, then the refusal.
    wanted = "Basic " + QByteArray("puser:right").toBase64();
    // Stored credentials are sent without asking, and the proxy refuses them because the password
    // is wrong.
    state.Connection.CurrentProxyUser = QStringLiteral("puser");
    state.Connection.CurrentProxyPassword = QStringLiteral("wrong");
    calls.clear();
    const qsizetype before = portalRequests().size();
    // The number of loads so far, so the wait below can tell when the refused load has finished.
    const int loads = int(events.ends.size() + events.errors.size());
    page->load(QUrl("http://portal.test/secured"));
    ASSERT_TRUE(test::waitFor([&] { return state.Portal.ProxyErrorPageRequested; }, 20s));
    EXPECT_EQ(portalRequests().size() - before, 4); // the first try and three answers
    EXPECT_EQ(calls.filter("ShowError"),
              QStringList("ShowError: Your Proxy Username or Password is incorrect."));
    // The refused stored user is cleared; the next part then gets its credentials from the dialog.
    EXPECT_TRUE(state.Connection.CurrentProxyUser.isEmpty());
    // The result is ignored: this only lets the refused load settle before the next part.
    test::waitFor([&] { return events.ends.size() + events.errors.size() > loads; }, 10s);

    // Right credentials given in the dialog: the load is stopped and the answer given (the state machine
    // then loads the logout page); the next page comes through the proxy.
    state.Portal = {};
    messages.credentialsAnswer = true;
    messages.credentialsUser = QStringLiteral("puser");
    messages.credentialsPassword = QStringLiteral("right");
    page->LoadUrl(QUrl("http://portal.test/secured2"));
    ASSERT_TRUE(test::waitFor([&] { return state.Portal.LogoutPageRequested; }, 20s));
    // Credentials given in the dialog are kept in the connection state for later loads.
    EXPECT_EQ(state.Connection.CurrentProxyPassword, "right");
    EXPECT_EQ(calls.filter("AskCredentials"),
              QStringList("AskCredentials: Proxy Authentication required for 127.0.0.1"));
    // The stored credentials now pass, so this page comes through the proxy with 200.
    ASSERT_TRUE(load(QUrl("http://portal.test/secured3")));
    EXPECT_EQ(events.ends.last(), 200);
    EXPECT_EQ(portalRequests().last(), "http://portal.test/secured3");
}

TEST_F(BrowserEngineTest, LocationRequestsAreAllowed)
{
    // An unanswered permission leaves the request pending for ever and a refused one is error 1; allowed,
    // the page hears a position or, on a machine without location source, the time-out (error 3).
    ASSERT_TRUE(load(QUrl(server.base() + "/where")));
    eval(QStringLiteral(
        "window.geo = 'pending'; navigator.geolocation.getCurrentPosition("
        "function () { geo = 'position'; }, function (e) { geo = 'error ' + e.code; }, {timeout: 1000});"));
    QString outcome;
    // Reads geo repeatedly; outcome holds the last value read, so the check below sees what ended
    // the wait.
    ASSERT_TRUE(test::waitFor([&] { return (outcome = eval("geo").toString()) != "pending"; }, 15s));
    EXPECT_NE(outcome, "error 1");
}

// EngineFlags keeps the user's text first and adds each default switch that the text lacks.
TEST(EngineSetUp, SwitchesAndScheme)
{
    struct Row
    {
        QByteArray user, expected;
    };
    // Worked: an empty text gives the three defaults. "--lang=de  --disable-gpu" keeps its double
    // space and gains only the two others. Surrounding spaces are trimmed. A user's --log-level=0
    // keeps --log-level=3 out.
    const Row rows[] = {
        {"", "--disable-gpu --disable-logging --log-level=3"},
        {"--lang=de  --disable-gpu", "--lang=de  --disable-gpu --disable-logging --log-level=3"},
        {" --disable-logging --disable-gpu ", "--disable-logging --disable-gpu --log-level=3"},
        {"--log-level=0", "--log-level=0 --disable-gpu --disable-logging"}, // the user's level stays
    };
    for (const Row &row : rows)
        EXPECT_EQ(EngineFlags(row.user), row.expected) << row.user.toStdString();
    // The local scheme and the engine flags are checked as they stand after the engine setup in
    // main.
    const QWebEngineUrlScheme local = QWebEngineUrlScheme::schemeByName("local");
    EXPECT_EQ(local.name(), "local");
    EXPECT_EQ(local.syntax(), QWebEngineUrlScheme::Syntax::Host);
    EXPECT_TRUE(local.flags().testFlag(QWebEngineUrlScheme::LocalScheme));
    EXPECT_TRUE(QByteArray(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")).contains("--disable-gpu"));
}

// gtest removes its own arguments from argc and argv before the QApplication sees them.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // No name but the loopback address resolves in this program: nothing leaves the machine.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") +
                " --host-resolver-rules=\"MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost\"");
    // Runs before QApplication exists, which is when Qt WebEngine takes its switches from
    // QTWEBENGINE_CHROMIUM_FLAGS and its custom schemes.
    SetUpBrowserEngine();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
