#pragma once

#include "client/app/clientparts.h"
#include "client/app/maincontroller.h"
#include "client/app/maintimers.h"
#include "client/core/mainstate.h"
#include "client/core/windowroles.h"
#include "client/netinfo/form_networkinfo.h"

#include <QColor>
#include <QMainWindow>
#include <QPointer>
#include <memory>

class QComboBox;
class QLabel;
class QMenu;
class QProgressBar;
class QStackedWidget;
class QSystemTrayIcon;
class QToolButton;
class QWebEngineView;

namespace quarvo::client {

class TCommunicationWindow;
class TConfigUnitWindow;
class TForm_Info;
class TForm_Message;
class TForm_Splashscreen;
class TForm_Tray;
class TFormProgress;
class TPortalWebPage;
class TStatusBar;
class TForm_VCOM;
class TForm_settings;

// The client's main window: toolbar, server box, the web view, status line, load indicator, status bar,
// tray icon and timers. It owns the shared state, the parts and the controller, and implements every
// window role.
class TForm_Main : public QMainWindow,
                   public IMessages,
                   public IProgressView,
                   public ITrayView,
                   public IStatusView,
                   public IBrowserView,
                   public IServerBox,
                   public IMainFrame,
                   public IWindowOpener
{
    Q_OBJECT
public:
    struct Options
    {
        bool createWebView = true; // false: a plain placeholder instead of the web view (window tests)
    };

    TForm_Main(const Options &options, QWidget *parent = nullptr);
    ~TForm_Main() override;

    // Runs window creation (FormCreate) with the command-line parameters (without the program path).
    void FormCreate(const QStringList &parameters);
    // The auxiliary windows, created by the program after the main window.
    void AttachWindows(TForm_Message *message, TForm_Tray *tray, TForm_Info *info, TFormProgress *progress,
                       TForm_Splashscreen *splash);
    // The network information window, made once by the program after FormCreate (it takes the settings'
    // colour) with these options: errors to the message window, the program's colour and name, and its
    // tray menu's exit runs this window's close sequence.
    netinfo::TNetInfoWindowOptions NetworkInfoWindowOptions();
    void AttachNetworkInfoWindow(netinfo::TForm_networkinfo *window);

    MainState &state() { return m_state; }
    TMainTimers &timers() { return m_timers; }
    TMainController &controller() { return m_controller; }
    TClientParts &parts() { return m_parts; }
    bool hasTrayIcon() const { return m_trayIcon != nullptr; }
    // The device configuration wizard and its telegram debug window; null until the wizard is first opened.
    TConfigUnitWindow *configUnitWindow() const { return m_configUnitWindow.get(); }
    TCommunicationWindow *communicationWindow() const { return m_communicationWindow.get(); }
    // The settings dialog; null until it is first opened.
    TForm_settings *settingsDialog() const { return m_settingsDialog.get(); }
    int trayPicture() const { return m_trayPicture; }

    // The window roles
    WindowRoles roles();
    bool ShowError(const QString &text) override;
    bool ShowInfo(const QString &text) override;
    void SetInformationText(const QString &text) override;
    QString InformationText() const override;
    void ShowProgress() override;
    void HideProgress() override;
    bool ProgressShowing() const override;
    void SetProgressText(const QString &text) override;
    void ShowTrayWindow() override;
    void HideTrayWindow() override;
    bool TrayWindowShowing() const override;
    void SetTrayTexts(const QString &line1, const QString &line2, const QString &line3) override;
    void SetTrayPicture(int picture) override;
    void SetStatusPanelText(int panel, const QString &text) override;
    QString StatusPanelText(int panel) const override;
    void SetStatusPanelOwnerDrawn(int panel, bool ownerDrawn) override;
    void RepaintStatusBar() override;
    void SetStatusLine(const QString &text) override;
    void SetLoadIndicator(int position) override;
    int LoadIndicator() const override;
    void SetMainWindowEnabled(bool enabled) override;
    void SetServerControlsEnabled(bool enabled) override;
    void SetBusyCursor(bool busy) override;
    void MinimizeMainWindow() override;
    void CloseMainWindow() override;
    void CloseSplash() override;
    void FillServerBox(const QStringList &names) override;
    bool SelectServerBoxItem(const QString &name) override;
    QString ServerBoxText() const override;
    void SetV2ButtonsVisible(bool visible) override;
    void LoadUrl(const QUrl &url) override;
    void ReloadPage() override;
    void StopLoading() override;
    bool IsLoading() const override;
    QUrl MainFrameUrl() const override;
    void RunJavaScript(const QString &script) override;
    void SetBrowserEnabled(bool enabled) override;
    void SetBrowserSheetEnabled(bool enabled) override;
    void ActivateBrowserSheet() override;
    bool ShowSettingsDialog() override;
    void ShowInfoWindow() override;
    void ShowNetworkInfoWindow() override;
    void ShowVcomWindow() override;
    void ShowDeviceConfigWindow() override;
    void ShowConfigUnitFor(const QString &unitName, const QString &serialNumber,
                           const QString &deviceType) override;
    void ShowServiceLinkDebugWindow() override;
    bool AskCredentials(const QString &description, QString &user, QString &password) override;
    bool AskYesNo(const QString &text) override;
    QString AskSaveFileName(const QString &suggestedName) override;

    // Components under their names
    QWidget *Pnl_Top = nullptr;
    QToolButton *SpeedButton2 = nullptr; // exit
    QToolButton *SpdBtn_Settings = nullptr;
    QToolButton *SpeedButton3 = nullptr; // network information menu
    QLabel *Label3 = nullptr;
    QComboBox *Cbx_Serverlist = nullptr;
    QToolButton *Btn_connectVPN_V2 = nullptr;
    QToolButton *Btn_logout = nullptr;
    QToolButton *SpeedButton1 = nullptr;
    QToolButton *BtnReload = nullptr;
    QToolButton *SpdBtn_VCOMLan = nullptr;
    QToolButton *SpdBtn_ConfigureUnit = nullptr;
    QStackedWidget *PGC = nullptr;
    QWidget *TBSIntro = nullptr;
    QLabel *PnlInformation = nullptr;
    QLabel *ImgLogo = nullptr;
    QWidget *TBS_Browser = nullptr;
    QWebEngineView *chrBrowser = nullptr;     // null without the web view
    TPortalWebPage *chrBrowserPage = nullptr; // chrBrowser's page
    QWidget *Panel1 = nullptr;
    QLabel *Lbl_Connectstatus = nullptr;
    QProgressBar *PBarBrowser = nullptr;
    TStatusBar *StatusBar = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QMenu *PopupInfo = nullptr;

signals:
    void firstShown();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildToolbar();
    void buildPages(bool createWebView);
    void buildBottom();
    void buildTray();
    void StatusBarDrawPanel(QPainter &painter, int panel, const QRect &rect);
    QColor portPanelColour(int panel) const;
    void SpeedButton3Click();
    TConfigUnitWindow &deviceConfigWindows();

    MainState m_state;
    TMainTimers m_timers;
    TClientParts m_parts;
    QPointer<QWidget> m_serviceLinkWindow; // the service link's diagnostic window, made on first use
    TMainController m_controller;
    // Made on first use; they go before the parts they show.
    std::unique_ptr<TCommunicationWindow> m_communicationWindow;
    std::unique_ptr<TConfigUnitWindow> m_configUnitWindow;
    std::unique_ptr<TForm_settings> m_settingsDialog; // made on first use, then reused
    QSystemTrayIcon *m_trayIcon = nullptr;
    QVector<QIcon> m_trayPictures;
    int m_trayPicture = 0;
    QPointer<TForm_Message> m_message;
    QPointer<TForm_Tray> m_tray;
    QPointer<TForm_Info> m_info;
    QPointer<TFormProgress> m_progress;
    QPointer<TForm_Splashscreen> m_splash;
    QPointer<netinfo::TForm_networkinfo> m_networkInfo;
    TForm_VCOM *m_vcomWindow = nullptr; // the "Communication" window, made with the main window
    bool m_loading = false;
    bool m_busyCursor = false;
    bool m_firstShowSignalled = false;
    QColor m_portPanelColours[2]; // panels 5 and 6 as last drawn
};

} // namespace quarvo::client
