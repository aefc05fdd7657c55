#include "client/app/form_main.h"

#include "client/app/servicelinkwindow.h"

#include "client/app/auxwindows.h"
#include "client/app/modalhook.h"
#include "client/app/statusbar.h"
#include "client/browser/portalwebpage.h"
#include "client/core/settings.h"
#include "client/devconfig/devconfigwindows.h"
#include "client/settings/form_settings.h"
#include "client/vcom/form_vcom.h"
#include "shared/diaglog.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace quarvo::client {

namespace {
constexpr int PanelCount = 7;

QToolButton *flatButton(QWidget *parent, const char *name, const QString &hint, const QString &picture,
                        const QString &text = {})
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoRaise(true);
    button->setToolTip(hint);
    button->setFixedSize(42, 42);
    if (!picture.isEmpty()) {
        button->setIcon(QIcon(LoadPicture(picture)));
        button->setIconSize(QSize(32, 32));
    } else {
        button->setText(text);
    }
    return button;
}
} // namespace

TForm_Main::TForm_Main(const Options &options, QWidget *parent)
    : QMainWindow(parent), m_parts(m_state, Global(), ServerList(), roles(), m_timers),
      m_controller(m_state, Global(), ServerList(), {*this, *this, *this, *this, *this, *this, *this},
                   {m_parts.Connection, m_parts.Portal, m_parts.ServiceLink, m_parts.Routes, m_parts.Vcom,
                    m_parts.VpnAdapter},
                   m_timers)
{
    setObjectName(QStringLiteral("Form_Main"));
    resize(1024, 720);
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setCentralWidget(central);

    buildToolbar();
    buildPages(options.createWebView);
    buildBottom();
    layout->addWidget(Pnl_Top);
    layout->addWidget(PGC, 1);
    layout->addWidget(Panel1);
    layout->addWidget(StatusBar);
    buildTray();
    m_vcomWindow = new TForm_VCOM(m_parts.Vcom, this);
    // Two devices answering with one address: a warning box with its own title, not the error window.
    connect(&m_parts.Communication, &TFrm_Communication::warning, this,
            [this](const QString &title, const QString &text) {
                QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
                RunModal(box);
            });
    // The status bar's port panels follow the ports' state.
    connect(&m_parts.Vcom, &TVcomPorts::changed, StatusBar, qOverload<>(&QWidget::update));

    qApp->installEventFilter(this);
}

TForm_Main::~TForm_Main()
{
    qApp->removeEventFilter(this);
    m_timers.StopAll();
}

void TForm_Main::buildToolbar()
{
    Pnl_Top = new QWidget(this);
    Pnl_Top->setObjectName(QStringLiteral("Pnl_Top"));
    Pnl_Top->setFixedHeight(55);
    auto *row = new QHBoxLayout(Pnl_Top);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(4);

    SpeedButton2 =
        flatButton(Pnl_Top, "SpeedButton2", QStringLiteral("Exit program"), QStringLiteral("btn_exit.png"));
    SpdBtn_Settings = flatButton(Pnl_Top, "SpdBtn_Settings", QStringLiteral("Settings"),
                                 QStringLiteral("btn_settings.png"));
    SpeedButton3 = flatButton(Pnl_Top, "SpeedButton3", QStringLiteral("Networkinformation"),
                              QStringLiteral("btn_netinfo.png"));
    Label3 = new QLabel(QStringLiteral("Server"), Pnl_Top);
    Label3->setObjectName(QStringLiteral("Label3"));
    QFont bold = Label3->font();
    bold.setBold(true);
    Label3->setFont(bold);
    Cbx_Serverlist = new QComboBox(Pnl_Top);
    Cbx_Serverlist->setObjectName(QStringLiteral("Cbx_Serverlist"));
    Cbx_Serverlist->setToolTip(QStringLiteral("Select server"));
    Cbx_Serverlist->setMinimumWidth(240);
    Btn_connectVPN_V2 = flatButton(Pnl_Top, "Btn_connectVPN_V2", {}, {}, QStringLiteral("1"));
    Btn_logout = flatButton(Pnl_Top, "Btn_logout", {}, {}, QStringLiteral("0"));
    SpeedButton1 = flatButton(Pnl_Top, "SpeedButton1", {}, {}, QStringLiteral("-1"));
    BtnReload = flatButton(Pnl_Top, "BtnReload", {}, {}, QStringLiteral("R"));
    for (QToolButton *hidden : {Btn_connectVPN_V2, Btn_logout, SpeedButton1, BtnReload})
        hidden->hide();
    SpdBtn_VCOMLan = flatButton(Pnl_Top, "SpdBtn_VCOMLan", QStringLiteral("Show VCOM-LAN status"),
                                QStringLiteral("btn_vcom.png"));
    SpdBtn_ConfigureUnit =
        flatButton(Pnl_Top, "SpdBtn_ConfigureUnit", QStringLiteral("Configure/Scan devices"),
                   QStringLiteral("btn_configure.png"));

    row->addWidget(SpeedButton2);
    row->addWidget(SpdBtn_Settings);
    row->addWidget(SpeedButton3);
    row->addSpacing(16);
    row->addWidget(Label3);
    row->addWidget(Cbx_Serverlist);
    row->addWidget(Btn_connectVPN_V2);
    row->addWidget(Btn_logout);
    row->addWidget(SpeedButton1);
    row->addWidget(BtnReload);
    row->addSpacing(16);
    row->addWidget(SpdBtn_VCOMLan);
    row->addWidget(SpdBtn_ConfigureUnit);
    row->addStretch(1);

    PopupInfo = new QMenu(this);
    PopupInfo->setObjectName(QStringLiteral("PopupInfo"));
    QAction *info1 = PopupInfo->addAction(QStringLiteral("Info"));
    QAction *netinfo2 = PopupInfo->addAction(QStringLiteral("Networkinformation"));

    connect(SpeedButton2, &QToolButton::clicked, &m_controller, &TMainController::Beende1Click);
    connect(SpdBtn_Settings, &QToolButton::clicked, &m_controller, &TMainController::Quarvo1Click);
    connect(SpeedButton3, &QToolButton::clicked, this, &TForm_Main::SpeedButton3Click);
    connect(Cbx_Serverlist, &QComboBox::activated, &m_controller, &TMainController::Cbx_ServerlistChange);
    connect(SpeedButton1, &QToolButton::clicked, this, [this] { m_parts.Portal.LoadPortalDummy(); });
    connect(BtnReload, &QToolButton::clicked, this, [this] { m_parts.Portal.LoadAutoLoginPage(); });
    connect(Btn_connectVPN_V2, &QToolButton::clicked, &m_parts.Connection,
            &TConnectionSequence::Btn_connectVPN_V2Click);
    connect(Btn_logout, &QToolButton::clicked, &m_parts.Connection, &TConnectionSequence::Btn_logoutClick);
    connect(SpdBtn_VCOMLan, &QToolButton::clicked, &m_controller, &TMainController::SpdBtn_VCOMLanClick);
    connect(SpdBtn_ConfigureUnit, &QToolButton::clicked, &m_controller,
            &TMainController::SpdBtn_ConfigureUnitClick);
    connect(info1, &QAction::triggered, &m_controller, &TMainController::Info1Click);
    connect(netinfo2, &QAction::triggered, &m_controller, &TMainController::Networkinformation1Click);
}

void TForm_Main::buildPages(bool createWebView)
{
    // A stacked widget: the page control without tab headers.
    PGC = new QStackedWidget(this);
    PGC->setObjectName(QStringLiteral("PGC"));

    TBSIntro = new QWidget(PGC);
    TBSIntro->setObjectName(QStringLiteral("TBSIntro"));
    auto *intro = new QVBoxLayout(TBSIntro);
    ImgLogo = new QLabel(TBSIntro);
    ImgLogo->setObjectName(QStringLiteral("ImgLogo"));
    ImgLogo->setAlignment(Qt::AlignCenter);
    PnlInformation = new QLabel(TBSIntro);
    PnlInformation->setObjectName(QStringLiteral("PnlInformation"));
    PnlInformation->setAlignment(Qt::AlignCenter);
    PnlInformation->setWordWrap(true);
    QFont big = PnlInformation->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.6);
    PnlInformation->setFont(big);
    intro->addStretch(1);
    intro->addWidget(ImgLogo);
    intro->addWidget(PnlInformation);
    intro->addStretch(1);

    TBS_Browser = new QWidget(PGC);
    TBS_Browser->setObjectName(QStringLiteral("TBS_Browser"));
    auto *browser = new QVBoxLayout(TBS_Browser);
    browser->setContentsMargins(0, 0, 0, 0);
    if (createWebView) {
        chrBrowser = new QWebEngineView(TBS_Browser);
        chrBrowser->setObjectName(QStringLiteral("chrBrowser"));
        chrBrowserPage = new TPortalWebPage(QWebEngineProfile::defaultProfile(), chrBrowser);
        chrBrowserPage->setPageEvents(&m_parts.Portal);
        chrBrowserPage->setCallbacks(&m_parts.Browser);
        m_parts.Portal.setProxyChangedHook([page = chrBrowserPage] { page->RefreshProxy(); });
        chrBrowser->setPage(chrBrowserPage);
        QWebEngineSettings *settings = chrBrowser->settings();
        settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
        connect(chrBrowser, &QWebEngineView::loadStarted, this, [this] { m_loading = true; });
        connect(chrBrowser, &QWebEngineView::loadFinished, this, [this] { m_loading = false; });
        browser->addWidget(chrBrowser);
        chrBrowser->setUrl(QUrl(QStringLiteral("about:blank")));
    } else {
        auto *placeholder = new QWidget(TBS_Browser);
        placeholder->setObjectName(QStringLiteral("chrBrowserPlaceholder"));
        placeholder->setAutoFillBackground(true);
        QPalette pal = placeholder->palette();
        pal.setColor(QPalette::Window, Qt::white);
        placeholder->setPalette(pal);
        browser->addWidget(placeholder);
    }
    PGC->addWidget(TBSIntro);
    PGC->addWidget(TBS_Browser);
    PGC->setCurrentWidget(TBS_Browser);
}

void TForm_Main::buildBottom()
{
    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(24);
    auto *row = new QHBoxLayout(Panel1);
    row->setContentsMargins(6, 2, 6, 2);
    Lbl_Connectstatus = new QLabel(Panel1);
    Lbl_Connectstatus->setObjectName(QStringLiteral("Lbl_Connectstatus"));
    PBarBrowser = new QProgressBar(Panel1);
    PBarBrowser->setObjectName(QStringLiteral("PBarBrowser"));
    PBarBrowser->setRange(0, 10);
    PBarBrowser->setValue(0);
    PBarBrowser->setTextVisible(false);
    PBarBrowser->setFixedSize(150, 14);
    PBarBrowser->setStyleSheet(QStringLiteral("QProgressBar { border: 1px solid #8a8f96; background: white; }"
                                              "QProgressBar::chunk { background: #2ea043; }"));
    row->addWidget(Lbl_Connectstatus, 1);
    row->addWidget(PBarBrowser);

    StatusBar = new TStatusBar(this);
    StatusBar->setPanels({{300, {}, true, Qt::AlignLeft},
                          {200, {}, false, Qt::AlignLeft},
                          {30, {}, false, Qt::AlignLeft},
                          {200, {}, false, Qt::AlignLeft},
                          {10, {}, false, Qt::AlignLeft},
                          {120, QStringLiteral("COM1"), true, Qt::AlignHCenter},
                          {120, QStringLiteral("COM2"), true, Qt::AlignHCenter}});
    StatusBar->drawPanel = [this](QPainter &painter, int panel, const QRect &rect) {
        StatusBarDrawPanel(painter, panel, rect);
    };
    connect(StatusBar, &TStatusBar::clicked, &m_controller, &TMainController::SpdBtn_VCOMLanClick);
}

void TForm_Main::buildTray()
{
    for (int i = 0; i < traypicture::Count; ++i)
        m_trayPictures << QIcon(LoadPicture(QStringLiteral("tray%1.png").arg(i)));

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    QAction *netinfo1 = PopupMenu1->addAction(QStringLiteral("Networkinformation"));
    PopupMenu1->addSeparator();
    QAction *exit1 = PopupMenu1->addAction(QStringLiteral("Exit"));
    connect(netinfo1, &QAction::triggered, &m_controller, &TMainController::Networkinformation1Click);
    connect(exit1, &QAction::triggered, &m_controller, &TMainController::Exit1Click);

    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Logged once the log is open (FormCreate).
        m_controller.AddStartupNote(
            QStringLiteral("START: [TrayIcon], the desktop has no system tray: no tray icon"));
        qInfo("Vanterm: the desktop has no system tray; going on without a tray icon");
        return;
    }
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setIcon(m_trayPictures.value(0));
    m_trayIcon->setContextMenu(PopupMenu1);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            m_controller.TrayIcon1Click();
            PopupMenu1->popup(QCursor::pos());
        }
    });
}

void TForm_Main::FormCreate(const QStringList &parameters)
{
    m_controller.FormCreate(parameters);
    setWindowTitle(ProgramName() + QLatin1Char(' ') + VersionCaption);
    PGC->setCurrentWidget(TBS_Browser);

    const QString logoPath = QDir(ImagesFolder()).filePath(QStringLiteral("logo.png"));
    const QString iconPath = QDir(ImagesFolder()).filePath(QStringLiteral("appl.ico"));
    const QPixmap logo(logoPath);
    const QIcon icon(iconPath);
    if (logo.isNull() || icon.isNull()) {
        ShowError(QStringLiteral("Cannot load the picture ") + (logo.isNull() ? logoPath : iconPath) +
                  QStringLiteral(". Please reinstall this software!"));
    }
    ImgLogo->setPixmap(logo);
    qApp->setWindowIcon(icon);
    setWindowIcon(icon);

    if (m_trayIcon) {
        m_trayIcon->setToolTip(Global().ApplicationName);
        m_trayIcon->show();
    }
}

void TForm_Main::AttachWindows(TForm_Message *message, TForm_Tray *tray, TForm_Info *info,
                               TFormProgress *progress, TForm_Splashscreen *splash)
{
    m_message = message;
    m_tray = tray;
    m_info = info;
    m_progress = progress;
    m_splash = splash;
}

netinfo::TNetInfoWindowOptions TForm_Main::NetworkInfoWindowOptions()
{
    netinfo::TNetInfoWindowOptions options;
    options.environment.showError = [this](const QString &text) { ShowError(text); };
    options.applicationColor = Global().ApplicationColor;
    options.applicationTitle = ProgramName();
    options.terminateApplication = [this] { CloseMainWindow(); };
    return options;
}

void TForm_Main::AttachNetworkInfoWindow(netinfo::TForm_networkinfo *window)
{
    m_networkInfo = window;
}

void TForm_Main::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // The form's show handler runs when the window becomes visible, not when the window system restores it.
    if (!event->spontaneous())
        m_controller.FormShow();
    if (!m_firstShowSignalled) {
        m_firstShowSignalled = true;
        emit firstShown();
    }
}

void TForm_Main::closeEvent(QCloseEvent *event)
{
    if (!m_controller.FormCloseQuery()) {
        event->ignore();
        return;
    }
    m_timers.StopAll();
    if (m_trayIcon)
        m_trayIcon->hide();
    for (QWidget *window :
         {static_cast<QWidget *>(m_tray.data()), static_cast<QWidget *>(m_progress.data()),
          static_cast<QWidget *>(m_splash.data()), static_cast<QWidget *>(m_networkInfo.data()),
          static_cast<QWidget *>(m_configUnitWindow.get()),
          static_cast<QWidget *>(m_communicationWindow.get())}) {
        if (window)
            window->hide();
    }
    event->accept();
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

bool TForm_Main::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget && widget->window() == this) {
            auto *key = static_cast<QKeyEvent *>(event);
            if (m_controller.KeyPressed(key->key(), key->modifiers(), key->isAutoRepeat()))
                return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm_Main::SpeedButton3Click()
{
    PopupInfo->popup(SpeedButton3->mapToGlobal(QPoint(0, 0)));
}

void TForm_Main::StatusBarDrawPanel(QPainter &painter, int panel, const QRect &rect)
{
    if (m_state.Startup.Closing)
        return;
    const QColor face = palette().color(QPalette::Button);
    if (panel == 0) {
        if (m_trayPicture >= 0 && m_trayPicture <= 4)
            painter.fillRect(rect, face);
        painter.setPen(palette().color(QPalette::ButtonText));
        painter.drawText(rect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         StatusBar->panel(0).text);
        return;
    }
    painter.fillRect(rect, portPanelColour(panel));
    painter.setPen(Qt::black);
    painter.drawText(rect, Qt::AlignCenter, StatusBar->panel(panel).text);
}

QColor TForm_Main::portPanelColour(int panel) const
{
    const int channel = panel == 5 ? 1 : 2;
    if (m_parts.Vcom.VcomLinkConnected(channel))
        return Qt::yellow;
    if (const int rgb = m_parts.Vcom.VcomPortColour(channel); rgb >= 0)
        return QColor::fromRgb(QRgb(rgb));
    return palette().color(QPalette::Button);
}

// ---- The window roles ----

WindowRoles TForm_Main::roles()
{
    return {*this, *this, *this, *this, *this, *this, *this, *this};
}

bool TForm_Main::ShowError(const QString &text)
{
    if (m_message)
        m_message->ShowText(text, 0);
    else
        PlainMessageBox(QMessageBox::Critical, ProgramName(), text);
    return true;
}

bool TForm_Main::ShowInfo(const QString &text)
{
    if (m_message)
        m_message->ShowText(text, 1);
    else
        PlainMessageBox(QMessageBox::Information, ProgramName(), text);
    return true;
}

void TForm_Main::SetInformationText(const QString &text)
{
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    PnlInformation->setText(lines);
    PnlInformation->repaint();
}

QString TForm_Main::InformationText() const
{
    return PnlInformation->text();
}

void TForm_Main::ShowProgress()
{
    if (m_progress) {
        m_progress->show();
        m_progress->raise();
    }
}

void TForm_Main::HideProgress()
{
    if (m_progress)
        m_progress->hide();
}

bool TForm_Main::ProgressShowing() const
{
    return m_progress && m_progress->isVisible();
}

void TForm_Main::SetProgressText(const QString &text)
{
    if (m_progress) {
        m_progress->SetText(text);
        m_progress->repaint();
    }
}

void TForm_Main::ShowTrayWindow()
{
    if (m_tray)
        m_tray->show();
}

void TForm_Main::HideTrayWindow()
{
    if (m_tray)
        m_tray->hide();
}

bool TForm_Main::TrayWindowShowing() const
{
    return m_tray && m_tray->isVisible();
}

void TForm_Main::SetTrayTexts(const QString &line1, const QString &line2, const QString &line3)
{
    if (m_tray)
        m_tray->SetTexts(line1, line2, line3);
}

void TForm_Main::SetTrayPicture(int picture)
{
    if (picture < 0 || picture >= m_trayPictures.size())
        return;
    m_trayPicture = picture;
    if (m_trayIcon)
        m_trayIcon->setIcon(m_trayPictures.at(picture));
    StatusBar->update(StatusBar->panelRect(0));
}

void TForm_Main::SetStatusPanelText(int panel, const QString &text)
{
    StatusBar->setPanelText(panel, text);
}

QString TForm_Main::StatusPanelText(int panel) const
{
    return panel >= 0 && panel < PanelCount ? StatusBar->panel(panel).text : QString();
}

void TForm_Main::SetStatusPanelOwnerDrawn(int panel, bool ownerDrawn)
{
    StatusBar->setPanelOwnerDrawn(panel, ownerDrawn);
}
void TForm_Main::RepaintStatusBar()
{
    // The port panels' colours follow the ports, which change without a text change; a panel whose
    // colour is as drawn is not drawn again (texts and the tray picture repaint their panels themselves).
    for (int panel : {5, 6}) {
        const QColor colour = portPanelColour(panel);
        if (colour != m_portPanelColours[panel - 5]) {
            m_portPanelColours[panel - 5] = colour;
            StatusBar->update(StatusBar->panelRect(panel));
        }
    }
}
void TForm_Main::SetStatusLine(const QString &text)
{
    Lbl_Connectstatus->setText(text);
}
void TForm_Main::SetLoadIndicator(int position)
{
    PBarBrowser->setValue(position);
}
int TForm_Main::LoadIndicator() const
{
    return PBarBrowser->value();
}
void TForm_Main::SetMainWindowEnabled(bool enabled)
{
    setEnabled(enabled);
}

void TForm_Main::SetServerControlsEnabled(bool enabled)
{
    Cbx_Serverlist->setEnabled(enabled);
    SpdBtn_Settings->setEnabled(enabled);
}

void TForm_Main::SetBusyCursor(bool busy)
{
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
    setWindowState(windowState() | Qt::WindowMinimized);
}
void TForm_Main::CloseMainWindow()
{
    close();
}

void TForm_Main::CloseSplash()
{
    if (m_splash && m_splash->isVisible())
        m_splash->close();
}

void TForm_Main::FillServerBox(const QStringList &names)
{
    Cbx_Serverlist->clear();
    Cbx_Serverlist->addItems(names);
}

bool TForm_Main::SelectServerBoxItem(const QString &name)
{
    const int index = Cbx_Serverlist->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0)
        return false;
    Cbx_Serverlist->setCurrentIndex(index);
    return true;
}

QString TForm_Main::ServerBoxText() const
{
    return Cbx_Serverlist->currentText();
}

void TForm_Main::SetV2ButtonsVisible(bool visible)
{
    Btn_connectVPN_V2->setVisible(visible);
    Btn_logout->setVisible(visible);
}

void TForm_Main::LoadUrl(const QUrl &url)
{
    if (chrBrowserPage)
        chrBrowserPage->LoadUrl(url);
}

void TForm_Main::ReloadPage()
{
    if (chrBrowser)
        chrBrowser->reload();
}

void TForm_Main::StopLoading()
{
    if (chrBrowser)
        chrBrowser->stop();
}

bool TForm_Main::IsLoading() const
{
    return m_loading;
}
QUrl TForm_Main::MainFrameUrl() const
{
    return chrBrowser ? chrBrowser->url() : QUrl();
}

void TForm_Main::RunJavaScript(const QString &script)
{
    if (chrBrowser)
        chrBrowser->page()->runJavaScript(script);
}

void TForm_Main::SetBrowserEnabled(bool enabled)
{
    if (chrBrowser)
        chrBrowser->setEnabled(enabled);
}

void TForm_Main::SetBrowserSheetEnabled(bool enabled)
{
    TBS_Browser->setEnabled(enabled);
}
void TForm_Main::ActivateBrowserSheet()
{
    PGC->setCurrentWidget(TBS_Browser);
}

// The settings dialog, made on first use and kept: each showing takes the active settings again.
bool TForm_Main::ShowSettingsDialog()
{
    if (!m_settingsDialog)
        m_settingsDialog = std::make_unique<TForm_settings>(Global(), ServerList(), *this, this);
    m_settingsDialog->CentreOver(this);
    return RunModal(*m_settingsDialog) == QDialog::Accepted;
}

void TForm_Main::ShowInfoWindow()
{
    if (m_info)
        RunModal(*m_info);
}

void TForm_Main::ShowNetworkInfoWindow()
{
    if (!m_networkInfo)
        return;
    m_networkInfo->setWindowState(m_networkInfo->windowState() & ~Qt::WindowMinimized);
    m_networkInfo->show();
    m_networkInfo->raise();
    m_networkInfo->activateWindow();
}

void TForm_Main::ShowVcomWindow()
{
    m_vcomWindow->ShowCentred(this);
}

TConfigUnitWindow &TForm_Main::deviceConfigWindows()
{
    if (!m_configUnitWindow) {
        m_communicationWindow = std::make_unique<TCommunicationWindow>(m_parts.Communication, this);
        m_configUnitWindow =
            std::make_unique<TConfigUnitWindow>(m_parts.ConfigUnit, *m_communicationWindow, this);
    }
    return *m_configUnitWindow;
}

void TForm_Main::ShowDeviceConfigWindow()
{
    deviceConfigWindows().ShowConfigUnit();
}

void TForm_Main::ShowConfigUnitFor(const QString &unitName, const QString &serialNumber,
                                   const QString &deviceType)
{
    deviceConfigWindows().ShowConfigUnitFor(unitName, serialNumber, deviceType);
}

void TForm_Main::ShowServiceLinkDebugWindow()
{
    if (!m_serviceLinkWindow)
        m_serviceLinkWindow = new TServiceLinkWindow(m_parts.ServiceLink, m_parts.PortalInfo, this);
    m_serviceLinkWindow->show();
    m_serviceLinkWindow->raise();
}

bool TForm_Main::AskCredentials(const QString &description, QString &user, QString &password)
{
    TForm_PWDDlg dialog(this);
    dialog.LblDescription->setText(description);
    if (RunModal(dialog) != QDialog::Accepted)
        return false;
    user = dialog.EdtUsername->text();
    password = dialog.EdtPassword->text();
    return true;
}

bool TForm_Main::AskYesNo(const QString &text)
{
    return YesNoMessageBox(this, ProgramName(), text);
}

QString TForm_Main::AskSaveFileName(const QString &suggestedName)
{
    return QFileDialog::getSaveFileName(this, QStringLiteral("Save download"), suggestedName);
}

} // namespace quarvo::client
