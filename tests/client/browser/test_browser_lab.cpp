// The portal browser's proxy in the real web engine against the lab: the engine runs in the lab's client
// namespace, the portal's pages come from the test's HTTP server in the server namespace (198.18.0.1), and
// the proxy is the lab's tinyproxy with Basic authentication on 127.0.0.1:8889 of the client namespace.
// Which way a page went shows in the proxy's own log.
#include "client/browser/browsercallbacks.h"
#include "client/browser/enginesetup.h"
#include "client/browser/portalpages.h"
#include "client/browser/portalwebpage.h"
#include "httptestserver.h"
#include "pagebrowser.h"
#include "tests/support/fakeroles.h"
#include "tests/support/labsupport.h"
#include "tests/support/testsupport.h"

#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;
using quarvo::test::PageBrowser;
using namespace std::chrono_literals;

namespace {

// Load ends and errors of the page, handed on to the portal logic.
struct LoadRecorder : IPageEvents
{
    IPageEvents *next = nullptr;
    QList<int> ends, errors;

    bool chrBrowserBeforeBrowse(const QString &method, const QString &url, const QByteArray &body) override
    {
        return next->chrBrowserBeforeBrowse(method, url, body);
    }
    void chrBrowserLoadStart() override { next->chrBrowserLoadStart(); }
    void chrBrowserLoadEnd(int status) override
    {
        ends << status;
        next->chrBrowserLoadEnd(status);
    }
    void chrBrowserLoadError(int code, const QString &text) override
    {
        errors << code;
        next->chrBrowserLoadError(code, text);
    }
    void chrBrowserLoadingStateChange(bool loading) override { next->chrBrowserLoadingStateChange(loading); }
    int outcomes() const { return int(ends.size() + errors.size()); }
};

// The client's browser parts around one page. Each rig has a profile of its own, so what the engine
// learnt from a proxy (its credentials cache) does not carry over to the next case.
struct Rig
{
    Rig()
        : profile(new QWebEngineProfile), page(new TPortalWebPage(profile.get(), view.get())), browser(*page),
          serverBox(calls), messages(calls), progress(calls), vcom(calls), connection(calls), routes(calls),
          portal(state, settings, servers, {browser, serverBox, messages, progress},
                 {.vcom = vcom, .connection = connection, .routes = routes}),
          status(calls), opener(calls), callbacks(state, settings, {messages, status, browser, opener},
                                                  {.connection = connection, .routes = routes})
    {
        view->setPage(page);
        view->resize(800, 600);
        view->show();
        events.next = &portal;
        page->setPageEvents(&events);
        page->setCallbacks(&callbacks);
        QObject::connect(&portal, &TPortalPages::proxyChanged, page, &TPortalWebPage::RefreshProxy);
        settings.use_proxy = QStringLiteral("static");
        settings.proxy_name = QStringLiteral("127.0.0.1");
        settings.proxy_port = QString::number(test::LabInstance::ProxyAuthPort);
        const QString server = QString::fromLatin1(test::LabInstance::serverAddress);
        servers[0] = {"One", server, "", "", "", "", "", "1"};
        servers[1] = {"Two", server, "", "", "", "", "", "2"};
        portal.FillServerList();
    }
    ~Rig()
    {
        view.reset(); // the page goes before its profile
    }

    void select(const char *entry)
    {
        serverBox.SelectServerBoxItem(QLatin1String(entry));
        portal.ApplyServerEntry();
    }
    // Loads an address the way the portal logic does and waits for its end or error.
    bool load(const QUrl &url)
    {
        const int before = events.outcomes();
        browser.LoadUrl(url);
        return test::waitFor([&] { return events.outcomes() > before; }, 30s);
    }

    std::unique_ptr<QWebEngineView> view = std::make_unique<QWebEngineView>();
    std::unique_ptr<QWebEngineProfile> profile;
    QStringList calls;
    MainState state;
    tGlobal settings;
    tServerList servers;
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
    LoadRecorder events;
};

class BrowserLabTest : public test::LabTest
{
protected:
    static void SetUpTestSuite() { SetUpLab(QStringLiteral("bw")); }

    void SetUp() override
    {
        LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The portal's pages on the far side of the lab's link.
        {
            test::NetnsScope serverSide(lab().serverNs());
            ASSERT_TRUE(serverSide.ok()) << qPrintable(serverSide.error());
            server = std::make_unique<test::HttpTestServer>(
                [](const test::HttpRequest &r) {
                    return test::HttpResponse{200, "text/html", "<p>portal " + r.path + "</p>", {}};
                },
                QHostAddress(QString::fromLatin1(test::LabInstance::serverAddress)));
        }
        ASSERT_NE(server->port(), 0) << qPrintable(server->error());
        // The engine starts with the first rig, inside the client namespace: its network threads and
        // helper processes stay there.
        rig = std::make_unique<Rig>();
    }
    void TearDown() override
    {
        rig.reset();
        server.reset();
        LabTest::TearDown();
    }

    QUrl pageUrl(const QString &name) const
    {
        return QUrl(QString::fromLatin1(server->base()) + QStringLiteral("/portal/") + name);
    }
    // The proxy's log lines of requests for an address.
    QStringList proxyRequests(const QUrl &url) const
    {
        QFile log(lab().runFolder() + QStringLiteral("/logs/tinyproxy-auth.log"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        const QRegularExpression request(QStringLiteral("Request \\(file descriptor \\d+\\): GET (\\S+) "));
        QStringList out;
        for (const QString &line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'))) {
            const auto match = request.match(line);
            if (match.hasMatch() && match.captured(1) == url.toString())
                out << line;
        }
        return out;
    }
    int served(const QUrl &url) const
    {
        int count = 0;
        for (const auto &r : server->requests)
            count += r.path == url.path().toLatin1() ? 1 : 0;
        return count;
    }

    std::unique_ptr<test::HttpTestServer> server;
    std::unique_ptr<Rig> rig;
};

} // namespace

TEST_F(BrowserLabTest, EngineProxyFollowsTheEntrysVersion)
{
    // Proxy credentials stored in the settings: the engine's challenge is answered with them.
    rig->settings.proxy_username = QString::fromLatin1(test::LabInstance::proxyUser);
    rig->settings.proxy_password = QString::fromLatin1(test::LabInstance::proxyPassword);
    struct Row
    {
        const char *entry;
        bool viaProxy;
    };
    int n = 0;
    for (const Row &row : {Row{"Two", true}, Row{"One", false}, Row{"Two", true}}) {
        SCOPED_TRACE(row.entry);
        rig->select(row.entry);
        const QUrl url = pageUrl(QStringLiteral("index%1.php").arg(++n));
        ASSERT_TRUE(rig->load(url));
        ASSERT_FALSE(rig->events.ends.isEmpty()) << rig->events.errors.value(0);
        EXPECT_EQ(rig->events.ends.last(), 200);
        EXPECT_EQ(served(url), 1);
        // Through the proxy: its log names the page (the first try without credentials too).
        EXPECT_EQ(!proxyRequests(url).isEmpty(), row.viaProxy);
    }
    EXPECT_TRUE(rig->calls.filter(QStringLiteral("AskCredentials")).isEmpty());
    EXPECT_TRUE(rig->calls.filter(QStringLiteral("ShowError")).isEmpty());
}

TEST_F(BrowserLabTest, ProxyChallenges)
{
    const QString proxyDialog = QStringLiteral("AskCredentials: Proxy Authentication required for 127.0.0.1");
    struct Row
    {
        const char *what;
        QString stored; // the proxy password the client holds (user: the lab's)
        bool typed;     // the dialog answered with the right account
        QStringList dialogs;
        bool proxyErrorPage;
        int outcome; // the first page's load end status, or its load error code when negative
    };
    const Row rows[] = {
        {"nothing stored, dialog cancelled", {}, false, {proxyDialog}, true, -3},
        // The load is stopped for the dialog; the next page goes through with the typed account.
        {"nothing stored, right account typed", {}, true, {proxyDialog}, false, -3},
        // The lab's proxy answers wrong credentials with 401 and a WWW-Authenticate of its own instead of
        // 407, so the engine takes it for the web server's challenge: one proxy answer, then the web
        // server's dialog (cancelled here) and the proxy's refusal page.
        {"wrong password stored",
         QStringLiteral("wrong"),
         false,
         {QStringLiteral("AskCredentials: Authentication required for 198.18.0.1")},
         false,
         401},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        rig = std::make_unique<Rig>();
        rig->select("Two");
        ConnectionState &c = rig->state.Connection;
        if (!row.stored.isEmpty()) {
            c.CurrentProxyUser = QString::fromLatin1(test::LabInstance::proxyUser);
            c.CurrentProxyPassword = row.stored;
        }
        rig->messages.credentialsAnswer = row.typed;
        rig->messages.credentialsUser = QString::fromLatin1(test::LabInstance::proxyUser);
        rig->messages.credentialsPassword = QString::fromLatin1(test::LabInstance::proxyPassword);
        const QUrl url = pageUrl(QStringLiteral("challenge%1.php").arg(++n));
        ASSERT_TRUE(rig->load(url));
        EXPECT_EQ(row.outcome < 0 ? rig->events.errors.value(0) : rig->events.ends.value(0), row.outcome);
        EXPECT_EQ(rig->calls.filter(QStringLiteral("AskCredentials")), row.dialogs);
        EXPECT_EQ(rig->state.Portal.ProxyErrorPageRequested, row.proxyErrorPage);
        EXPECT_FALSE(proxyRequests(url).isEmpty());
        EXPECT_EQ(served(url), 0); // nothing passed the proxy
        if (row.typed) {
            EXPECT_EQ(c.CurrentProxyPassword, test::LabInstance::proxyPassword);
            EXPECT_TRUE(rig->state.Portal.LogoutPageRequested);
            const QUrl next = pageUrl(QStringLiteral("next%1.php").arg(n));
            ASSERT_TRUE(rig->load(next));
            EXPECT_EQ(rig->events.ends.value(rig->events.ends.size() - 1), 200);
            EXPECT_EQ(served(next), 1);
            EXPECT_FALSE(proxyRequests(next).isEmpty());
        }
    }
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // No name resolves in this program: nothing is looked up outside the lab.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") +
                " --host-resolver-rules=\"MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE 198.18.0.1\"");
    SetUpBrowserEngine();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
