/*
 * Builds the main window's widget-backed views: the top toolbar, the intro sheet with its progress
 * window, the stacked pane holding the web view, the status line with its owner-drawn bar, the
 * tray icon and the message dialogs. Each view hides its widgets behind small methods that the
 * controller and the logic parts call, and turns widget signals into its own signals. Secondary
 * windows are kept in holders where get() may make the window, while made() returns only a window
 * already made, so hide and query calls never create one. The status bar paints its panels through
 * a callback into TStatusView.
 */
#include "client/app/mainviews.h"

#include "client/app/auxwindows.h"
#include "client/app/modalhook.h"
#include "client/app/statusbar.h"
#include "client/browser/browsercallbacks.h"
#include "client/browser/portalpages.h"
#include "client/browser/portalwebpage.h"
#include "client/core/settings.h"

#include <QComboBox>
#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <utility>

namespace quarvo::client {

namespace {
// Matches the seven panels given to setPanels; StatusPanelText uses it as the bound.
constexpr int PanelCount = 7;

// Makes a 42×42 auto-raise button; a non-empty picture gives a 32×32 icon and the text is ignored,
// otherwise the text is shown.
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

// ---- The top bar ----

TToolbarView::TToolbarView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Pnl_Top"));
    setFixedHeight(55);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(4);

    SpeedButton2 =
        flatButton(this, "SpeedButton2", QStringLiteral("Exit program"), QStringLiteral("btn_exit.png"));
    SpdBtn_Settings =
        flatButton(this, "SpdBtn_Settings", QStringLiteral("Settings"), QStringLiteral("btn_settings.png"));
    SpeedButton3 = flatButton(this, "SpeedButton3", QStringLiteral("Networkinformation"),
                              QStringLiteral("btn_netinfo.png"));
    Label3 = new QLabel(QStringLiteral("Server"), this);
    Label3->setObjectName(QStringLiteral("Label3"));
    QFont bold = Label3->font();
    bold.setBold(true);
    Label3->setFont(bold);
    Cbx_Serverlist = new QComboBox(this);
    Cbx_Serverlist->setObjectName(QStringLiteral("Cbx_Serverlist"));
    Cbx_Serverlist->setToolTip(QStringLiteral("Select server"));
    Cbx_Serverlist->setMinimumWidth(240);
    // These four show only short texts and start hidden; their clicks are still connected below,
    // and SetV2ButtonsVisible shows the first two.
    Btn_connectVPN_V2 = flatButton(this, "Btn_connectVPN_V2", {}, {}, QStringLiteral("1"));
    Btn_logout = flatButton(this, "Btn_logout", {}, {}, QStringLiteral("0"));
    SpeedButton1 = flatButton(this, "SpeedButton1", {}, {}, QStringLiteral("-1"));
    BtnReload = flatButton(this, "BtnReload", {}, {}, QStringLiteral("R"));
    for (QToolButton *hidden : {Btn_connectVPN_V2, Btn_logout, SpeedButton1, BtnReload})
        hidden->hide();
    SpdBtn_VCOMLan = flatButton(this, "SpdBtn_VCOMLan", QStringLiteral("Show VCOM-LAN status"),
                                QStringLiteral("btn_vcom.png"));
    SpdBtn_ConfigureUnit = flatButton(this, "SpdBtn_ConfigureUnit", QStringLiteral("Configure/Scan devices"),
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

    // The info menu opens from SpeedButton3 rather than from a fixed menu bar.
    PopupInfo = new QMenu(this);
    PopupInfo->setObjectName(QStringLiteral("PopupInfo"));
    QAction *info1 = PopupInfo->addAction(QStringLiteral("Info"));
    QAction *netinfo2 = PopupInfo->addAction(QStringLiteral("Networkinformation"));
    m_checkMachine = PopupInfo->addAction(QStringLiteral("Check machine address..."));
    m_checkMachine->setObjectName(QStringLiteral("mnuCheckMachineAddress"));
    // Hidden until setCheckMachineOffered(true) is called.
    m_checkMachine->setVisible(false);
    QAction *supportReport = PopupInfo->addAction(QStringLiteral("Save support report..."));
    supportReport->setObjectName(QStringLiteral("mnuSupportReport"));

    connect(SpeedButton2, &QToolButton::clicked, this, &TToolbarView::exitClicked);
    connect(SpdBtn_Settings, &QToolButton::clicked, this, &TToolbarView::settingsClicked);
    // The menu opens at the button's top-left corner, mapped to screen coordinates.
    connect(SpeedButton3, &QToolButton::clicked, this,
            [this] { PopupInfo->popup(SpeedButton3->mapToGlobal(QPoint(0, 0))); });
    // activated is emitted only on a choice by the user, so SelectServerBoxItem selects without
    // emitting serverChosen.
    connect(Cbx_Serverlist, &QComboBox::activated, this, &TToolbarView::serverChosen);
    connect(SpeedButton1, &QToolButton::clicked, this, &TToolbarView::portalDummyClicked);
    connect(BtnReload, &QToolButton::clicked, this, &TToolbarView::reloadClicked);
    connect(Btn_connectVPN_V2, &QToolButton::clicked, this, &TToolbarView::connectV2Clicked);
    connect(Btn_logout, &QToolButton::clicked, this, &TToolbarView::logoutClicked);
    connect(SpdBtn_VCOMLan, &QToolButton::clicked, this, &TToolbarView::vcomClicked);
    connect(SpdBtn_ConfigureUnit, &QToolButton::clicked, this, &TToolbarView::configureClicked);
    connect(info1, &QAction::triggered, this, &TToolbarView::infoChosen);
    connect(netinfo2, &QAction::triggered, this, &TToolbarView::networkInfoChosen);
    connect(PopupInfo, &QMenu::aboutToShow, this, &TToolbarView::infoMenuOpening);
    connect(m_checkMachine, &QAction::triggered, this, &TToolbarView::checkMachineChosen);
    connect(supportReport, &QAction::triggered, this, &TToolbarView::supportReportChosen);
}

void TToolbarView::setCheckMachineOffered(bool offered)
{
    m_checkMachine->setVisible(offered);
}

void TToolbarView::FillServerBox(const QStringList &names)
{
    // After the new names are added, the box shows the first name, or nothing when the list is
    // empty.
    Cbx_Serverlist->clear();
    Cbx_Serverlist->addItems(names);
}

bool TToolbarView::SelectServerBoxItem(const QString &name)
{
    // The match is exact and case-sensitive, so "Server A" does not match "server a".
    const int index = Cbx_Serverlist->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0)
        return false;
    Cbx_Serverlist->setCurrentIndex(index);
    return true;
}

QString TToolbarView::ServerBoxText() const
{
    return Cbx_Serverlist->currentText();
}

void TToolbarView::SetServerControlsEnabled(bool enabled)
{
    // The settings button is disabled together with the server box.
    Cbx_Serverlist->setEnabled(enabled);
    SpdBtn_Settings->setEnabled(enabled);
}

void TToolbarView::SetV2ButtonsVisible(bool visible)
{
    Btn_connectVPN_V2->setVisible(visible);
    Btn_logout->setVisible(visible);
}

// ---- The start sheet and the progress window ----

TIntroSheet::TIntroSheet(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TBSIntro"));
    auto *intro = new QVBoxLayout(this);
    ImgLogo = new QLabel(this);
    ImgLogo->setObjectName(QStringLiteral("ImgLogo"));
    ImgLogo->setAlignment(Qt::AlignCenter);
    PnlInformation = new QLabel(this);
    PnlInformation->setObjectName(QStringLiteral("PnlInformation"));
    PnlInformation->setAlignment(Qt::AlignCenter);
    PnlInformation->setWordWrap(true);
    QFont big = PnlInformation->font();
    big.setBold(true);
    // The information text is drawn bold at 1.6 times the default size.
    big.setPointSizeF(big.pointSizeF() * 1.6);
    PnlInformation->setFont(big);
    intro->addStretch(1);
    intro->addWidget(ImgLogo);
    intro->addWidget(PnlInformation);
    intro->addStretch(1);
}

void TIntroSheet::setProgressWindow(TFormProgress *window)
{
    m_progress.attach(window);
}

void TIntroSheet::setProgressWindowMaker(std::function<TFormProgress *()> make)
{
    m_progress.setMaker(std::move(make));
}

void TIntroSheet::setLogo(const QPixmap &logo)
{
    ImgLogo->setPixmap(logo);
}

void TIntroSheet::SetInformationText(const QString &text)
{
    QString lines = text;
    // Windows line ends become plain newlines, so "a\r\nb" shows as two lines.
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    PnlInformation->setText(lines);
    // Painted at once, so the text shows even while the event loop is busy.
    PnlInformation->repaint();
}

QString TIntroSheet::InformationText() const
{
    return PnlInformation->text();
}

void TIntroSheet::ShowProgress()
{
    // Uses get(), so the progress window may be made here.
    if (TFormProgress *progress = m_progress.get()) {
        progress->show();
        progress->raise();
    }
}

void TIntroSheet::HideProgress()
{
    // Uses made(), so hiding never creates a window.
    if (TFormProgress *progress = m_progress.made())
        progress->hide();
}

bool TIntroSheet::ProgressShowing() const
{
    // False when the window was never made.
    return m_progress.made() && m_progress.made()->isVisible();
}

void TIntroSheet::SetProgressText(const QString &text)
{
    if (TFormProgress *progress = m_progress.get()) {
        progress->SetText(text);
        progress->repaint();
    }
}

// ---- The page control with the web view ----

TBrowserPane::TBrowserPane(TIntroSheet *intro, bool createWebView, QWidget *parent) : QStackedWidget(parent)
{
    // The page control without tab headers.
    setObjectName(QStringLiteral("PGC"));
    TBS_Browser = new QWidget(this);
    TBS_Browser->setObjectName(QStringLiteral("TBS_Browser"));
    auto *browser = new QVBoxLayout(TBS_Browser);
    browser->setContentsMargins(0, 0, 0, 0);
    // Without a web view a white widget takes its place, and every browser method below checks
    // chrBrowser or chrBrowserPage before use.
    if (createWebView) {
        chrBrowser = new QWebEngineView(TBS_Browser);
        chrBrowser->setObjectName(QStringLiteral("chrBrowser"));
        // The page is parented to the view and uses the default web profile.
        chrBrowserPage = new TPortalWebPage(QWebEngineProfile::defaultProfile(), chrBrowser);
        chrBrowserPage->setObjectName(QStringLiteral("chrBrowserPage"));
        chrBrowser->setPage(chrBrowserPage);
        QWebEngineSettings *settings = chrBrowser->settings();
        settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
        // m_loading follows the view's load signals and is what IsLoading reports; pageLoaded is
        // emitted after the flag is cleared.
        connect(chrBrowser, &QWebEngineView::loadStarted, this, [this] { m_loading = true; });
        connect(chrBrowser, &QWebEngineView::loadFinished, this, [this](bool ok) {
            m_loading = false;
            Q_EMIT pageLoaded(ok);
        });
        browser->addWidget(chrBrowser);
    } else {
        auto *placeholder = new QWidget(TBS_Browser);
        placeholder->setObjectName(QStringLiteral("chrBrowserPlaceholder"));
        placeholder->setAutoFillBackground(true);
        QPalette pal = placeholder->palette();
        pal.setColor(QPalette::Window, Qt::white);
        placeholder->setPalette(pal);
        browser->addWidget(placeholder);
    }
    // The intro sheet is index 0 and the browser sheet index 1; the browser sheet starts in front.
    addWidget(intro);
    addWidget(TBS_Browser);
    setCurrentWidget(TBS_Browser);
}

void TBrowserPane::attachPortal(TPortalPages &portal, TBrowserCallbacks &callbacks)
{
    // With no web view, the portal and the callbacks are never wired up.
    if (!chrBrowser)
        return;
    chrBrowserPage->setPageEvents(&portal);
    chrBrowserPage->setCallbacks(&callbacks);
    // A proxy change in the portal makes the page refresh its proxy.
    connect(&portal, &TPortalPages::proxyChanged, chrBrowserPage, &TPortalWebPage::RefreshProxy);
    // The view starts on its initial empty document, which is "about:blank": loading that address as well
    // would only leave the renderer holding a discarded document (with its script worlds) beside the
    // start page.
}

void TBrowserPane::ShowBrowserSheet()
{
    setCurrentWidget(TBS_Browser);
}

void TBrowserPane::LoadUrl(const QUrl &url)
{
    if (chrBrowserPage)
        chrBrowserPage->LoadUrl(url);
}

void TBrowserPane::ReloadPage()
{
    if (chrBrowser)
        chrBrowser->reload();
}

void TBrowserPane::StopLoading()
{
    if (chrBrowser)
        chrBrowser->stop();
}

bool TBrowserPane::IsLoading() const
{
    return m_loading;
}

QUrl TBrowserPane::MainFrameUrl() const
{
    if (!chrBrowser)
        return {};
    // Before its first load the view shows its initial empty document.
    const QUrl url = chrBrowser->url();
    // An empty URL is reported as "about:blank", the address of that initial document.
    return url.isEmpty() ? QUrl(QStringLiteral("about:blank")) : url;
}

void TBrowserPane::RunJavaScript(const QString &script)
{
    if (chrBrowser)
        chrBrowser->page()->runJavaScript(script);
}

void TBrowserPane::SetBrowserEnabled(bool enabled)
{
    if (chrBrowser)
        chrBrowser->setEnabled(enabled);
}

void TBrowserPane::SetBrowserSheetEnabled(bool enabled)
{
    // Unlike SetBrowserEnabled, this enables or disables the whole sheet, which also works without
    // a web view.
    TBS_Browser->setEnabled(enabled);
}

void TBrowserPane::ActivateBrowserSheet()
{
    setCurrentWidget(TBS_Browser);
}

// ---- The status line and the status bar ----

TStatusView::TStatusView(const StartupState &startup, QWidget *parent) : QWidget(parent), m_startup(startup)
{
    setObjectName(QStringLiteral("StatusView"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(24);
    auto *row = new QHBoxLayout(Panel1);
    row->setContentsMargins(6, 2, 6, 2);
    Lbl_Connectstatus = new QLabel(Panel1);
    Lbl_Connectstatus->setObjectName(QStringLiteral("Lbl_Connectstatus"));
    PBarBrowser = new QProgressBar(Panel1);
    PBarBrowser->setObjectName(QStringLiteral("PBarBrowser"));
    // The load indicator runs from 0 to 10.
    PBarBrowser->setRange(0, 10);
    PBarBrowser->setValue(0);
    PBarBrowser->setTextVisible(false);
    PBarBrowser->setFixedSize(150, 14);
    PBarBrowser->setStyleSheet(QStringLiteral("QProgressBar { border: 1px solid #8a8f96; background: white; }"
                                              "QProgressBar::chunk { background: #2ea043; }"));
    row->addWidget(Lbl_Connectstatus, 1);
    row->addWidget(PBarBrowser);

    StatusBar = new TStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    // Seven panels; the last two start with the texts COM1 and COM2 and are centred.
    StatusBar->setPanels({{300, {}, true, Qt::AlignLeft},
                          {200, {}, false, Qt::AlignLeft},
                          {30, {}, false, Qt::AlignLeft},
                          {200, {}, false, Qt::AlignLeft},
                          {10, {}, false, Qt::AlignLeft},
                          {120, QStringLiteral("COM1"), true, Qt::AlignHCenter},
                          {120, QStringLiteral("COM2"), true, Qt::AlignHCenter}});
    // The bar calls back into drawPanel for its owner-drawn panels.
    StatusBar->drawPanel = [this](QPainter &painter, int panel, const QRect &rect) {
        drawPanel(painter, panel, rect);
    };
    connect(StatusBar, &TStatusBar::clicked, this, &TStatusView::clicked);

    column->addWidget(Panel1);
    column->addWidget(StatusBar);
}

void TStatusView::setTrayPicture(int picture)
{
    m_trayPicture = picture;
    // Only panel 0 shows the tray state, so only its area is repainted.
    StatusBar->update(StatusBar->panelRect(0));
}

void TStatusView::portsChanged()
{
    repaintChangedPorts();
}

QColor TStatusView::portPanelColour(int panel) const
{
    // Panel 5 shows channel 1 and every other panel channel 2.
    const int channel = panel == 5 ? 1 : 2;
    // A connected link shows yellow ahead of any port colour; otherwise a non-negative colour is
    // used, for example 0xFF0000 gives red, and -1 or no ports falls back to the button face.
    if (m_ports && m_ports->VcomLinkConnected(channel))
        return Qt::yellow;
    if (const int rgb = m_ports ? m_ports->VcomPortColour(channel) : -1; rgb >= 0)
        return QColor::fromRgb(QRgb(rgb));
    return palette().color(QPalette::Button);
}

void TStatusView::repaintChangedPorts()
{
    // The port panels' colours follow the ports, which change without a text change; a panel whose colour
    // is as drawn is not drawn again (texts and the tray picture repaint their panels themselves).
    for (int panel : {5, 6}) {
        const QColor colour = portPanelColour(panel);
        // m_portPanelColours[0] holds panel 5 and [1] holds panel 6.
        if (colour != m_portPanelColours[panel - 5]) {
            m_portPanelColours[panel - 5] = colour;
            StatusBar->update(StatusBar->panelRect(panel));
        }
    }
}

void TStatusView::drawPanel(QPainter &painter, int panel, const QRect &rect)
{
    // Nothing is drawn once closing has begun.
    if (m_startup.Closing)
        return;
    const QColor face = palette().color(QPalette::Button);
    if (panel == 0) {
        // The face fill is drawn only for pictures 0 to 4; the text is drawn in every case.
        if (m_trayPicture >= 0 && m_trayPicture <= 4)
            painter.fillRect(rect, face);
        painter.setPen(palette().color(QPalette::ButtonText));
        // The text is inset 2 pixels from the left and centred vertically.
        painter.drawText(rect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         StatusBar->panel(0).text);
        return;
    }
    painter.fillRect(rect, portPanelColour(panel));
    painter.setPen(Qt::black);
    painter.drawText(rect, Qt::AlignCenter, StatusBar->panel(panel).text);
}

void TStatusView::SetStatusPanelText(int panel, const QString &text)
{
    StatusBar->setPanelText(panel, text);
}

QString TStatusView::StatusPanelText(int panel) const
{
    // An index outside 0 to 6, such as 7 or -1, gives an empty string.
    return panel >= 0 && panel < PanelCount ? StatusBar->panel(panel).text : QString();
}

void TStatusView::SetSecondPortShown(bool shown)
{
    StatusBar->setPanelOwnerDrawn(6, shown);
    // Each state given (every status tick) looks at the ports again, so a port's link state shows within a
    // second even when no change of the ports was signalled; only a changed colour is drawn.
    repaintChangedPorts();
}

void TStatusView::SetStatusLine(const QString &text)
{
    Lbl_Connectstatus->setText(text);
}

void TStatusView::SetLoadIndicator(int position)
{
    PBarBrowser->setValue(position);
}

int TStatusView::LoadIndicator() const
{
    return PBarBrowser->value();
}

// ---- The tray icon and the tray window ----

TTrayView::TTrayView(QWidget *menuParent) : QObject(menuParent)
{
    setObjectName(QStringLiteral("TrayView"));
    // Loads tray0.png to tray4.png, so a traypicture value is also the index into m_pictures.
    for (int i = 0; i < traypicture::Count; ++i)
        m_pictures << QIcon(LoadPicture(QStringLiteral("tray%1.png").arg(i)));

    PopupMenu1 = new QMenu(menuParent);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    QAction *netinfo1 = PopupMenu1->addAction(QStringLiteral("Networkinformation"));
    PopupMenu1->addSeparator();
    QAction *exit1 = PopupMenu1->addAction(QStringLiteral("Exit"));
    connect(netinfo1, &QAction::triggered, this, &TTrayView::networkInfoChosen);
    connect(exit1, &QAction::triggered, this, &TTrayView::exitChosen);

    // Without a tray the popup menu still exists, but m_icon stays null and ShowIcon and HideIcon
    // do nothing.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qInfo("Vanterm: the desktop has no system tray; going on without a tray icon");
        return;
    }
    m_icon = new QSystemTrayIcon(this);
    // value(0) returns an empty icon if no picture was loaded.
    m_icon->setIcon(m_pictures.value(0));
    m_icon->setContextMenu(PopupMenu1);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only the Trigger activation emits iconClicked and then opens the menu at the cursor;
        // other activations do nothing.
        if (reason == QSystemTrayIcon::Trigger) {
            Q_EMIT iconClicked();
            PopupMenu1->popup(QCursor::pos());
        }
    });
}

void TTrayView::setTrayWindow(TForm_Tray *window)
{
    m_window.attach(window);
}

void TTrayView::setTrayWindowMaker(std::function<TForm_Tray *()> make)
{
    m_window.setMaker(std::move(make));
}

void TTrayView::ShowIcon(const QString &toolTip)
{
    if (m_icon) {
        m_icon->setToolTip(toolTip);
        m_icon->show();
    }
}

void TTrayView::HideIcon()
{
    if (m_icon)
        m_icon->hide();
}

void TTrayView::ShowTrayWindow()
{
    // A window made now gets the lines given so far.
    const bool madeBefore = m_window.made();
    // get() may make the window here, which is why madeBefore is read first.
    if (TForm_Tray *window = m_window.get()) {
        if (!madeBefore)
            window->SetTexts(m_texts[0], m_texts[1], m_texts[2]);
        window->show();
    }
}

void TTrayView::HideTrayWindow()
{
    if (TForm_Tray *window = m_window.made())
        window->hide();
}

bool TTrayView::TrayWindowShowing() const
{
    return m_window.made() && m_window.made()->isVisible();
}

void TTrayView::SetTrayTexts(const QString &line1, const QString &line2, const QString &line3)
{
    // The lines are stored even when no window exists yet, so ShowTrayWindow can hand them to a
    // window it makes later.
    m_texts[0] = line1;
    m_texts[1] = line2;
    m_texts[2] = line3;
    if (TForm_Tray *window = m_window.made())
        window->SetTexts(line1, line2, line3);
}

void TTrayView::SetTrayPicture(int picture)
{
    // A value out of range, such as 5 with five pictures, is ignored and no signal is emitted.
    if (picture < 0 || picture >= m_pictures.size())
        return;
    m_picture = picture;
    if (m_icon)
        m_icon->setIcon(m_pictures.at(picture));
    // The signal is emitted even when the desktop has no tray icon.
    Q_EMIT pictureChanged(picture);
}

// ---- Messages ----

TMessagesView::TMessagesView(QWidget *window) : QObject(window), m_window(window)
{
    setObjectName(QStringLiteral("MessagesView"));
}

void TMessagesView::setMessageWindow(TForm_Message *window)
{
    m_message.attach(window);
}

void TMessagesView::setMessageWindowMaker(std::function<TForm_Message *()> make)
{
    m_message.setMaker(std::move(make));
}

bool TMessagesView::ShowError(const QString &text)
{
    // Code 0 marks an error, 1 an information text; with no message window a plain box is shown,
    // and either way the result is true.
    if (TForm_Message *message = m_message.get())
        message->ShowText(text, 0);
    else
        PlainMessageBox(QMessageBox::Critical, ProgramName(), text);
    return true;
}

bool TMessagesView::ShowInfo(const QString &text)
{
    if (TForm_Message *message = m_message.get())
        message->ShowText(text, 1);
    else
        PlainMessageBox(QMessageBox::Information, ProgramName(), text);
    return true;
}

bool TMessagesView::AskCredentials(const QString &description, QString &user, QString &password)
{
    // The dialog lives on the stack and runs modally over the main window.
    TForm_PWDDlg dialog(m_window);
    dialog.LblDescription->setText(description);
    // When the dialog is not accepted, user and password are left unchanged.
    if (RunModal(dialog) != QDialog::Accepted)
        return false;
    user = dialog.EdtUsername->text();
    password = dialog.EdtPassword->text();
    return true;
}

bool TMessagesView::AskYesNo(const QString &text)
{
    return YesNoMessageBox(m_window, ProgramName(), text);
}

} // namespace quarvo::client
