#pragma once

// The main window's views. Each owns its widgets (private; tests find them by object name) and implements
// one window role; the main window lays them out and connects their signals to the controller and parts.

#include "client/app/windowondemand.h"
#include "client/core/mainstate.h"
#include "client/core/vcomports.h"
#include "client/core/windowroles.h"

#include <QColor>
#include <QPointer>
#include <QStackedWidget>
#include <QVector>
#include <QWidget>
#include <functional>

class QComboBox;
class QIcon;
class QLabel;
class QMenu;
class QPainter;
class QProgressBar;
class QSystemTrayIcon;
class QToolButton;
class QWebEngineView;

namespace quarvo::client {

class TBrowserCallbacks;
class TForm_Message;
class TForm_Tray;
class TFormProgress;
class TPortalPages;
class TPortalWebPage;
class TStatusBar;

// The top bar: exit, settings and network information buttons, the server box with its label, the hidden
// version-2 buttons, the port and device buttons, and the information menu.
class TToolbarView : public QWidget, public IServerBox
{
    Q_OBJECT
public:
    explicit TToolbarView(QWidget *parent);

    // IServerBox
    void FillServerBox(const QStringList &names) override;
    bool SelectServerBoxItem(const QString &name) override;
    QString ServerBoxText() const override;
    void SetServerControlsEnabled(bool enabled) override;
    void SetV2ButtonsVisible(bool visible) override;
    // "Check machine address..." in the information menu, offered while a machine is connected.
    void setCheckMachineOffered(bool offered);

Q_SIGNALS:
    void exitClicked();
    void settingsClicked();
    void serverChosen();
    void portalDummyClicked();
    void reloadClicked();
    void connectV2Clicked();
    void logoutClicked();
    void vcomClicked();
    void configureClicked();
    void infoChosen();
    void networkInfoChosen();
    void infoMenuOpening();
    void checkMachineChosen();
    void supportReportChosen();

private:
    QToolButton *SpeedButton2;    // exit
    QToolButton *SpdBtn_Settings; // settings
    QToolButton *SpeedButton3;    // the information menu
    QLabel *Label3;
    QComboBox *Cbx_Serverlist;
    QToolButton *Btn_connectVPN_V2;
    QToolButton *Btn_logout;
    QToolButton *SpeedButton1;
    QToolButton *BtnReload;
    QToolButton *SpdBtn_VCOMLan;
    QToolButton *SpdBtn_ConfigureUnit;
    QMenu *PopupInfo;
    QAction *m_checkMachine;
};

// The start sheet: the logo and the start-up and connection text (PnlInformation), and the progress window,
// which shows a copy of that text while visible.
class TIntroSheet : public QWidget, public IProgressView
{
    Q_OBJECT
public:
    explicit TIntroSheet(QWidget *parent);

    // The progress window, made already, or made by `make` when it is first needed.
    void setProgressWindow(TFormProgress *window);
    void setProgressWindowMaker(std::function<TFormProgress *()> make);
    void setLogo(const QPixmap &logo);

    // IProgressView
    void SetInformationText(const QString &text) override;
    QString InformationText() const override;
    void ShowProgress() override;
    void HideProgress() override;
    bool ProgressShowing() const override;
    void SetProgressText(const QString &text) override;

private:
    QLabel *ImgLogo;
    QLabel *PnlInformation;
    TWindowOnDemand<TFormProgress> m_progress;
};

// The page control (PGC): the start sheet and the browser sheet with the web view (chrBrowser), or a plain
// placeholder where no web view is made.
class TBrowserPane : public QStackedWidget, public IBrowserView
{
    Q_OBJECT
public:
    TBrowserPane(TIntroSheet *intro, bool createWebView, QWidget *parent);

    // Hands the page's events and callbacks to the portal's parts; the view shows "about:blank" until the
    // first load.
    void attachPortal(TPortalPages &portal, TBrowserCallbacks &callbacks);
    void ShowBrowserSheet();
    bool hasWebView() const { return chrBrowser != nullptr; }

    // IBrowserView
    void LoadUrl(const QUrl &url) override;
    void ReloadPage() override;
    void StopLoading() override;
    bool IsLoading() const override;
    QUrl MainFrameUrl() const override;
    void RunJavaScript(const QString &script) override;
    void SetBrowserEnabled(bool enabled) override;
    void SetBrowserSheetEnabled(bool enabled) override;
    void ActivateBrowserSheet() override;

Q_SIGNALS:
    // A page load ended (true when it succeeded).
    void pageLoaded(bool ok);

private:
    QWidget *TBS_Browser;
    QWebEngineView *chrBrowser = nullptr;     // null without the web view
    TPortalWebPage *chrBrowserPage = nullptr; // chrBrowser's page
    bool m_loading = false;
};

// The status line with the load indicator (Panel1) and the status bar, which draws the tunnel panel in the
// tray's state and the two port panels in their ports' colours.
class TStatusView : public QWidget, public IStatusView
{
    Q_OBJECT
public:
    TStatusView(const StartupState &startup, QWidget *parent);

    // The ports whose colours the port panels show.
    void setPorts(const IVcomPorts *ports) { m_ports = ports; }
    // The tray picture shown (the tunnel panel is filled while it is one of the pictures).
    void setTrayPicture(int picture);
    // The port panels follow the ports' state.
    void portsChanged();

    // IStatusView
    void SetStatusPanelText(int panel, const QString &text) override;
    QString StatusPanelText(int panel) const override;
    void SetSecondPortShown(bool shown) override;
    void SetStatusLine(const QString &text) override;
    void SetLoadIndicator(int position) override;
    int LoadIndicator() const override;

Q_SIGNALS:
    void clicked();

private:
    void drawPanel(QPainter &painter, int panel, const QRect &rect);
    QColor portPanelColour(int panel) const;
    void repaintChangedPorts();

    const StartupState &m_startup;
    const IVcomPorts *m_ports = nullptr;
    QWidget *Panel1;
    QLabel *Lbl_Connectstatus;
    QProgressBar *PBarBrowser;
    TStatusBar *StatusBar;
    int m_trayPicture = 0;
    QColor m_portPanelColours[2]; // panels 5 and 6 as last drawn
};

// The tray icon with its menu (PopupMenu1), and the tray window. Without a system tray there is no icon.
class TTrayView : public QObject, public ITrayView
{
    Q_OBJECT
public:
    // `menuParent`: the window the tray menu belongs to.
    explicit TTrayView(QWidget *menuParent);

    bool hasIcon() const { return m_icon != nullptr; }
    int picture() const { return m_picture; }
    // The tray window, made already, or made by `make` when it is first shown.
    void setTrayWindow(TForm_Tray *window);
    void setTrayWindowMaker(std::function<TForm_Tray *()> make);
    void ShowIcon(const QString &toolTip);
    void HideIcon();

    // ITrayView
    void ShowTrayWindow() override;
    void HideTrayWindow() override;
    bool TrayWindowShowing() const override;
    void SetTrayTexts(const QString &line1, const QString &line2, const QString &line3) override;
    void SetTrayPicture(int picture) override;

Q_SIGNALS:
    void iconClicked();
    void networkInfoChosen();
    void exitChosen();
    void pictureChanged(int picture);

private:
    QVector<QIcon> m_pictures;
    QMenu *PopupMenu1;
    QSystemTrayIcon *m_icon = nullptr;
    TWindowOnDemand<TForm_Tray> m_window;
    QString m_texts[3]; // the window's lines, also while it is not made
    int m_picture = 0;
};

// Messages to the user: the message window (a plain message box until it is attached), the password
// dialog and the yes/no question, over the given window.
class TMessagesView : public QObject, public IMessages
{
    Q_OBJECT
public:
    explicit TMessagesView(QWidget *window);

    // The message window, made already, or made by `make` for the first message.
    void setMessageWindow(TForm_Message *window);
    void setMessageWindowMaker(std::function<TForm_Message *()> make);

    // IMessages
    bool ShowError(const QString &text) override;
    bool ShowInfo(const QString &text) override;
    bool AskCredentials(const QString &description, QString &user, QString &password) override;
    bool AskYesNo(const QString &text) override;

private:
    QWidget *m_window;
    TWindowOnDemand<TForm_Message> m_message;
};

} // namespace quarvo::client
