/*
 * Fakes of the client's window roles and part interfaces, for tests of client logic without
 * widgets. Every fake that logs holds a reference to one log the test owns, so the log must
 * outlive all fakes made from it. Commands and show/hide calls are logged, while plain setters
 * only store their value in a public field for the test to read. Fields holding std::function let
 * a test run code inside a call, after the call is logged, e.g. to change state as a real part
 * would at that moment. FakeRoles bundles all eight window roles on one log and hands them out as
 * a WindowRoles.
 */
#pragma once

// Recording fakes of the window roles and of the parts' interfaces, for tests of the client's logic
// without widgets. A test makes the fakes of just the roles and parts its class takes. Every fake appends
// its calls to one shared call log ("ShowError: text", "StopTunnel", ...), so a test sees the order across
// fakes; query operations answer from the fake's fields, which a test may set. The parts' timers are not
// calls: their fakes keep the state a test looks at (running, how often requested) out of the call log.

#include "client/core/connectionif.h"
#include "client/core/mainstate.h"
#include "client/core/netadapters.h"
#include "client/core/portalinfoif.h"
#include "client/core/portalpagesif.h"
#include "client/core/vcomports.h"
#include "client/core/windowroles.h"

#include <QStringList>
#include <QTimer>
#include <array>
#include <functional>

namespace quarvo::test {

// Base of the logging fakes: it keeps a reference to the caller's list, not a copy, and subclasses
// append through record().
class Recorder
{
public:
    explicit Recorder(QStringList &log) : calls(log) {}
    QStringList &calls;

protected:
    void record(const QString &call) { calls << call; }
};

// ---- Window roles ----

class FakeMessages : public client::IMessages, public Recorder
{
public:
    using Recorder::Recorder;
    // With the default false, AskCredentials logs, reports a refusal and leaves the caller's user
    // and password untouched.
    bool credentialsAnswer = false;
    QString credentialsUser, credentialsPassword;

    // The comma operator logs first and then returns true, so both messages always count as shown.
    bool ShowError(const QString &text) override { return record("ShowError: " + text), true; }
    bool ShowInfo(const QString &text) override { return record("ShowInfo: " + text), true; }
    bool AskCredentials(const QString &description, QString &user, QString &password) override
    {
        record("AskCredentials: " + description);
        if (!credentialsAnswer)
            return false;
        user = credentialsUser;
        password = credentialsPassword;
        return true;
    }
    // Defaults to "no", so a question the test did not expect is answered in the negative.
    bool yesNoAnswer = false;
    bool AskYesNo(const QString &text) override { return record("AskYesNo: " + text), yesNoAnswer; }
};

class FakeProgressView : public client::IProgressView, public Recorder
{
public:
    using Recorder::Recorder;
    // The texts are stored without logging, so the log shows only the order of showing and hiding.
    QString informationText, progressText;
    bool showing = false;

    void SetInformationText(const QString &text) override { informationText = text; }
    QString InformationText() const override { return informationText; }
    void ShowProgress() override { showing = true, record("ShowProgress"); }
    void HideProgress() override { showing = false, record("HideProgress"); }
    bool ProgressShowing() const override { return showing; }
    void SetProgressText(const QString &text) override { progressText = text; }
};

class FakeTrayView : public client::ITrayView, public Recorder
{
public:
    using Recorder::Recorder;
    QStringList texts;
    // Stays -1 until SetTrayPicture is called, so a test can tell "never set" from picture 0.
    int picture = -1;
    bool windowShowing = false;

    void ShowTrayWindow() override { windowShowing = true, record("ShowTrayWindow"); }
    void HideTrayWindow() override { windowShowing = false, record("HideTrayWindow"); }
    bool TrayWindowShowing() const override { return windowShowing; }
    // Replaces all three texts at once and is not logged.
    void SetTrayTexts(const QString &a, const QString &b, const QString &c) override { texts = {a, b, c}; }
    void SetTrayPicture(int p) override { picture = p, record("SetTrayPicture: " + QString::number(p)); }
};

class FakeStatusView : public client::IStatusView, public Recorder
{
public:
    using Recorder::Recorder;
    // Seven panels; at() throws std::out_of_range for a panel outside 0 to 6, so a wrong index
    // fails the test instead of writing elsewhere.
    std::array<QString, 7> panels{};
    bool secondPortShown = true;
    QString statusLine;
    int loadIndicator = 0;

    void SetStatusPanelText(int panel, const QString &text) override { panels.at(size_t(panel)) = text; }
    QString StatusPanelText(int panel) const override { return panels.at(size_t(panel)); }
    void SetSecondPortShown(bool shown) override { secondPortShown = shown; }
    void SetStatusLine(const QString &text) override { statusLine = text; }
    void SetLoadIndicator(int position) override { loadIndicator = position; }
    int LoadIndicator() const override { return loadIndicator; }
};

class FakeBrowserView : public client::IBrowserView, public Recorder
{
public:
    using Recorder::Recorder;
    // A function rather than a flag, so a test can make loading end after some polls, e.g. by
    // counting the calls.
    std::function<bool()> isLoading = [] { return false; };
    QUrl url;
    bool enabled = true, sheetEnabled = true;

    // The URL is kept, so MainFrameUrl returns the last page loaded.
    void LoadUrl(const QUrl &u) override { url = u, record("LoadUrl: " + u.toString()); }
    void ReloadPage() override { record("ReloadPage"); }
    void StopLoading() override { record("StopLoading"); }
    bool IsLoading() const override { return isLoading(); }
    QUrl MainFrameUrl() const override { return url; }
    void RunJavaScript(const QString &script) override { record("RunJavaScript: " + script); }
    void SetBrowserEnabled(bool on) override { enabled = on; }
    void SetBrowserSheetEnabled(bool on) override { sheetEnabled = on; }
    void ActivateBrowserSheet() override { record("ActivateBrowserSheet"); }
};

class FakeServerBox : public client::IServerBox, public Recorder
{
public:
    using Recorder::Recorder;
    QStringList items;
    QString text;
    bool controlsEnabled = true, v2ButtonsVisible = false;

    // Replaces the items and logs them joined by commas.
    void FillServerBox(const QStringList &names) override
    {
        items = names, record("FillServerBox: " + names.join(','));
    }
    // Only a listed name can be selected; an unknown one leaves the text unchanged and returns
    // false.
    bool SelectServerBoxItem(const QString &name) override
    {
        if (!items.contains(name))
            return false;
        text = name;
        return true;
    }
    QString ServerBoxText() const override { return text; }
    void SetServerControlsEnabled(bool on) override { controlsEnabled = on; }
    void SetV2ButtonsVisible(bool on) override { v2ButtonsVisible = on; }
};

class FakeMainFrame : public client::IMainFrame, public Recorder
{
public:
    using Recorder::Recorder;
    bool enabled = true, busy = false;

    void SetMainWindowEnabled(bool on) override
    {
        enabled = on, record(on ? "EnableMainWindow" : "DisableMainWindow");
    }
    void SetBusyCursor(bool on) override { busy = on, record(on ? "BusyCursor" : "NormalCursor"); }
    void MinimizeMainWindow() override { record("MinimizeMainWindow"); }
    void CloseMainWindow() override { record("CloseMainWindow"); }
    void CloseSplash() override { record("CloseSplash"); }
};

class FakeWindowOpener : public client::IWindowOpener, public Recorder
{
public:
    using Recorder::Recorder;
    // Returns false unless a test replaces it; the call is logged first in either case.
    std::function<bool()> settingsDialog = [] { return false; };

    bool ShowSettingsDialog() override { return record("ShowSettingsDialog"), settingsDialog(); }
    void ShowInfoWindow() override { record("ShowInfoWindow"); }
    void ShowNetworkInfoWindow() override { record("ShowNetworkInfoWindow"); }
    void ShowVcomWindow() override { record("ShowVcomWindow"); }
    void ShowDeviceConfigWindow() override { record("ShowDeviceConfigWindow"); }
    void ShowConfigUnitFor(const QString &unitName, const QString &serialNumber,
                           const QString &deviceType) override
    {
        record("ShowConfigUnitFor: " + unitName + "," + serialNumber + "," + deviceType);
    }
    void ShowServiceLinkDebugWindow() override { record("ShowServiceLinkDebugWindow"); }
    // Empty until a test sets it; AskSaveFileName returns it after logging the suggested name.
    QString saveFileAnswer;
    QString AskSaveFileName(const QString &suggested) override
    {
        return record("AskSaveFileName: " + suggested), saveFileAnswer;
    }
};

// All eight window roles at once, recording to one call log, for tests of the parts that take every role.
struct FakeRoles
{
    // All eight fakes share the one log, so their calls interleave in the order they happen.
    explicit FakeRoles(QStringList &log)
        : messages(log), progress(log), tray(log), status(log), browser(log), serverBox(log), frame(log),
          opener(log)
    {
    }
    FakeMessages messages;
    FakeProgressView progress;
    FakeTrayView tray;
    FakeStatusView status;
    FakeBrowserView browser;
    FakeServerBox serverBox;
    FakeMainFrame frame;
    FakeWindowOpener opener;

    // Each call builds a WindowRoles from the same eight members, so state set on a fake is seen
    // through every WindowRoles it gave out.
    client::WindowRoles roles()
    {
        return {messages, progress, tray, status, browser, serverBox, frame, opener};
    }
};

// ---- Parts ----

class FakeConnectionSequence : public client::IConnectionSequence, public Recorder
{
public:
    // `connection` (optional): the state whose TimedOut the wait limit sets, as the sequence's does.
    explicit FakeConnectionSequence(QStringList &log, client::ConnectionState *connection = nullptr)
        : Recorder(log), m_connection(connection)
    {
        // The 3000 ms interval is what TimeoutMs reports, so code that derives waits from it sees
        // a realistic value.
        timeout.setInterval(3000);
        // When it fires, it marks the connection timed out, if one was given, and stops, so it
        // fires at most once per start. Like any QTimer, it fires only while an event loop runs.
        QObject::connect(&timeout, &QTimer::timeout, [this] {
            if (m_connection)
                m_connection->TimedOut = true;
            timeout.stop();
        });
    }
    // Runs after "StartServiceLink" is logged, so entries it makes follow that line.
    std::function<void()> onStartServiceLink;
    bool stateMachineRunning = false;
    int connectV2Requests = 0;
    int disconnectV2Requests = 0;
    QTimer timeout; // a real timer, so waits on it end as they would

    void StartServiceLink() override
    {
        record("StartServiceLink");
        if (onStartServiceLink)
            onStartServiceLink();
    }
    void ResetServiceLink() override { record("ResetServiceLink"); }
    void UpdateProgressText() override { record("UpdateProgressText"); }
    // The state machine and the V2 requests change only fields, never the log.
    void StartStateMachine() override { stateMachineRunning = true; }
    void StopStateMachine() override { stateMachineRunning = false; }
    void RequestConnectV2() override { ++connectV2Requests; }
    void RequestDisconnectV2() override { ++disconnectV2Requests; }
    // TimedOut is cleared before the timer starts, so an earlier expiry does not count for the new
    // wait; starting a running QTimer starts it again from zero.
    void StartTimeout() override
    {
        if (m_connection)
            m_connection->TimedOut = false;
        timeout.start();
    }
    void StopTimeout() override { timeout.stop(); }
    int TimeoutMs() const override { return timeout.interval(); }

private:
    // May be null, in which case expiry only stops the timer; the fake does not own it.
    client::ConnectionState *m_connection;
};

class FakePortalPages : public client::IPortalPages, public Recorder
{
public:
    using Recorder::Recorder;
    // Both hooks run after their call is logged, so entries they make follow it.
    std::function<void()> onLoadLogoutPage;
    std::function<void()> onLoadAutoLoginPage;

    void FillServerList() override { record("FillServerList"); }
    void SelectServerEntry() override { record("SelectServerEntry"); }
    void ApplyServerEntry() override { record("ApplyServerEntry"); }
    void LoadStartPage() override { record("LoadStartPage"); }
    void LoadLogoutPage() override
    {
        record("LoadLogoutPage");
        if (onLoadLogoutPage)
            onLoadLogoutPage();
    }
    void LoadAutoLoginPage() override
    {
        record("LoadAutoLoginPage");
        if (onLoadAutoLoginPage)
            onLoadAutoLoginPage();
    }
    void LoadErrorPage() override { record("LoadErrorPage"); }
    void LoadProxyErrorPage() override { record("LoadProxyErrorPage"); }
    void PushVpnState() override { record("PushVpnState"); }
};

class FakeServiceLink : public client::IServiceLink, public Recorder
{
public:
    using Recorder::Recorder;
    std::function<void()> onStopTunnel;

    // Always returns true, after the hook, if any, has run.
    bool StopTunnel() override
    {
        record("StopTunnel");
        if (onStopTunnel)
            onStopTunnel();
        return true;
    }

    // The service's answer to each route line; every line is carried out unless a test says otherwise.
    std::function<client::RouteCommandResult(const QString &line)> routeAnswer = [](const QString &) {
        // By default every line succeeds with an empty second field.
        return client::RouteCommandResult{true, {}};
    };
    client::RouteCommandResult SendRouteCommand(const QString &line) override
    {
        record("SendRouteCommand: " + line);
        return routeAnswer(line);
    }
};

class FakeMachineRoutes : public client::IMachineRoutes, public Recorder
{
public:
    using Recorder::Recorder;
    // Only DeleteMachineRoutes is logged; polling and info exchange are seen through the two
    // fields below.
    void DeleteMachineRoutes() override { record("DeleteMachineRoutes"); }
    void StartRoutePolling() override { routePolling = true; }
    void StopRoutePolling() override { routePolling = false; }
    void StartInfoExchange() override { ++infoExchanges; }
    bool routePolling = false;
    int infoExchanges = 0;
};

// Takes no log, since its two calls only switch the polling field.
class FakeStatusPolling : public client::IStatusPolling
{
public:
    void StartStatusPolling() override { polling = true; }
    void StopStatusPolling() override { polling = false; }
    bool polling = false;
};

class FakePortalInfo : public client::IPortalInfo, public Recorder
{
public:
    using Recorder::Recorder;
    // Default-constructed answers until a test sets them; each query logs its user first and then
    // returns the matching answer.
    client::PortalAnswer getInfoAnswer, deviceInfoAnswer, setInfoAnswer;

    client::PortalAnswer GetInfo(const QString &user) override
    {
        return record("GetInfo: " + user), getInfoAnswer;
    }
    client::PortalAnswer GetDeviceInfo(const QString &user) override
    {
        return record("GetDeviceInfo: " + user), deviceInfoAnswer;
    }
    client::PortalAnswer SetInfo(const QString &user, const QString &osText, const QString &version) override
    {
        return record("SetInfo: " + user + ", " + osText + ", " + version), setInfoAnswer;
    }
};

class FakeVcomPorts : public client::IVcomPorts, public Recorder
{
public:
    using Recorder::Recorder;

    void SetVcomParameters(const QString &p1, const QString &n1, const QString &p2,
                           const QString &n2) override
    {
        // The four values fill %1 to %4 in order, joined by commas.
        record(QStringLiteral("SetVcomParameters: %1,%2,%3,%4").arg(p1, n1, p2, n2));
    }
    void CreateVcomPorts() override { record("CreateVcomPorts"); }
    void ConnectVcomPorts(const QString &address, const QString &flag) override
    {
        record("ConnectVcomPorts: " + address + "," + flag);
    }
    void DisconnectVcomPorts() override { record("DisconnectVcomPorts"); }
    void DeleteVcomPorts() override { record("DeleteVcomPorts"); }
    // No virtual port is ever connected, and every port reports colour -1.
    bool VcomLinkConnected(int) const override { return false; }
    int VcomPortColour(int) const override { return -1; }
};

class FakeVpnAdapterCheck : public client::IVpnAdapterCheck, public Recorder
{
public:
    using Recorder::Recorder;
    // The adapter name found by default; a test can set it to empty or another text before the
    // check runs.
    QString adapter = QStringLiteral("TUN/TAP virtual network driver (/dev/net/tun)");

    QString FindVpnAdapter() override { return record("FindVpnAdapter"), adapter; }
};

} // namespace quarvo::test
