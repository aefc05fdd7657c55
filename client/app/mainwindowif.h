#pragma once

// The narrow interface through which the client's logic talks to its windows: messages, the progress
// window, the tray window and tray icon, the status bar and status line, the server box, the web view and
// the other windows it opens. The main window implements it; tests use a recording fake
// (tests/client/app/fakemainwindow.h), so every logic class can be tested without widgets.

#include <QString>
#include <QStringList>
#include <QUrl>

namespace quarvo::client {

class IMainWindow
{
public:
    virtual ~IMainWindow() = default;

    // Messages: the message window with the error or the information symbol (modal, reused). Both return
    // true.
    virtual bool ShowError(const QString &text) = 0;
    virtual bool ShowInfo(const QString &text) = 0;

    // Start-up and connection text (PnlInformation); the progress window shows a copy while it is visible.
    virtual void SetInformationText(const QString &text) = 0;
    virtual QString InformationText() const = 0;

    // Progress window
    virtual void ShowProgress() = 0;
    virtual void HideProgress() = 0;
    virtual bool ProgressShowing() const = 0;
    virtual void SetProgressText(const QString &text) = 0;

    // Tray window (the small status window in a corner of the screen) and tray icon
    virtual void ShowTrayWindow() = 0;
    virtual void HideTrayWindow() = 0;
    virtual bool TrayWindowShowing() const = 0;
    virtual void SetTrayTexts(const QString &line1, const QString &line2, const QString &line3) = 0;
    virtual void SetTrayPicture(int picture) = 0; // traypicture::*

    // Status bar (7 panels), status line, load indicator (0..10)
    virtual void SetStatusPanelText(int panel, const QString &text) = 0;
    virtual QString StatusPanelText(int panel) const = 0;
    virtual void SetStatusPanelOwnerDrawn(int panel, bool ownerDrawn) = 0;
    virtual void RepaintStatusBar() = 0;
    virtual void SetStatusLine(const QString &text) = 0;
    virtual void SetLoadIndicator(int position) = 0;
    virtual int LoadIndicator() const = 0;

    // Main window state
    virtual void SetMainWindowEnabled(bool enabled) = 0;
    virtual void SetServerControlsEnabled(bool enabled) = 0; // server box and settings button
    virtual void SetBusyCursor(bool busy) = 0;
    virtual void MinimizeMainWindow() = 0;
    virtual void CloseMainWindow() = 0; // runs the close sequence
    virtual void CloseSplash() = 0;

    // Server box (Cbx_Serverlist) and the hidden version-2 buttons
    virtual void FillServerBox(const QStringList &names) = 0;
    virtual bool SelectServerBoxItem(const QString &name) = 0; // false when no item has that text
    virtual QString ServerBoxText() const = 0;
    virtual void SetV2ButtonsVisible(bool visible) = 0;

    // Web view (chrBrowser) and its sheet
    virtual void LoadUrl(const QUrl &url) = 0;
    virtual void ReloadPage() = 0;
    virtual void StopLoading() = 0;
    virtual bool IsLoading() const = 0;
    virtual QUrl MainFrameUrl() const = 0;
    virtual void RunJavaScript(const QString &script) = 0;
    virtual void SetBrowserEnabled(bool enabled) = 0;
    virtual void SetBrowserSheetEnabled(bool enabled) = 0;
    virtual void ActivateBrowserSheet() = 0;

    // Other windows
    virtual bool ShowSettingsDialog() = 0; // modal; true when confirmed
    virtual void ShowInfoWindow() = 0;     // modal
    virtual void ShowNetworkInfoWindow() = 0;
    virtual void ShowVcomWindow() = 0;
    virtual void ShowDeviceConfigWindow() = 0;
    virtual void ShowServiceLinkDebugWindow() = 0;
    // The password dialog; true on OK with the entered texts.
    virtual bool AskCredentials(const QString &description, QString &user, QString &password) = 0;
};

} // namespace quarvo::client
