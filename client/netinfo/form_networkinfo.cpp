/*
 * Builds the network information main window around a TNetworkInfo object that does the actual
 * work. The constructor fills gaps in the given environment, creates the logic, then actions,
 * menus, tool bar, list and status bar, and connects the logic's signals to the methods that
 * refresh caption, status panels and check marks. Table actions, the Statistics button and the
 * list pop-up call into the logic, which reports back through TypeShown, StatusChanged,
 * LastFileChanged and OptionsChanged. The list shows the logic's model through a proxy that adds
 * row icons. View settings are read at construction and written at destruction, and closing the
 * window only hides it.
 */
#include "client/netinfo/form_networkinfo.h"

#include "client/netinfo/form_addresscheck.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace quarvo::client::netinfo {

namespace {

// The list's two images: 0 a table entry, 1 a network adapter.
QIcon listImage(int image)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Image 1 draws a green card with gold contacts; every other value draws the blue round table
    // icon.
    if (image == 1) {
        p.setPen(QColor(40, 70, 40));
        p.setBrush(QColor(60, 150, 70));
        p.drawRect(1, 4, 14, 8);
        p.setBrush(QColor(220, 190, 60));
        // Contacts at x = 3, 6, 9 and 12, just below the card.
        for (int x = 3; x < 14; x += 3)
            p.drawRect(x, 12, 1, 2);
        p.setBrush(Qt::white);
        p.drawRect(3, 6, 4, 4);
    } else {
        p.setPen(QColor(30, 60, 120));
        p.setBrush(QColor(70, 120, 200));
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.setPen(QPen(Qt::white, 1.2));
        p.drawLine(QPointF(3, 8), QPointF(13, 8));
        p.drawEllipse(QRectF(5.5, 2, 5, 12));
    }
    return QIcon(pixmap);
}

// Passes the list model through unchanged except for column 0's decoration, which it takes from
// the model's ImageRole: 1 gives the adapter icon, any other valid value the table icon, and no
// value no icon. Both icons are drawn once, in the constructor.
class ImageProxy : public QIdentityProxyModel
{
public:
    explicit ImageProxy(QObject *parent) : QIdentityProxyModel(parent)
    {
        m_images[0] = listImage(0);
        m_images[1] = listImage(1);
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role == Qt::DecorationRole && index.column() == 0) {
            const QVariant image = QIdentityProxyModel::data(index, TNetInfoList::ImageRole);
            return image.isValid() ? QVariant(m_images[image.toInt() == 1 ? 1 : 0]) : QVariant();
        }
        return QIdentityProxyModel::data(index, role);
    }

private:
    QIcon m_images[2];
};

// Option colours keep red in the low byte: 0x00336699 becomes red 0x99, green 0x66, blue 0x33.
QColor fromBgr(int color)
{
    return QColor(color & 0xff, (color >> 8) & 0xff, (color >> 16) & 0xff);
}

} // namespace

TForm_networkinfo::TForm_networkinfo(TNetInfoWindowOptions options, QWidget *parent)
    : QMainWindow(parent), m_options(std::move(options))
{
    setObjectName(QStringLiteral("Form_networkinfo"));
    if (m_options.applicationTitle.isEmpty())
        m_options.applicationTitle = QGuiApplication::applicationDisplayName();
    // Gaps are filled on a copy that is then handed to the logic; m_options keeps the caller's
    // environment except for showError.
    TNetInfoEnvironment env = m_options.environment;
    if (!env.tables) {
        // m_ownTables is declared before m_logic, so it is destroyed after it and the tables
        // outlive the logic that uses them.
        m_ownTables = std::make_unique<TKernelTables>();
        env.tables = m_ownTables.get();
    }
    if (!env.showError)
        env.showError = [this](const QString &text) {
            QMessageBox::critical(this, m_options.applicationTitle, text);
        };
    if (!env.askSaveFile)
        env.askSaveFile = [this](const QString &offered, const QString &filter) {
            // An offered name starting with '*' is treated as no name, so the dialog opens empty;
            // the filter keeps only the part before '|', so "Text (*.txt)|*.txt" becomes "Text
            // (*.txt)".
            const QString start = offered.startsWith(QLatin1Char('*')) ? QString() : offered;
            return QFileDialog::getSaveFileName(this, QStringLiteral("Save As"), start,
                                                filter.section(QLatin1Char('|'), 0, 0));
        };
    // Copied back so the destructor can report a failed settings write through the same error
    // path.
    m_options.environment.showError = env.showError;
    m_logic = std::make_unique<TNetworkInfo>(env);

    // Menus, tool bar and pop-up reuse the actions made first, and updateActions reads the list's
    // selection, so all of these must exist before the calls at the end of the constructor.
    resize(820, 480);
    createActions();
    createMenus();
    createToolBar();
    createList();
    createStatusBar();

    connect(m_logic.get(), &TNetworkInfo::StatusChanged, this, &TForm_networkinfo::updateStatus);
    connect(m_logic.get(), &TNetworkInfo::LastFileChanged, this, &TForm_networkinfo::updateCaption);
    connect(m_logic.get(), &TNetworkInfo::TypeShown, this, &TForm_networkinfo::typeShown);
    connect(m_logic.get(), &TNetworkInfo::OptionsChanged, this, &TForm_networkinfo::updateActions);

    // Default settings stay in place when reading is switched off or fails; the logic is given
    // them either way.
    TNetInfoViewSettings settings;
    if (m_options.readSettings) {
        if (!ReadViewSettings(settings))
            env.showError(RegistryErrorText);
        // Set even after a failed read, so the destructor still writes the settings back.
        m_settingsRead = true;
    }
    m_logic->ApplySettings(settings);
    if (settings.hasPosition)
        setGeometry(settings.Position);
    // 2 is the value SaveViewSettings writes for a maximized window; a stored 1 (minimized) is not
    // restored.
    if (settings.WindowState == 2)
        setWindowState(windowState() | Qt::WindowMaximized);
    ToolBar->setVisible(settings.ShowToolBar);
    statusBar()->setVisible(settings.ShowStatusBar);
    // With close-to-tray the exit action gets the close text and a tray icon appears, from which
    // the window is reopened or the program ended.
    if (m_logic->CloseToTray()) {
        actExit->setText(CloseText);
        createTray();
    }
    // Brings caption, check marks and status panels in line with the logic right away, without
    // waiting for its first signal.
    updateCaption(m_logic->LastFile());
    updateActions();
    updateStatus();
}

TForm_networkinfo::~TForm_networkinfo()
{
    // Written only when settings were read at start, so a window built with readSettings off
    // leaves the user store alone.
    if (m_settingsRead && !SaveViewSettings())
        m_options.environment.showError(RegistryErrorText);
    if (TrayIcon)
        TrayIcon->hide();
}

// The logic stores its part first; the window then adds bar visibility, state (2 maximized, 1
// minimized, 0 normal) and geometry. The second argument of WriteViewSettings is true only for a
// normal window.
bool TForm_networkinfo::SaveViewSettings()
{
    TNetInfoViewSettings s;
    m_logic->StoreSettings(s);
    s.ShowToolBar = actToolBar->isChecked();
    s.ShowStatusBar = actStatusBar->isChecked();
    s.WindowState = isMaximized() ? 2 : isMinimized() ? 1 : 0;
    s.Position = geometry();
    return WriteViewSettings(s, s.WindowState == 0);
}

void TForm_networkinfo::createActions()
{
    // Every action made here gets an object name, a shortcut only when one is given, and is added
    // to the window itself.
    auto make = [this](const QString &name, const QString &text, const QKeySequence &shortcut = {}) {
        auto *a = new QAction(text, this);
        a->setObjectName(name);
        if (!shortcut.isEmpty())
            a->setShortcut(shortcut);
        addAction(a); // shortcuts work wherever the action is shown, or not
        return a;
    };
    actSave = make(QStringLiteral("actSave"), QStringLiteral("&Save"), QKeySequence(Qt::CTRL | Qt::Key_S));
    actSaveAs = make(QStringLiteral("actSaveAs"), QStringLiteral("Save &As..."));
    actSaveAs->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    actExit = make(QStringLiteral("actExit"), ExitText);
    actToolBar = make(QStringLiteral("actToolBar"), QStringLiteral("&Toolbar"));
    actToolBar->setCheckable(true);
    actStatusBar = make(QStringLiteral("actStatusBar"), QStringLiteral("Status &Bar"));
    actStatusBar->setCheckable(true);
    actAutoRefresh = make(QStringLiteral("actAutoRefresh"), QStringLiteral("AutoRefre&sh"),
                          QKeySequence(Qt::CTRL | Qt::Key_R));
    actAutoRefresh->setCheckable(true);
    actRefresh = make(QStringLiteral("actRefresh"), QStringLiteral("&Refresh"), QKeySequence(Qt::Key_F5));
    actRefresh->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    actByName =
        make(QStringLiteral("actByName"), QStringLiteral("By Na&me"), QKeySequence(Qt::CTRL | Qt::Key_M));
    actByName->setCheckable(true);
    actAllEndpoints = make(QStringLiteral("actAllEndpoints"), QStringLiteral("A&ll Endpoints"),
                           QKeySequence(Qt::CTRL | Qt::Key_A));
    actAllEndpoints->setCheckable(true);
    actCloseConnection = make(QStringLiteral("actCloseConnection"), QStringLiteral("Clo&se Connection"),
                              QKeySequence(Qt::CTRL | Qt::Key_K));
    actCheckAddress = make(QStringLiteral("actCheckAddress"), QStringLiteral("Check &Address..."));
    actOpen = new QAction(QStringLiteral("&Open"), this);
    actOpen->setObjectName(QStringLiteral("actOpen"));
    // actOpen and actTerminate skip the helper, so they are not added to the window and are
    // reached only through the tray menu; actTerminate keeps the exit text that actExit may give
    // up for CloseText.
    actTerminate = new QAction(ExitText, this);
    actTerminate->setObjectName(QStringLiteral("actTerminate"));

    // Listed in table-type order: the index is the type handed to the logic.
    static const char *const Names[TableTypeCount] = {
        "actNIC",       "actARP", "actIPAddress", "actRoute", "actConnections",
        "actInterface", "actIP",  "actICMP",      "actTCP",   "actUDP"};
    // The exclusive group keeps at most one table action checked; typeShown checks the one the
    // logic reports.
    m_tableGroup = new QActionGroup(this);
    for (int type = 0; type < TableTypeCount; ++type) {
        QAction *a = make(QString::fromLatin1(Names[type]), TableCaption(type),
                          QKeySequence(Qt::ALT | static_cast<Qt::Key>(Qt::Key_0 + type)));
        a->setData(type); // the action's Tag
        a->setToolTip(TableHint(type));
        a->setStatusTip(TableHint(type));
        a->setCheckable(true);
        m_tableGroup->addAction(a);
        // The logic decides what is shown and reports it back through TypeShown.
        connect(a, &QAction::triggered, this, [this, type] { m_logic->ActionExecute(type); });
        actTable[type] = a;
    }

    connect(actSave, &QAction::triggered, this, [this] { m_logic->Save(); });
    connect(actSaveAs, &QAction::triggered, this, [this] { m_logic->SaveAs(); });
    // actExit only hides the window; the program goes on, and only actTerminate ends it.
    connect(actExit, &QAction::triggered, this, &QWidget::hide);
    // toggled, unlike triggered, also fires when updateActions sets the check, so the bar's
    // visibility follows the check mark either way.
    connect(actToolBar, &QAction::toggled, this, [this](bool on) { ToolBar->setVisible(on); });
    connect(actStatusBar, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
    // triggered fires only for the user, so updateActions setting these check marks does not call
    // back into the logic.
    connect(actAutoRefresh, &QAction::triggered, this, [this](bool on) { m_logic->SetAutoRefresh(on); });
    connect(actRefresh, &QAction::triggered, this, [this] { m_logic->Refresh(); });
    connect(actByName, &QAction::triggered, this, [this](bool on) { m_logic->SetByName(on); });
    connect(actAllEndpoints, &QAction::triggered, this, [this](bool on) { m_logic->SetAllEndpoints(on); });
    connect(actCloseConnection, &QAction::triggered, this,
            [this] { m_logic->CloseConnection(SelectedRow()); });
    // An empty address opens the check view with the cursor in the address field.
    connect(actCheckAddress, &QAction::triggered, this, [this] { CheckAddress(QString()); });
    connect(actOpen, &QAction::triggered, this, &TForm_networkinfo::openFromTray);
    // The tray icon is hidden first; ending is then left to the given callback, or to
    // QCoreApplication::quit without one.
    connect(actTerminate, &QAction::triggered, this, [this] {
        if (TrayIcon)
            TrayIcon->hide();
        if (m_options.terminateApplication)
            m_options.terminateApplication();
        else
            QCoreApplication::quit();
    });
}

void TForm_networkinfo::createMenus()
{
    QMenu *file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(actSave);
    file->addAction(actSaveAs);
    file->addSeparator();
    // The address check and support report items exist only when the options supply them; one
    // separator follows if either is present.
    if (m_options.addressCheck)
        file->addAction(actCheckAddress);
    if (m_options.saveSupportReport) {
        actSupportReport = file->addAction(QStringLiteral("Save support &report..."));
        actSupportReport->setObjectName(QStringLiteral("mnuSupportReport"));
        connect(actSupportReport, &QAction::triggered, this, [this] { m_options.saveSupportReport(this); });
    }
    if (m_options.addressCheck || m_options.saveSupportReport)
        file->addSeparator();
    // actExit's item reads "Close": it hides the window.
    QAction *close = file->addAction(QStringLiteral("&Close"));
    close->setObjectName(QStringLiteral("mnuClose"));
    // The menu item forwards to actExit, so menu and shortcut go through the same action whatever
    // its text.
    connect(close, &QAction::triggered, actExit, &QAction::trigger);

    QMenu *view = menuBar()->addMenu(QStringLiteral("&View"));
    view->addAction(actToolBar);
    view->addAction(actStatusBar);
    view->addSeparator();
    view->addAction(actAutoRefresh);
    view->addSeparator();
    // The same action objects sit in the Statistics button's menu, so both menus share one set of
    // check marks.
    for (QAction *a : actTable)
        view->addAction(a);
    view->addSeparator();
    view->addAction(actRefresh);
    view->addSeparator();
    actChanges = view->addAction(QStringLiteral("C&hanges since connect..."));
    actChanges->setObjectName(QStringLiteral("mnuChangesSinceConnect"));
    connect(actChanges, &QAction::triggered, this, &TForm_networkinfo::ShowTunnelChanges);
}

void TForm_networkinfo::ShowTunnelChanges()
{
    // Without a given source the program-wide TunnelChanges() snapshot is used.
    TTunnelChanges &changes = m_options.tunnelChanges ? *m_options.tunnelChanges : TunnelChanges();
    // Built once as a child window of this one; later calls only refill, show and raise it.
    if (!ChangesWindow) {
        ChangesWindow = new QWidget(this, Qt::Window);
        ChangesWindow->setObjectName(QStringLiteral("ChangesSinceConnect"));
        ChangesWindow->setWindowTitle(QStringLiteral("Changes since connect"));
        auto *layout = new QVBoxLayout(ChangesWindow);
        auto *text = new QPlainTextEdit(ChangesWindow);
        text->setObjectName(QStringLiteral("TextChanges"));
        text->setReadOnly(true);
        text->setLineWrapMode(QPlainTextEdit::NoWrap);
        layout->addWidget(text);
        auto *buttons = new QHBoxLayout;
        auto *refresh = new QPushButton(QStringLiteral("&Refresh"), ChangesWindow);
        auto *close = new QPushButton(QStringLiteral("&Close"), ChangesWindow);
        buttons->addStretch(1);
        buttons->addWidget(refresh);
        buttons->addWidget(close);
        layout->addLayout(buttons);
        // Refresh calls this method again, which skips the building branch and just reloads the
        // text.
        connect(refresh, &QPushButton::clicked, this, &TForm_networkinfo::ShowTunnelChanges);
        connect(close, &QPushButton::clicked, ChangesWindow, &QWidget::hide);
        ChangesWindow->resize(640, 360);
    }
    // Found by object name because the text box has no member of its own; each entry of ChangesNow
    // becomes one line.
    ChangesWindow->findChild<QPlainTextEdit *>(QStringLiteral("TextChanges"))
        ->setPlainText(changes.ChangesNow().join(QLatin1Char('\n')));
    ChangesWindow->show();
    ChangesWindow->raise();
}

void TForm_networkinfo::createToolBar()
{
    ToolBar = addToolBar(QStringLiteral("ToolBar"));
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    ToolBar->setMovable(false);
    ToolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    ToolBar->addAction(actSaveAs);
    ToolBar->addAction(actRefresh);
    btnStatistics = new QToolButton(ToolBar);
    btnStatistics->setObjectName(QStringLiteral("btnStatistics"));
    btnStatistics->setText(QStringLiteral("Statistics"));
    btnStatistics->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    btnStatistics->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // A click on the button steps the logic to the next table type; its arrow opens the list of
    // all table actions.
    btnStatistics->setPopupMode(QToolButton::MenuButtonPopup);
    auto *tables = new QMenu(btnStatistics);
    for (QAction *a : actTable)
        tables->addAction(a);
    btnStatistics->setMenu(tables);
    connect(btnStatistics, &QToolButton::clicked, this, [this] { m_logic->ShowNextType(); });
    ToolBar->addWidget(btnStatistics);
    // The tool bar's extension button lists what does not fit, as the cool bar's chevron did.
}

void TForm_networkinfo::createList()
{
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // A fixed 6-pixel strip above the list; it gets the application colour only when one is given,
    // that is, not -1.
    Pnl_Top = new QWidget(central);
    Pnl_Top->setObjectName(QStringLiteral("Pnl_Top"));
    Pnl_Top->setFixedHeight(6);
    Pnl_Top->setAutoFillBackground(true);
    if (m_options.applicationColor >= 0) {
        QPalette palette = Pnl_Top->palette();
        palette.setColor(QPalette::Window, fromBgr(m_options.applicationColor));
        Pnl_Top->setPalette(palette);
    }
    layout->addWidget(Pnl_Top);

    ListView = new QTreeView(central);
    ListView->setObjectName(QStringLiteral("ListView"));
    ListView->setRootIsDecorated(false);
    ListView->setItemsExpandable(false);
    ListView->setUniformRowHeights(true);
    ListView->setAllColumnsShowFocus(true);
    ListView->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView->setContextMenuPolicy(Qt::CustomContextMenu);
    ListView->header()->setSectionsClickable(true);
    ListView->header()->setStretchLastSection(false);
    ListView->header()->setSortIndicatorShown(false);
    // QIdentityProxyModel maps rows one to one, so view row numbers are the logic's row numbers,
    // which SelectedRow and SelectRow rely on.
    auto *proxy = new ImageProxy(this);
    proxy->setSourceModel(&m_logic->List());
    ListView->setModel(proxy);
    layout->addWidget(ListView, 1);
    setCentralWidget(central);

    // The logic decides the sorting; the header then shows an arrow only when the list reports a
    // sort column of 0 or more.
    connect(ListView->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        m_logic->ColumnClicked(column);
        const TNetInfoList &list = m_logic->List();
        ListView->header()->setSortIndicatorShown(list.SortColumn() >= 0);
        ListView->header()->setSortIndicator(list.SortColumn(),
                                             list.SortAscending() ? Qt::AscendingOrder : Qt::DescendingOrder);
    });
    connect(ListView, &QWidget::customContextMenuRequested, this, &TForm_networkinfo::showListPopup);
    // Moving the current row re-evaluates whether Close Connection is available.
    connect(ListView->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &TForm_networkinfo::updateActions);
    // New columns: their widths, and no sort arrow.
    connect(&m_logic->List(), &QAbstractItemModel::modelReset, this, [this] {
        // Widths come from the list's column specs, indexed like the header sections.
        const QList<ColumnSpec> &columns = m_logic->List().Columns();
        for (int i = 0; i < columns.size(); ++i)
            ListView->header()->resizeSection(i, columns[i].width);
        ListView->header()->setSortIndicatorShown(false);
    });
}

void TForm_networkinfo::createStatusBar()
{
    StatusPanel0 = new QLabel(this);
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusPanel0->setMinimumWidth(110);
    StatusPanel1 = new QLabel(this);
    StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
    // Panel 0 keeps at least 110 pixels; panel 1 takes the rest of the bar through stretch 1.
    statusBar()->addWidget(StatusPanel0);
    statusBar()->addWidget(StatusPanel1, 1);
}

void TForm_networkinfo::createTray()
{
    TrayMenu = new QMenu(this);
    TrayMenu->addAction(actOpen);
    TrayMenu->addAction(actTerminate);
    TrayIcon = new QSystemTrayIcon(this);
    // The application's window icon is used when one is set, otherwise the drawn adapter image.
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = listImage(1);
    TrayIcon->setIcon(icon);
    TrayIcon->setToolTip(m_options.applicationTitle);
    TrayIcon->setContextMenu(TrayMenu);
    // Only a double click opens the window; other activations are left to the context menu.
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            actOpen->trigger();
    });
    TrayIcon->show();
}

void TForm_networkinfo::openFromTray()
{
    // showNormal brings a minimized window back; show keeps the current window state.
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void TForm_networkinfo::updateCaption(const QString &lastFile)
{
    // Without a saved file the title is the fixed "Networkinformation"; with one it is the
    // application title and the file, such as "Title - net.txt".
    setWindowTitle(lastFile.isEmpty() ? QStringLiteral("Networkinformation")
                                      : m_options.applicationTitle + QStringLiteral(" - ") + lastFile);
}

void TForm_networkinfo::updateStatus()
{
    StatusPanel0->setText(m_logic->StatusText(0));
    StatusPanel1->setText(m_logic->StatusText(1));
    // Qt stacks override cursors, so m_busyCursor pairs each set with exactly one restore, however
    // often StatusChanged fires while busy.
    const bool busy = !m_logic->Idle();
    if (busy != m_busyCursor) {
        m_busyCursor = busy;
        if (busy) {
            QApplication::setOverrideCursor(Qt::BusyCursor);
            // "Updating..." is seen while the table is read.
            statusBar()->repaint();
        } else {
            QApplication::restoreOverrideCursor();
        }
    }
}

void TForm_networkinfo::updateActions()
{
    actByName->setChecked(m_logic->ShowByName());
    actAllEndpoints->setChecked(m_logic->ShowAllEndpoints());
    actAutoRefresh->setChecked(m_logic->AutoRefresh());
    // While the window itself is hidden every child reports not visible, so the bar's own hidden
    // flag decides; this keeps the check right before the window is first shown.
    actToolBar->setChecked(ToolBar->isVisible() || (!isVisible() && !ToolBar->isHidden()));
    actStatusBar->setChecked(statusBar()->isVisible() || (!isVisible() && !statusBar()->isHidden()));
    // SelectedRow gives -1 when no row is selected; the logic decides whether that row can be
    // closed.
    actCloseConnection->setEnabled(m_logic->CanCloseConnection(SelectedRow()));
}

void TForm_networkinfo::typeShown(int type)
{
    // The exclusive group unchecks the previous table's action.
    actTable[type]->setChecked(true);
    updateActions();
}

int TForm_networkinfo::SelectedRow() const
{
    const QModelIndex current = ListView->selectionModel()->currentIndex();
    // A current index alone is not enough; its row must also be selected, otherwise the result is
    // -1.
    return current.isValid() && ListView->selectionModel()->isRowSelected(current.row()) ? current.row() : -1;
}

void TForm_networkinfo::SelectRow(int row)
{
    const QModelIndex index = ListView->model()->index(row, 0);
    ListView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                           QItemSelectionModel::Rows);
}

QMenu *TForm_networkinfo::BuildListViewPopup()
{
    // Created once; cleared and rebuilt from the logic's items each time it opens.
    if (!ListViewPopup) {
        ListViewPopup = new QMenu(this);
        ListViewPopup->setObjectName(QStringLiteral("ListViewPopup"));
    }
    ListViewPopup->clear();
    // Interface entries join this group and so act as radio items; AllInterfaces stays outside it.
    auto *radios = new QActionGroup(ListViewPopup);
    for (const TPopupItem &item : m_logic->PopupItems(SelectedRow())) {
        switch (item.kind) {
        case TPopupItem::ByName:
            ListViewPopup->addAction(actByName);
            break;
        case TPopupItem::AllEndpoints:
            ListViewPopup->addAction(actAllEndpoints);
            break;
        case TPopupItem::CloseConnection:
            // The shared Close Connection action takes the enabled state the logic gives for this
            // row.
            actCloseConnection->setEnabled(item.enabled);
            ListViewPopup->addAction(actCloseConnection);
            break;
        case TPopupItem::Separator:
            ListViewPopup->addSeparator();
            break;
        case TPopupItem::AllInterfaces:
        case TPopupItem::Interface: {
            QAction *a = ListViewPopup->addAction(item.text);
            a->setCheckable(true);
            a->setChecked(item.checked);
            if (item.kind == TPopupItem::Interface)
                radios->addAction(a);
            // AllInterfaces sets the filter to -1; an Interface item sets its own interface index.
            const int filter = item.kind == TPopupItem::Interface ? item.interfaceIndex : -1;
            connect(a, &QAction::triggered, this, [this, filter] { m_logic->SetInterfaceFilter(filter); });
            break;
        }
        }
    }
    const QString remote = m_logic->RemoteAddress(SelectedRow());
    // The item appears only with an address check and a remote address for the row; a separator
    // goes before it only if the menu already has entries.
    if (m_options.addressCheck && !remote.isEmpty()) {
        if (!ListViewPopup->isEmpty())
            ListViewPopup->addSeparator();
        QAction *check = ListViewPopup->addAction(QStringLiteral("Check Address %1...").arg(remote));
        check->setObjectName(QStringLiteral("mnuCheckRemoteAddress"));
        // remote is captured by value, so the item checks the address of the row the menu was
        // built for.
        connect(check, &QAction::triggered, this, [this, remote] { CheckAddress(remote); });
    }
    return ListViewPopup;
}

void TForm_networkinfo::CheckAddress(const QString &address)
{
    if (!m_options.addressCheck)
        return;
    // Made on first use and reused after that, keeping its last result; while it is still
    // checking, its CheckAddress ignores the new address.
    if (!m_addressCheckView)
        m_addressCheckView = new TForm_AddressCheck(*m_options.addressCheck, this);
    m_addressCheckView->show();
    m_addressCheckView->raise();
    m_addressCheckView->activateWindow();
    m_addressCheckView->CheckAddress(address);
}

void TForm_networkinfo::showListPopup(const QPoint &at)
{
    QMenu *menu = BuildListViewPopup();
    // An empty menu, with no items from the logic and no address to check, is not shown at all.
    if (!menu->isEmpty())
        menu->popup(ListView->viewport()->mapToGlobal(at));
}

void TForm_networkinfo::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Shows the program asks for, not restores by the window system, run the current table again
    // so the list is fresh when the window appears.
    if (!event->spontaneous())
        m_logic->ActionExecute(m_logic->CurrentType());
}

void TForm_networkinfo::closeEvent(QCloseEvent *event)
{
    // Closing only hides the window; it lives until the program ends.
    event->ignore();
    hide();
}

} // namespace quarvo::client::netinfo
