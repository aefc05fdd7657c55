#pragma once

// The roles in which the client's logic talks to its windows, in states rather than widgets. Each of the
// main window's views implements one role; a logic class takes only the one or two it uses, and its tests use
// recording fakes of just those (tests/support/fakeroles.h), so every logic class is tested without widgets.

#include <QString>
#include <QStringList>
#include <QUrl>

namespace quarvo::client {

// Messages to the user: the message window with the error or the information symbol (modal, reused),
// and the password dialog.
class IMessages
{
public:
    virtual ~IMessages() = default;
    virtual bool ShowError(const QString &text) = 0; // true
    virtual bool ShowInfo(const QString &text) = 0;  // true
    // The password dialog; true on OK with the entered texts.
    virtual bool AskCredentials(const QString &description, QString &user, QString &password) = 0;
    // A warning with the buttons Yes and No; true for Yes.
    virtual bool AskYesNo(const QString &text) = 0;
};

// The start-up and connection text (PnlInformation) and the progress window, which shows a copy of it
// while visible.
class IProgressView
{
public:
    virtual ~IProgressView() = default;
    virtual void SetInformationText(const QString &text) = 0;
    virtual QString InformationText() const = 0;
    virtual void ShowProgress() = 0;
    virtual void HideProgress() = 0;
    virtual bool ProgressShowing() const = 0;
    virtual void SetProgressText(const QString &text) = 0;
};

// The tray window (the small status window in a corner of the screen) and the tray icon.
class ITrayView
{
public:
    virtual ~ITrayView() = default;
    virtual void ShowTrayWindow() = 0;
    virtual void HideTrayWindow() = 0;
    virtual bool TrayWindowShowing() const = 0;
    virtual void SetTrayTexts(const QString &line1, const QString &line2, const QString &line3) = 0;
    virtual void SetTrayPicture(int picture) = 0; // traypicture::*
};

// The status bar (7 panels), the status line and the load indicator (0..10). Panel 0 shows the tunnel's
// state, 5 and 6 the two virtual ports in their colours.
class IStatusView
{
public:
    virtual ~IStatusView() = default;
    virtual void SetStatusPanelText(int panel, const QString &text) = 0;
    virtual QString StatusPanelText(int panel) const = 0;
    // Whether the second port's panel shows the port's state (its colour) or stays blank; given with each
    // status tick.
    virtual void SetSecondPortShown(bool shown) = 0;
    virtual void SetStatusLine(const QString &text) = 0;
    virtual void SetLoadIndicator(int position) = 0;
    virtual int LoadIndicator() const = 0;
};

// The web view (chrBrowser) and its sheet.
class IBrowserView
{
public:
    virtual ~IBrowserView() = default;
    virtual void LoadUrl(const QUrl &url) = 0;
    virtual void ReloadPage() = 0;
    virtual void StopLoading() = 0;
    virtual bool IsLoading() const = 0;
    virtual QUrl MainFrameUrl() const = 0;
    virtual void RunJavaScript(const QString &script) = 0; // in the main frame
    virtual void SetBrowserEnabled(bool enabled) = 0;
    virtual void SetBrowserSheetEnabled(bool enabled) = 0;
    virtual void ActivateBrowserSheet() = 0;
};

// The server box (Cbx_Serverlist), the settings button beside it and the hidden version-2 buttons.
class IServerBox
{
public:
    virtual ~IServerBox() = default;
    virtual void FillServerBox(const QStringList &names) = 0;
    virtual bool SelectServerBoxItem(const QString &name) = 0; // false when no item has that text
    virtual QString ServerBoxText() const = 0;
    virtual void SetServerControlsEnabled(bool enabled) = 0; // server box and settings button
    virtual void SetV2ButtonsVisible(bool visible) = 0;
};

// The main window itself and the splash screen.
class IMainFrame
{
public:
    virtual ~IMainFrame() = default;
    virtual void SetMainWindowEnabled(bool enabled) = 0;
    virtual void SetBusyCursor(bool busy) = 0;
    virtual void MinimizeMainWindow() = 0;
    virtual void CloseMainWindow() = 0; // runs the close sequence
    virtual void CloseSplash() = 0;
};

// The other windows, opened from the toolbar, the menus and the logic.
class IWindowOpener
{
public:
    virtual ~IWindowOpener() = default;
    virtual bool ShowSettingsDialog() = 0; // modal; true when confirmed
    virtual void ShowInfoWindow() = 0;     // modal
    virtual void ShowNetworkInfoWindow() = 0;
    virtual void ShowVcomWindow() = 0;
    virtual void ShowDeviceConfigWindow() = 0; // the device configuration wizard, for any unit
    // The device configuration wizard for one unit, whose configuration file was downloaded.
    virtual void ShowConfigUnitFor(const QString &unitName, const QString &serialNumber,
                                   const QString &deviceType) = 0;
    virtual void ShowServiceLinkDebugWindow() = 0;
    // The save dialog for a download; the chosen path, or empty when cancelled.
    virtual QString AskSaveFileName(const QString &suggestedName) = 0;
};

// All roles of one main window, as TClientParts hands them to the parts it builds.
struct WindowRoles
{
    IMessages &messages;
    IProgressView &progress;
    ITrayView &tray;
    IStatusView &status;
    IBrowserView &browser;
    IServerBox &serverBox;
    IMainFrame &frame;
    IWindowOpener &opener;
};

} // namespace quarvo::client
