// The service link and the reachability checks in the network-namespace lab: the real Quarvoserv in the
// lab's client namespace, real OpenVPN servers on 1194, 80 and 443, real proxies.
#include "client/connection/ovpnconnector.h"
#include "client/connection/reachability.h"
#include "client/core/settings.h"
#include "tests/support/labclient.h"
#include "tests/support/testsupport.h"

#include <QFile>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;
using namespace std::chrono_literals;

namespace {

// Fixture for the service-link tests: the lab is set up once for the whole suite with the
// Quarvoserv binary, and each test gets fresh settings aimed at the lab server and the open proxy,
// plus one service and one connector of its own.
class LinkLab : public LabTest
{
protected:
    // Runs once before the first test of the suite, so every test shares the same lab and its
    // servers; a test that stops a server must start it again.
    static void SetUpTestSuite() { SetUpLab("l", {binDir() + "/Quarvoserv"}); }

    void SetUp() override
    {
        LabTest::SetUp();
        // When the base setup failed fatally or skipped, the test will not run, so the settings
        // are left as they are.
        if (HasFatalFailure() || IsSkipped())
            return;
        useLabServer(settings);
        settings.proxy_name = "127.0.0.1";
        // The open proxy is the default; tests that need the authenticating proxy replace the port
        // before calling startService.
        settings.proxy_port = QString::number(LabInstance::ProxyOpenPort);
        settings.RetryPortCheck = 1;
        settings.DisplayName = "Quarvo";
        settings.ManufacturerCheckTool = "Zindrel";
        settings.ManufacturerWEB = "https://www.example.com";
    }

    void TearDown() override
    {
        // Runs after every test, including one that failed before or after starting the service,
        // and before LabTest's own teardown.
        service.stop();
        LabTest::TearDown();
    }

    // The service in the client namespace (this thread is there, so its child is too).
    void startService()
    {
        QString why;
        // On failure, why carries the service's reason into the assertion message.
        ASSERT_TRUE(service.start(lab(), &why)) << why.toStdString();
        // The connector is built from the settings as they are now, so tests change settings
        // before calling startService.
        link = std::make_unique<TForm_ovpn_connector>(settings);
        ASSERT_TRUE(link->ConnectService());
    }

    // The connector's log (Memo1), one entry per line, for failure messages; empty while no
    // connector exists.
    std::string trace() const { return link ? link->Memo1().join('\n').toStdString() : std::string(); }

    tGlobal settings;
    LabService service;
    std::unique_ptr<TForm_ovpn_connector> link;
};

TEST_F(LinkLab, TunnelComesUpWithTheAddressOfTheStateLine)
{
    startService();
    ASSERT_EQ(link->StartTunnel("tech1", "Lab-Pass-1", "", ""), TunnelResult::Up) << trace();
    EXPECT_EQ(link->State().OvpnState, OvpnStateCode::Connected);
    EXPECT_TRUE(link->State().TunnelEstablished);
    EXPECT_EQ(link->State().LastStateLine.section(',', 3, 3), "10.0.1.2") << trace();
    const HttpResult info = httpGet(LabInstance::portalAddress, 80, "/portal/getinfo.php?user=tech1");
    EXPECT_TRUE(info.ok) << qPrintable(info.error);
    EXPECT_TRUE(link->StopTunnel());
    // StopTunnel alone brings the state back to Idle; SendStop is a separate step.
    EXPECT_EQ(link->State().OvpnState, OvpnStateCode::Idle);
    EXPECT_TRUE(link->SendStop());
    EXPECT_TRUE(waitFor([] { return !tcpConnects(LabInstance::portalAddress, 80, 300ms); }, 10s));
}

TEST_F(LinkLab, PasswordsWithBlanksOrBeyondAsciiAndWrongPassword)
{
    startService();
    ASSERT_EQ(link->StartTunnel("eng@lab.example", "Lab Pass 3", "", ""), TunnelResult::Up) << trace();
    link->SendStop();
    // Each tunnel must be gone before the next start, or the next Up could come from the previous
    // tunnel.
    ASSERT_TRUE(waitFor([] { return !tcpConnects(LabInstance::portalAddress, 80, 300ms); }, 10s));

    // A password beyond ASCII arrives as the bytes the account file holds (UTF-8).
    ASSERT_EQ(link->StartTunnel("tech4", QString::fromUtf8("Gr\u00fc\u00dfe-\u20ac4"), "", ""),
              TunnelResult::Up)
        << trace();
    link->SendStop();
    ASSERT_TRUE(waitFor([] { return !tcpConnects(LabInstance::portalAddress, 80, 300ms); }, 10s));

    EXPECT_EQ(link->StartTunnel("tech1", "not-the-password", "", ""), TunnelResult::NoTunnel) << trace();
    // A wrong password gives NoTunnel, with AuthFailed in both the state and the event.
    EXPECT_EQ(link->State().OvpnState, OvpnStateCode::AuthFailed);
    EXPECT_EQ(link->State().OvpnEvent, OvpnEventCode::AuthFailed);
    link->SendStop();
}

TEST_F(LinkLab, ThroughTheAuthenticatingProxy)
{
    settings.use_proxy = "static";
    settings.proxy_port = QString::number(LabInstance::ProxyAuthPort);
    startService();
    // The third and fourth arguments are the proxy's user and password.
    ASSERT_EQ(link->StartTunnel("tech1", "Lab-Pass-1", LabInstance::proxyUser, LabInstance::proxyPassword),
              TunnelResult::Up)
        << trace();
    // Lines prefixed "SND:" in the log are what the connector sent to the service.
    EXPECT_TRUE(link->Memo1().contains(
        QString("SND: ovpn username \"HTTP Proxy\" \"%1\"").arg(LabInstance::proxyUser)))
        << "OpenVPN asked for the proxy's credentials";
    link->SendStop();
}

TEST_F(LinkLab, CancelDuringTheStart)
{
    startService();
    // Cancel as soon as OpenVPN has asked for the account: the tunnel is not up yet.
    QObject::connect(link.get(), &TForm_ovpn_connector::lineReceived, link.get(),
                     [this](const QString &line) {
                         // The connection has link as its context, so the lambda is dropped along
                         // with the connector; the flag is set while StartTunnel is still waiting.
                         if (line.contains(">PASSWORD:Need 'Auth'"))
                             link->State().CancelRequested = true;
                     });
    EXPECT_EQ(link->StartTunnel("tech1", "Lab-Pass-1", "", ""), TunnelResult::NoTunnel) << trace();
    EXPECT_EQ(link->State().OvpnState, OvpnStateCode::Idle);
    EXPECT_EQ(link->State().OvpnEvent, OvpnEventCode::None);
    // A cancel makes the connector send SIGTERM, and it leaves the state at Idle with no event.
    EXPECT_TRUE(link->Memo1().contains("SND: ovpn signal SIGTERM"));
    link->SendStop();
}

// Adds a reachability checker whose proxy-credentials question reads proxyUser and proxyPassword
// each time it is asked, so a test can change them between checks.
class ReachLab : public LinkLab
{
protected:
    void SetUp() override
    {
        LinkLab::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        TReachability::Questions questions;
        questions.proxyCredentials = [this] { return std::pair<QString, QString>(proxyUser, proxyPassword); };
        check = std::make_unique<TReachability>(settings);
        check->setQuestions(questions);
        // Every error message the checker emits is collected so that tests can count them.
        QObject::connect(check.get(), &TReachability::errorMessage,
                         [this](const QString &e) { errors << e; });
    }
    std::unique_ptr<TReachability> check;
    QStringList errors;
    QString proxyUser, proxyPassword;
};

TEST_F(ReachLab, DirectOnEachPortAndAutomaticChoice)
{
    // Indexes 0 to 2 select the three lab ports; each one is checked directly and reported back as
    // found.
    for (int index = 0; index < 3; ++index) {
        settings.port = index;
        int found = -1;
        EXPECT_TRUE(check->CheckReachability(found)) << index << errors.join('|').toStdString();
        EXPECT_EQ(found, index);
    }
    ASSERT_TRUE(lab().stopServer(1194));
    ASSERT_TRUE(lab().stopServer(80));
    // With port_choice 1 the checker chooses the port itself; only the server on index 2 is still
    // running.
    settings.port_choice = 1;
    int found = -1;
    const bool ok = check->CheckReachability(found);
    // The servers are restarted before the expectations are checked, because the lab is shared by
    // the suite's later tests.
    ASSERT_TRUE(lab().startServer(1194));
    ASSERT_TRUE(lab().startServer(80));
    EXPECT_TRUE(ok) << errors.join('|').toStdString();
    EXPECT_EQ(found, 2);
    // Failed ports along the way of the automatic choice raise no error message.
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(ReachLab, ThroughTheProxies)
{
    settings.use_proxy = "static";
    settings.vpnServerDNSIP =
        "vpn.lab.invalid"; // with a proxy no name is looked up: the check address is used
    int found = -1;
    EXPECT_TRUE(check->CheckReachability(found)) << errors.join('|').toStdString();
    EXPECT_EQ(check->HttpStatusCode(), 200);

    settings.proxy_port = QString::number(LabInstance::ProxyAuthPort);
    proxyUser = LabInstance::proxyUser;
    proxyPassword = LabInstance::proxyPassword;
    // The authenticating proxy is reached with the credentials handed over by the question
    // callback.
    EXPECT_TRUE(check->CheckReachability(found)) << errors.join('|').toStdString();
    EXPECT_EQ(check->HttpStatusCode(), 200);
    EXPECT_TRUE(errors.isEmpty());

    proxyPassword = "wrong";
    EXPECT_FALSE(check->CheckReachability(found));
    ASSERT_EQ(errors.size(), 1);
    // The wrong proxy password gives exactly one error, naming port 1194.
    EXPECT_TRUE(errors[0].startsWith("The selected port 1194 maybe blocked from your firewall."));

    errors.clear();
    settings.use_proxy = "auto";
    // "auto" fails in the same way; errors was cleared first, so the count covers this call alone.
    EXPECT_FALSE(check->CheckReachability(found));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith("The selected port 1194 maybe blocked from your firewall."));
}

} // namespace
