/*
 * Test doubles for the main window interface and the client parts interface that keep their
 * answers in public fields and write each action to a caller-owned string list. Both fakes hold a
 * reference to that list, so it must outlive them. Setters that only change displayed state update
 * a field and log nothing; actions, dialogs and visibility changes append one text each. A test
 * can swap the std::function answer fields, or set the hooks on FakeClientParts, to run code in
 * the middle of a call. The log entry is written before the hook runs, so anything the hook logs
 * comes after it.
 */
#pragma once

// Recording fakes of the window interface and of the other parts' operations, for tests of the client's
// logic without widgets. Every call is appended to one shared call log ("ShowError: text",
// "StopTunnel", ...), so a test sees the order across both fakes; query operations answer from the fake's
// fields, which a test may set.

#include "client/app/clientparts.h"
#include "client/app/mainwindowif.h"

#include <QStringList>
#include <array>
#include <functional>

namespace quarvo::test {

class FakeMainWindow : public client::IMainWindow
{
public:
    explicit FakeMainWindow(QStringList &calls) : calls(calls) {}

    // Reference to the log owned by the test; this same list is passed to FakeClientParts so both
    // fakes append to it in call order.
    QStringList &calls;
    // What the fake answers
    std::function<bool()> settingsDialog = [] { return false; };
    // Default answers: the settings dialog reports cancel and the browser reports not loading,
    // until a test replaces them.
    std::function<bool()> isLoading = [] { return false; };
    // While false, AskCredentials refuses and leaves the caller's user and password untouched.
    bool credentialsAnswer = false;
    QString credentialsUser, credentialsPassword;
    // What the window shows
    QString informationText, progressText, statusLine, serverBoxText;
    QStringList serverBox, trayTexts;
    std::array<QString, 7> panels{};
    // Seven status panels; panels 0, 5 and 6 start owner-drawn and the rest do not.
    std::array<bool, 7> ownerDrawn{true, false, false, false, false, true, true};
    // -1 means no SetTrayPicture call has happened yet, because any picture a caller passes
    // replaces it.
    int trayPicture = -1, loadIndicator = 0;
    bool progressShowing = false, trayWindowShowing = false, mainWindowEnabled = true,
         serverControlsEnabled = true, busyCursor = false, v2ButtonsVisible = false, browserEnabled = true,
         browserSheetEnabled = true;
    QUrl url;

    // The comma operator logs first and then answers true, so the caller always sees the message
    // as shown.
    bool ShowError(const QString &text) override { return record("ShowError: " + text), true; }
    bool ShowInfo(const QString &text) override { return record("ShowInfo: " + text), true; }
    void SetInformationText(const QString &text) override { informationText = text; }
    QString InformationText() const override { return informationText; }
    void ShowProgress() override { progressShowing = true, record("ShowProgress"); }
    void HideProgress() override { progressShowing = false, record("HideProgress"); }
    bool ProgressShowing() const override { return progressShowing; }
    void SetProgressText(const QString &text) override { progressText = text; }
    void ShowTrayWindow() override { trayWindowShowing = true, record("ShowTrayWindow"); }
    void HideTrayWindow() override { trayWindowShowing = false, record("HideTrayWindow"); }
    bool TrayWindowShowing() const override { return trayWindowShowing; }
    void SetTrayTexts(const QString &a, const QString &b, const QString &c) override
    {
        trayTexts = {a, b, c};
    }
    void SetTrayPicture(int picture) override
    {
        trayPicture = picture, record("SetTrayPicture: " + QString::number(picture));
    }
    // std::array::at throws std::out_of_range for a panel outside 0 to 6, so a wrong panel index
    // fails the test instead of writing past the array.
    void SetStatusPanelText(int panel, const QString &text) override { panels.at(size_t(panel)) = text; }
    QString StatusPanelText(int panel) const override { return panels.at(size_t(panel)); }
    void SetStatusPanelOwnerDrawn(int panel, bool on) override { ownerDrawn.at(size_t(panel)) = on; }
    void RepaintStatusBar() override {}
    void SetStatusLine(const QString &text) override { statusLine = text; }
    void SetLoadIndicator(int position) override { loadIndicator = position; }
    int LoadIndicator() const override { return loadIndicator; }
    void SetMainWindowEnabled(bool on) override
    {
        mainWindowEnabled = on, record(on ? "EnableMainWindow" : "DisableMainWindow");
    }
    void SetServerControlsEnabled(bool on) override { serverControlsEnabled = on; }
    void SetBusyCursor(bool on) override { busyCursor = on, record(on ? "BusyCursor" : "NormalCursor"); }
    void MinimizeMainWindow() override { record("MinimizeMainWindow"); }
    void CloseMainWindow() override { record("CloseMainWindow"); }
    void CloseSplash() override { record("CloseSplash"); }
    void FillServerBox(const QStringList &names) override
    {
        serverBox = names, record("FillServerBox: " + names.join(','));
    }
    // Selection succeeds only for a name already put into the box by FillServerBox; otherwise the
    // displayed text stays as it was.
    bool SelectServerBoxItem(const QString &name) override
    {
        if (!serverBox.contains(name))
            return false;
        serverBoxText = name;
        return true;
    }
    QString ServerBoxText() const override { return serverBoxText; }
    void SetV2ButtonsVisible(bool on) override { v2ButtonsVisible = on; }
    void LoadUrl(const QUrl &u) override { url = u, record("LoadUrl: " + u.toString()); }
    void ReloadPage() override { record("ReloadPage"); }
    void StopLoading() override { record("StopLoading"); }
    // Asked on every call, so a test can make loading end after a delay by having the function
    // read a variable it changes later.
    bool IsLoading() const override { return isLoading(); }
    QUrl MainFrameUrl() const override { return url; }
    void RunJavaScript(const QString &script) override { record("RunJavaScript: " + script); }
    void SetBrowserEnabled(bool on) override { browserEnabled = on; }
    void SetBrowserSheetEnabled(bool on) override { browserSheetEnabled = on; }
    void ActivateBrowserSheet() override { record("ActivateBrowserSheet"); }
    // The dialog is logged before settingsDialog runs, so any changes the test's function makes
    // happen after the log entry, as with a real modal dialog.
    bool ShowSettingsDialog() override { return record("ShowSettingsDialog"), settingsDialog(); }
    void ShowInfoWindow() override { record("ShowInfoWindow"); }
    void ShowNetworkInfoWindow() override { record("ShowNetworkInfoWindow"); }
    void ShowVcomWindow() override { record("ShowVcomWindow"); }
    void ShowDeviceConfigWindow() override { record("ShowDeviceConfigWindow"); }
    void ShowServiceLinkDebugWindow() override { record("ShowServiceLinkDebugWindow"); }
    bool AskCredentials(const QString &description, QString &user, QString &password) override
    {
        // Logged even when the fake refuses, so a test can check that the request was made.
        record("AskCredentials: " + description);
        if (!credentialsAnswer)
            return false;
        user = credentialsUser;
        password = credentialsPassword;
        return true;
    }

private:
    void record(const QString &call) { calls << call; }
};

class FakeClientParts : public client::IClientParts
{
public:
    explicit FakeClientParts(QStringList &calls) : calls(calls) {}

    QStringList &calls;
    // Default adapter text returned by FindVpnAdapter; clearing it lets a test act as if no
    // adapter exists.
    QString vpnAdapter = QStringLiteral("TUN/TAP virtual network driver (/dev/net/tun)");
    std::function<void()> onLoadLogoutPage;
    std::function<void()> onStartServiceLink;

    // The hook runs after the log entry, so a test can change state at the point StartServiceLink
    // returns, for example to end the start-up.
    void StartServiceLink() override
    {
        record("StartServiceLink");
        if (onStartServiceLink)
            onStartServiceLink();
    }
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
    // Always reports success, so the close sequence never takes the failure path with this fake.
    bool StopTunnel() override { return record("StopTunnel"), true; }
    void DeleteMachineRoutes() override { record("DeleteMachineRoutes"); }
    void SetVcomParameters(const QString &p1, const QString &n1, const QString &p2,
                           const QString &n2) override
    {
        record(QStringLiteral("SetVcomParameters: %1,%2,%3,%4").arg(p1, n1, p2, n2));
    }
    void CreateVcomPorts() override { record("CreateVcomPorts"); }
    void DeleteVcomPorts() override { record("DeleteVcomPorts"); }
    void DisconnectVcomPorts() override { record("DisconnectVcomPorts"); }
    // Fixed answers: no link is ever connected and the colour is always -1, whatever the port.
    bool VcomLinkConnected(int) const override { return false; }
    int VcomPortColour(int) const override { return -1; }
    QString FindVpnAdapter() override { return record("FindVpnAdapter"), vpnAdapter; }

private:
    void record(const QString &call) { calls << call; }
};

} // namespace quarvo::test
