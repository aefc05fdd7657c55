#pragma once

#include "client/app/clientparts.h"
#include "client/app/maincontroller.h"
#include "client/app/mainviews.h"
#include "client/app/windowopener.h"
#include "client/core/mainstate.h"
#include "client/core/windowroles.h"
#include "client/netinfo/form_networkinfo.h"

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>

namespace quarvo::client {

class TForm_Info;
class TForm_Message;
class TForm_Splashscreen;
class TForm_Tray;
class TFormProgress;

// The client's main window: the layout of its views (top bar, page control with the start sheet and the web
// view, status line and status bar), the tray and the messages, and the window's life cycle. It owns the
// shared state, the parts and the controller and connects them with the views; each view implements one
// window role, the window opener the opening of the other windows, the window itself the main frame.
class TForm_Main : public QMainWindow, public IMainFrame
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
    // ... or made when first needed (the first message, the first showing): each maker runs at most once.
    struct WindowMakers
    {
        std::function<TForm_Message *()> message;
        std::function<TForm_Tray *()> tray;
        std::function<TForm_Info *()> info;
        std::function<TFormProgress *()> progress;
        std::function<netinfo::TForm_networkinfo *()> networkInfo;
    };
    void AttachWindowMakers(WindowMakers makers);
    // The network information window, made once by the program after FormCreate (it takes the settings'
    // colour) with these options: errors to the message window, the program's colour and name, and its
    // tray menu's exit runs this window's close sequence.
    netinfo::TNetInfoWindowOptions NetworkInfoWindowOptions();
    void AttachNetworkInfoWindow(netinfo::TForm_networkinfo *window);

    MainState &state() { return m_state; }
    TMainController &controller() { return m_controller; }
    TClientParts &parts() { return m_parts; }
    bool hasTrayIcon() const { return m_trayView->hasIcon(); }
    // The device configuration wizard and its telegram debug window; null until the wizard is first opened.
    TConfigUnitWindow *configUnitWindow() const { return m_opener.configUnitWindow(); }
    TCommunicationWindow *communicationWindow() const { return m_opener.communicationWindow(); }
    // The settings dialog; null until it is first opened.
    TForm_settings *settingsDialog() const { return m_opener.settingsDialog(); }
    int trayPicture() const { return m_trayView->picture(); }
    bool hasWebView() const { return m_pages->hasWebView(); }

    // The window roles
    WindowRoles roles();
    void SetMainWindowEnabled(bool enabled) override;
    void SetBusyCursor(bool busy) override;
    void MinimizeMainWindow() override;
    void CloseMainWindow() override;
    void CloseSplash() override;

signals:
    void firstShown();
    // A page load of the web view ended (true when it succeeded).
    void pageLoaded(bool ok);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void connectViews();
    void stopTimers();

    MainState m_state;
    // The views, made before the parts that take their roles; the window owns them as their parent.
    TMessagesView *m_messages;
    TIntroSheet *m_intro;
    TBrowserPane *m_pages;
    TToolbarView *m_toolbar;
    TStatusView *m_statusView;
    TTrayView *m_trayView;
    TClientParts m_parts;
    TMainController m_controller;
    TWindowOpener m_opener; // after the parts: the windows it made go before the parts they show
    QPointer<TForm_Splashscreen> m_splash;
    bool m_busyCursor = false;
    bool m_firstShowSignalled = false;
};

} // namespace quarvo::client
