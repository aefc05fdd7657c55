/*
 * Builds the main window from its views, hands those views to the parts and the controller as
 * window roles, and wires the views' buttons, menus and signals to the controller, the connection
 * sequence and the parts. Window creation, the first show and closing are routed to the
 * controller, which can refuse a close. Both closing and destruction stop the controller's
 * start-up work and the parts' timers. An application-wide event filter gives the controller first
 * pick of every key press inside this window. The window itself plays the main-frame role:
 * enabling, the busy cursor, minimizing, closing and the splash screen.
 */
#include "client/app/form_main.h"

#include "client/app/auxwindows.h"
#include "client/app/modalhook.h"
#include "client/app/supportreportaction.h"
#include "client/connection/addresscheck.h"
#include "client/core/settings.h"
#include "client/netinfo/form_networkinfo.h"
#include "shared/diaglog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

namespace quarvo::client {

// Members are built in declaration order: the views first, then the parts, which take the views
// through roles(), then the controller, which receives the views and opener as its window roles
// and the parts' members as its parts.
TForm_Main::TForm_Main(const Options &options, QWidget *parent)
    : QMainWindow(parent), m_messages(new TMessagesView(this)), m_intro(new TIntroSheet(this)),
      m_pages(new TBrowserPane(m_intro, options.createWebView, this)), m_toolbar(new TToolbarView(this)),
      m_statusView(new TStatusView(m_state.Startup, this)), m_trayView(new TTrayView(this)),
      m_parts(m_state, Global(), ServerList(), roles()),
      m_controller(m_state, Global(), ServerList(),
                   {*m_messages, *m_intro, *m_trayView, *m_pages, *m_toolbar, *this, m_opener},
                   {.connection = m_parts.Connection,
                    .portal = m_parts.Portal,
                    .serviceLink = m_parts.ServiceLink,
                    .routes = m_parts.Routes,
                    .vcom = m_parts.Vcom,
                    .vpnAdapter = m_parts.VpnAdapter,
                    .status = m_parts.Status}),
      m_opener(*this, m_parts, *m_messages)
{
    setObjectName(QStringLiteral("Form_Main"));
    resize(1024, 720);
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setCentralWidget(central);
    layout->addWidget(m_toolbar);
    layout->addWidget(m_pages, 1);
    layout->addWidget(m_statusView);

    // The browser pane gets the portal and browser parts here, before connectViews ties its
    // pageLoaded signal to this window.
    m_pages->attachPortal(m_parts.Portal, m_parts.Browser);
    m_statusView->setPorts(&m_parts.Vcom);
    if (!m_trayView->hasIcon()) {
        // Logged once the log is open (FormCreate).
        m_controller.AddStartupNote(
            QStringLiteral("START: [TrayIcon], the desktop has no system tray: no tray icon"));
    }
    connectViews();
    // Installed on the whole application, so a key press reaches eventFilter whichever child
    // widget has the focus; the destructor removes it again.
    qApp->installEventFilter(this);
}

// The views' buttons and menus go to the controller and the parts; the parts' changes to the views.
void TForm_Main::connectViews()
{
    TMainController *controller = &m_controller;
    TConnectionSequence *connection = &m_parts.Connection;
    connect(m_toolbar, &TToolbarView::exitClicked, controller, &TMainController::Beende1Click);
    connect(m_toolbar, &TToolbarView::settingsClicked, controller, &TMainController::Quarvo1Click);
    connect(m_toolbar, &TToolbarView::serverChosen, controller, &TMainController::Cbx_ServerlistChange);
    // The portal dummy and reload buttons go straight to the portal part, without passing through
    // the controller.
    connect(m_toolbar, &TToolbarView::portalDummyClicked, this, [this] { m_parts.Portal.LoadPortalDummy(); });
    connect(m_toolbar, &TToolbarView::reloadClicked, this, [this] { m_parts.Portal.LoadAutoLoginPage(); });
    connect(m_toolbar, &TToolbarView::connectV2Clicked, connection,
            &TConnectionSequence::Btn_connectVPN_V2Click);
    connect(m_toolbar, &TToolbarView::logoutClicked, connection, &TConnectionSequence::Btn_logoutClick);
    connect(m_toolbar, &TToolbarView::vcomClicked, controller, &TMainController::SpdBtn_VCOMLanClick);
    connect(m_toolbar, &TToolbarView::configureClicked, controller,
            &TMainController::SpdBtn_ConfigureUnitClick);
    connect(m_toolbar, &TToolbarView::infoChosen, controller, &TMainController::Info1Click);
    connect(m_toolbar, &TToolbarView::networkInfoChosen, controller,
            &TMainController::Networkinformation1Click);
    // The machine's router can be checked while a machine is connected.
    connect(m_toolbar, &TToolbarView::infoMenuOpening, this, [this] {
        // Evaluated each time the menu opens, so the entry follows the current TunnelUp and
        // RouteHost.
        m_toolbar->setCheckMachineOffered(m_state.Status.TunnelUp && !m_state.Routes.RouteHost.isEmpty());
    });
    connect(m_toolbar, &TToolbarView::checkMachineChosen, this, [this] {
        // Opens or raises the network window first; the address check runs only if the opener then
        // holds a window.
        m_opener.ShowNetworkInfoWindow();
        if (netinfo::TForm_networkinfo *window = m_opener.networkInfoWindow())
            window->CheckAddress(m_state.Routes.RouteHost);
    });
    connect(m_toolbar, &TToolbarView::supportReportChosen, this,
            [this] { SaveSupportReport(*this, this, QStringLiteral("the main window's info menu")); });
    connect(m_statusView, &TStatusView::clicked, controller, &TMainController::SpdBtn_VCOMLanClick);
    connect(m_trayView, &TTrayView::networkInfoChosen, controller,
            &TMainController::Networkinformation1Click);
    connect(m_trayView, &TTrayView::exitChosen, controller, &TMainController::Exit1Click);
    connect(m_trayView, &TTrayView::iconClicked, controller, &TMainController::TrayIcon1Click);
    // The tunnel panel shows the tray's state; the port panels follow the ports' state.
    connect(m_trayView, &TTrayView::pictureChanged, m_statusView, &TStatusView::setTrayPicture);
    connect(&m_parts.Vcom, &TVcomPorts::changed, m_statusView, &TStatusView::portsChanged);
    connect(m_pages, &TBrowserPane::pageLoaded, this, &TForm_Main::pageLoaded);
    // A reset of the service link drops whatever start-up work the controller has not run yet.
    connect(connection, &TConnectionSequence::serviceLinkResetting, controller,
            &TMainController::CancelStartWork);
    // Two devices answering with one address: a warning box with its own title, not the error window.
    connect(&m_parts.Communication, &TFrm_Communication::warning, this,
            [this](const QString &title, const QString &text) {
                // A local box run modally, so it lives only until the user closes it.
                QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
                RunModal(box);
            });
}

// Called from closeEvent and again from the destructor, so on a normal close it runs twice.
void TForm_Main::stopTimers()
{
    m_controller.CancelStartWork();
    m_parts.StopTimers();
}

TForm_Main::~TForm_Main()
{
    // The filter goes first, so no key press reaches the controller while the window is being torn
    // down.
    qApp->removeEventFilter(this);
    stopTimers();
}

void TForm_Main::FormCreate(const QStringList &parameters)
{
    // The controller's window creation runs before the title, pictures and tray icon are set up.
    m_controller.FormCreate(parameters);
    setWindowTitle(ProgramName() + QLatin1Char(' ') + VersionCaption);
    m_pages->ShowBrowserSheet();

    const QString logoPath = QDir(ImagesFolder()).filePath(QStringLiteral("logo.png"));
    const QString iconPath = QDir(ImagesFolder()).filePath(QStringLiteral("appl.ico"));
    const QPixmap logo(logoPath);
    const QIcon icon(iconPath);
    // One error names the logo path when the logo failed, otherwise the icon path; set-up
    // continues with the null picture either way.
    if (logo.isNull() || icon.isNull()) {
        m_messages->ShowError(QStringLiteral("Cannot load the picture ") +
                              (logo.isNull() ? logoPath : iconPath) +
                              QStringLiteral(". Please reinstall this software!"));
    }
    m_intro->setLogo(logo);
    // The application icon is the default for every window; the main window also gets it directly.
    qApp->setWindowIcon(icon);
    setWindowIcon(icon);

    m_trayView->ShowIcon(Global().ApplicationName);
}

void TForm_Main::AttachWindows(TForm_Message *message, TForm_Tray *tray, TForm_Info *info,
                               TFormProgress *progress, TForm_Splashscreen *splash)
{
    m_messages->setMessageWindow(message);
    m_trayView->setTrayWindow(tray);
    m_intro->setProgressWindow(progress);
    m_opener.setInfoWindow(info);
    // Held in a QPointer, so a splash that has since been deleted reads as null.
    m_splash = splash;
}

void TForm_Main::AttachWindowMakers(WindowMakers makers)
{
    m_messages->setMessageWindowMaker(std::move(makers.message));
    m_trayView->setTrayWindowMaker(std::move(makers.tray));
    m_intro->setProgressWindowMaker(std::move(makers.progress));
    m_opener.setInfoWindowMaker(std::move(makers.info));
    m_opener.setNetworkInfoWindowMaker(std::move(makers.networkInfo));
}

netinfo::TNetInfoWindowOptions TForm_Main::NetworkInfoWindowOptions()
{
    netinfo::TNetInfoWindowOptions options;
    options.addressCheck = std::make_shared<TAddressCheck>(
        [this] { return TAddressCheckContext::FromState(m_state, Global(), m_parts.Vcom.DeviceIP); });
    options.environment.showError = [this](const QString &text) { m_messages->ShowError(text); };
    options.applicationColor = Global().ApplicationColor;
    options.applicationTitle = ProgramName();
    // Goes through close() and closeEvent, so the controller's FormCloseQuery can still refuse.
    options.terminateApplication = [this] { CloseMainWindow(); };
    options.saveSupportReport = [this](QWidget *parent) {
        SaveSupportReport(*this, parent, QStringLiteral("the network window's File menu"));
    };
    return options;
}

void TForm_Main::AttachNetworkInfoWindow(netinfo::TForm_networkinfo *window)
{
    m_opener.setNetworkInfoWindow(window);
}

void TForm_Main::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // The form's show handler runs when the window becomes visible, not when the window system restores it.
    if (!event->spontaneous())
        m_controller.FormShow();
    // Emitted on the first show of any kind, spontaneous or not, and never again.
    if (!m_firstShowSignalled) {
        m_firstShowSignalled = true;
        emit firstShown();
    }
}

void TForm_Main::closeEvent(QCloseEvent *event)
{
    // A refused close leaves the window and all timers as they were.
    if (!m_controller.FormCloseQuery()) {
        event->ignore();
        return;
    }
    // The timers stop before the tray icon and the other windows are hidden.
    stopTimers();
    m_trayView->HideIcon();
    m_trayView->HideTrayWindow();
    m_intro->HideProgress();
    if (m_splash)
        m_splash->hide();
    m_opener.HideAll();
    event->accept();
    // Quit is queued, so it runs after this handler returns and the close has been accepted; it
    // ends the event loop even with hidden windows still around.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

bool TForm_Main::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        auto *widget = qobject_cast<QWidget *>(watched);
        // Only keys aimed at widgets in this window go to the controller; other windows' keys pass
        // through. True from the controller swallows the key.
        if (widget && widget->window() == this) {
            auto *key = static_cast<QKeyEvent *>(event);
            if (m_controller.KeyPressed(key->key(), key->modifiers(), key->isAutoRepeat()))
                return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- The window roles ----

WindowRoles TForm_Main::roles()
{
    // A fresh set of references on each call; the constructor hands it to the parts.
    return {*m_messages, *m_intro, *m_trayView, *m_statusView, *m_pages, *m_toolbar, *this, m_opener};
}

void TForm_Main::SetMainWindowEnabled(bool enabled)
{
    setEnabled(enabled);
}

void TForm_Main::SetBusyCursor(bool busy)
{
    // Keeps exactly one override cursor pushed, since Qt stacks override cursors and two pushes
    // would need two restores.
    if (busy == m_busyCursor)
        return;
    m_busyCursor = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TForm_Main::MinimizeMainWindow()
{
    // OR keeps the maximized or full-screen flag, so restoring returns to that state.
    setWindowState(windowState() | Qt::WindowMinimized);
}
void TForm_Main::CloseMainWindow()
{
    close();
}

void TForm_Main::CloseSplash()
{
    // m_splash is null when no splash was attached or it has been deleted.
    if (m_splash && m_splash->isVisible())
        m_splash->close();
}

} // namespace quarvo::client
