/*
 * Builds the widgets of the debug window and of the device configuration wizard and wires them to
 * their logic objects. The debug window sends each button press straight to a TFrm_Communication
 * command and mirrors that object's memo lines. The wizard window keeps no state of its own beyond
 * what it last drew: each user action is forwarded to one operation of TForm_Config_Unit, and that
 * object's viewChanged signal makes render redraw the whole window from View(). While render runs,
 * m_rendering is set so that selection changes render makes itself are not sent back as user
 * actions.
 */
#include "client/devconfig/devconfigwindows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace quarvo::client {

namespace {

// Pictures drawn by picture(): the first three match the non-empty StepPicture values of the step
// rows, and the last two mark device rows that do or do not fit the chosen file.
enum class Picture
{
    InProgress,
    Done,
    Failed,
    Matching,
    NotMatching
};

// The small pictures of the step and device rows, drawn once.
QIcon picture(Picture which)
{
    // Every picture starts as a 16x16 transparent pixmap, so only the strokes drawn by the chosen
    // case show over the row's background.
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    switch (which) {
    case Picture::InProgress: {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1f, 0x6f, 0xd0));
        QPainterPath arrow;
        arrow.moveTo(4, 2);
        arrow.lineTo(13, 8);
        arrow.lineTo(4, 14);
        arrow.closeSubpath();
        p.drawPath(arrow);
        break;
    }
    case Picture::Done:
        p.setPen(QPen(QColor(0x1e, 0x9e, 0x3a), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(2.5, 8.5), QPointF(6.5, 12.5), QPointF(13.5, 3.5)}));
        break;
    case Picture::Failed:
        p.setPen(QPen(QColor(0xc8, 0x20, 0x20), 2.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
        p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
        break;
    case Picture::Matching:
    case Picture::NotMatching: {
        // Both device pictures share one shape and differ only in colour, green when the device
        // fits and grey otherwise; outlines use the body colour darkened to 140%.
        const QColor body = which == Picture::Matching ? QColor(0x1e, 0x9e, 0x3a) : QColor(0xa0, 0xa0, 0xa0);
        p.setPen(QPen(body.darker(140), 1));
        p.setBrush(body);
        p.drawRoundedRect(QRectF(1.5, 5.5, 13, 7), 1.5, 1.5);
        p.setPen(QPen(body.darker(140), 1.2));
        p.drawLine(QPointF(4, 5.5), QPointF(3, 1.5));
        p.drawLine(QPointF(12, 5.5), QPointF(13, 1.5));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(4.5, 9), 1, 1);
        p.drawEllipse(QPointF(7.5, 9), 1, 1);
        break;
    }
    }
    return QIcon(pixmap);
}

// Returns a table with one column per header and no rows; callers add rows. Cells cannot be
// edited, a click selects the whole row and at most one row at a time, and the last column
// stretches to the table's width.
QTableWidget *makeList(const QStringList &headers, bool showHeaders, QWidget *parent)
{
    auto *list = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    list->setHorizontalHeaderLabels(headers);
    list->horizontalHeader()->setVisible(showHeaders);
    list->horizontalHeader()->setStretchLastSection(true);
    list->horizontalHeader()->setHighlightSections(false);
    list->verticalHeader()->setVisible(false);
    list->verticalHeader()->setDefaultSectionSize(20);
    list->setShowGrid(true);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    return list;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Debug window

TCommunicationWindow::TCommunicationWindow(TFrm_Communication &communication, QWidget *parent)
    : QWidget(parent, Qt::Window), m_comm(communication)
{
    setWindowTitle(QStringLiteral("Fendrix - Debug"));
    resize(730, 605);
    auto *layout = new QVBoxLayout(this);

    Memo_Debug = new QPlainTextEdit(this);
    Memo_Debug->setReadOnly(true);
    // Once the memo holds more than 5000 lines the oldest are dropped, so a long session does not
    // grow the widget without limit.
    Memo_Debug->setMaximumBlockCount(5000);
    Memo_Debug->setFont(QFont(QStringLiteral("Monospace"), 9));
    layout->addWidget(Memo_Debug, 1);

    auto *grid = new QGridLayout;
    auto button = [this](const QString &text) { return new QPushButton(text, this); };
    Edit1 = new QLineEdit(QStringLiteral("20231001"), this);
    Btn_Firmware = button(QStringLiteral("Firmwareversion"));
    Btn_Serial = button(QStringLiteral("Seriennummer"));
    Btn_KeepAlive = button(QStringLiteral("KeepAlive"));
    grid->addWidget(new QLabel(QStringLiteral("Device Serialnumber"), this), 0, 0);
    grid->addWidget(Edit1, 0, 1);
    grid->addWidget(Btn_Firmware, 0, 2);
    grid->addWidget(Btn_Serial, 0, 3);
    grid->addWidget(Btn_KeepAlive, 0, 4);

    Edit3 = new QLineEdit(QStringLiteral("cat /etc/version"), this);
    Btn_Command = button(QStringLiteral("Command"));
    EdtTimeout = new QLineEdit(QStringLiteral("2000"), this);
    EdtTimeout->setMaximumWidth(70);
    grid->addWidget(Edit3, 1, 0, 1, 2);
    grid->addWidget(Btn_Command, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Timeout"), this), 1, 3, Qt::AlignRight);
    grid->addWidget(EdtTimeout, 1, 4);

    Edit2 = new QLineEdit(this);
    Btn_PickFile = button(QStringLiteral("..."));
    Btn_FileTransfer = button(QStringLiteral("Filetransfer"));
    grid->addWidget(Edit2, 2, 0, 1, 2);
    grid->addWidget(Btn_PickFile, 2, 2);
    grid->addWidget(Btn_FileTransfer, 2, 3);

    Edit4 = new QLineEdit(QStringLiteral("192.168.0.100"), this);
    Btn_Ping = button(QStringLiteral("Ping"));
    grid->addWidget(Edit4, 3, 0, 1, 2);
    grid->addWidget(Btn_Ping, 3, 2);
    layout->addLayout(grid);

    // Lines logged before this window existed are copied first; the connection below then appends
    // each new line as it is added.
    for (const QString &line : m_comm.Memo_Debug())
        Memo_Debug->appendPlainText(line);
    connect(&m_comm, &TFrm_Communication::memoAdded, Memo_Debug, &QPlainTextEdit::appendPlainText);

    // The serial number is read from Edit1 at each click and trimmed, so edits take effect without
    // any apply step.
    const auto serial = [this] { return Edit1->text().trimmed(); };
    connect(Btn_Firmware, &QPushButton::clicked, this,
            [this, serial] { m_comm.CMD_GetFirmwareVersion(serial()); });
    connect(Btn_Serial, &QPushButton::clicked, this,
            [this, serial] { m_comm.CMD_GetSerialNumber(serial()); });
    connect(Btn_KeepAlive, &QPushButton::clicked, this,
            [this] { m_comm.SendKeepAlive(m_comm.endpoints().remote, m_comm.endpoints().remotePort); });
    connect(Btn_Command, &QPushButton::clicked, this, [this, serial] {
        bool ok = false;
        // The timeout falls back to 2000 when the text is not an integer and is otherwise clamped
        // to 0..65535; for example "99999" gives 65535, "-5" gives 0 and "abc" gives 2000.
        const int timeout = EdtTimeout->text().trimmed().toInt(&ok);
        m_comm.CMD_ExecCommand(serial(), Edit3->text(), ok ? std::clamp(timeout, 0, 65535) : 2000);
    });
    connect(Btn_PickFile, &QPushButton::clicked, this, [this] {
        const QString file =
            QFileDialog::getOpenFileName(this, QStringLiteral("Configuration file"), Edit2->text());
        // An empty result means the dialog was cancelled, so the previous path stays in Edit2.
        if (!file.isEmpty())
            Edit2->setText(file);
    });
    connect(Btn_FileTransfer, &QPushButton::clicked, this,
            [this, serial] { m_comm.TransferFile(serial(), Edit2->text()); });
    connect(Btn_Ping, &QPushButton::clicked, this, [this] { m_comm.Ping(Edit4->text()); });
}

void TCommunicationWindow::closeEvent(QCloseEvent *event)
{
    // The communication object is told the window is closing before the base class handles the
    // close event.
    m_comm.FormClose();
    QWidget::closeEvent(event);
}

// ---------------------------------------------------------------------------------------------------
// Wizard

TConfigUnitWindow::TConfigUnitWindow(TForm_Config_Unit &logic, TCommunicationWindow &debugWindow,
                                     QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), m_logic(logic), m_debug(debugWindow)
{
    setWindowTitle(QStringLiteral("Unit on network...."));
    resize(640, 460);
    setObjectName(QStringLiteral("TForm_Config_Unit"));
    // The window is frameless, so its border comes from the style sheet on its object name;
    // WA_StyledBackground lets a plain QWidget paint that style sheet.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#TForm_Config_Unit { border: 1px solid #7a7a7a; }"));
    auto *layout = new QVBoxLayout(this);

    // Top panel: file and adapter
    auto *top = new QGridLayout;
    CbxConfigfiles = new QComboBox(this);
    Btn_Files = new QPushButton(QStringLiteral("Files"), this);
    CbxNetworkadapter = new QComboBox(this);
    top->addWidget(new QLabel(QStringLiteral("select local configuration file"), this), 0, 0);
    top->addWidget(CbxConfigfiles, 0, 1);
    top->addWidget(Btn_Files, 0, 2);
    top->addWidget(new QLabel(QStringLiteral("select network adapter"), this), 1, 0);
    top->addWidget(CbxNetworkadapter, 1, 1, 1, 2);
    top->setColumnStretch(1, 1);
    layout->addLayout(top);

    Pages = new QStackedWidget(this);
    // First page: search
    auto *search = new QWidget(Pages);
    auto *searchLayout = new QVBoxLayout(search);
    searchLayout->setContentsMargins(0, 0, 0, 0);
    auto *searchRow = new QHBoxLayout;
    ProgressBar1 = new QProgressBar(search);
    // The range is taken from the timing in effect now; render sets the maximum again so timing
    // changed later is still shown correctly.
    ProgressBar1->setRange(0, m_logic.timing().scanTicks);
    ProgressBar1->setTextVisible(false);
    Btn_Scan = new QPushButton(QStringLiteral("scan"), search);
    searchRow->addWidget(new QLabel(QStringLiteral("searching for device:"), search));
    searchRow->addWidget(ProgressBar1, 1);
    searchRow->addWidget(Btn_Scan);
    searchLayout->addLayout(searchRow);
    Lbl_Unit2Transfer = new QLabel(QStringLiteral("----"), search);
    searchLayout->addWidget(Lbl_Unit2Transfer);
    LV_Devices = makeList({QStringLiteral("Serialnumber"), QStringLiteral("Name"), QStringLiteral("Type"),
                           QStringLiteral("IP-Address"), QStringLiteral("Subnetmask"), QStringLiteral("MAC")},
                          true, search);
    searchLayout->addWidget(LV_Devices, 1);
    Pages->addWidget(search);

    // Second page: configure
    auto *configure = new QWidget(Pages);
    auto *configureLayout = new QVBoxLayout(configure);
    configureLayout->setContentsMargins(0, 0, 0, 0);
    auto *configureRow = new QHBoxLayout;
    ProgressBar2 = new QProgressBar(configure);
    ProgressBar2->setRange(0, TForm_Config_Unit::ProgressMaximum);
    ProgressBar2->setTextVisible(false);
    configureRow->addWidget(new QLabel(QStringLiteral("configure device:"), configure));
    configureRow->addWidget(ProgressBar2, 1);
    configureLayout->addLayout(configureRow);
    Lbl_configdevice = new QLabel(QStringLiteral("----"), configure);
    configureLayout->addWidget(Lbl_configdevice);
    LV_Config = makeList({QStringLiteral("Result"), QStringLiteral("Comment")}, false, configure);
    LV_Config->setSelectionMode(QAbstractItemView::NoSelection);
    // Exactly six rows, matching StepTexts and the six entries of View().steps; render reads
    // item(row, 0) of each row, so these items must exist before the first render.
    LV_Config->setRowCount(6);
    LV_Config->setColumnWidth(0, 260);
    for (int row = 0; row < 6; ++row) {
        LV_Config->setItem(row, 0,
                           new QTableWidgetItem(TForm_Config_Unit::StepTexts[static_cast<size_t>(row)]));
        LV_Config->setItem(row, 1, new QTableWidgetItem);
    }
    configureLayout->addWidget(LV_Config, 1);
    Btn_Start = new QPushButton(QStringLiteral("start configuration transfer"), configure);
    configureLayout->addWidget(Btn_Start, 0, Qt::AlignLeft);
    Pages->addWidget(configure);
    layout->addWidget(Pages, 1);

    // Bottom panel and status bar
    auto *bottom = new QHBoxLayout;
    Btn_Back = new QPushButton(QStringLiteral("<< back"), this);
    Btn_Cancel = new QPushButton(QStringLiteral("CANCEL"), this);
    Btn_Go = new QPushButton(QStringLiteral("go >>"), this);
    Btn_Debug = new QPushButton(QStringLiteral("debug"), this);
    // The debug button is never shown; it is reached through the Ctrl+Alt+Shift+D shortcut below,
    // which triggers its click.
    Btn_Debug->hide();
    bottom->addWidget(Btn_Back);
    bottom->addStretch(1);
    bottom->addWidget(Btn_Cancel);
    bottom->addStretch(1);
    bottom->addWidget(Btn_Go);
    layout->addLayout(bottom);
    auto *status = new QHBoxLayout;
    for (size_t i = 0; i < StatusPanels.size(); ++i) {
        StatusPanels[i] = new QLabel(this);
        StatusPanels[i]->setFrameShape(QFrame::StyledPanel);
        StatusPanels[i]->setFrameShadow(QFrame::Sunken);
        // The first status panel gets stretch 1 and the other two stretch 2 each, so it takes a
        // fifth of the width.
        status->addWidget(StatusPanels[i], i == 0 ? 1 : 2);
    }
    layout->addLayout(status);

    // activated fires only for the user's choice, not for setCurrentIndex, so render can set the
    // index without causing ChooseConfigFile or ChooseAdapter to run again.
    connect(CbxConfigfiles, &QComboBox::activated, this,
            [this](int index) { m_logic.ChooseConfigFile(index); });
    connect(CbxNetworkadapter, &QComboBox::activated, this,
            [this](int index) { m_logic.ChooseAdapter(index); });
    // setRowCount, selectRow and clearSelection in render also emit itemSelectionChanged; without
    // this guard render would hand its own selection back to SelectDevice. An empty selection is
    // sent as -1.
    connect(LV_Devices, &QTableWidget::itemSelectionChanged, this, [this] {
        if (m_rendering)
            return;
        const QList<QTableWidgetItem *> items = LV_Devices->selectedItems();
        m_logic.SelectDevice(items.isEmpty() ? -1 : items.first()->row());
    });
    connect(Btn_Files, &QPushButton::clicked, this,
            [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(m_logic.dataFolder())); });
    connect(Btn_Scan, &QPushButton::clicked, this, [this] { m_logic.ScanClicked(); });
    connect(Btn_Start, &QPushButton::clicked, this, [this] { m_logic.StartTransferClicked(); });
    connect(Btn_Back, &QPushButton::clicked, this, [this] { m_logic.BackClicked(); });
    connect(Btn_Go, &QPushButton::clicked, this, [this] { m_logic.GoClicked(); });
    connect(Btn_Cancel, &QPushButton::clicked, this, [this] { m_logic.CancelClicked(); });
    connect(Btn_Debug, &QPushButton::clicked, this, [this] {
        m_debug.show();
        m_debug.raise();
    });
    auto *debugKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_D), this);
    connect(debugKey, &QShortcut::activated, Btn_Debug, &QPushButton::click);

    // From here on the logic drives the window: every view change redraws it, and show and hide
    // requests show it centred or hide it. The render call below draws the view as it stands now.
    connect(&m_logic, &TForm_Config_Unit::viewChanged, this, &TConfigUnitWindow::render);
    connect(&m_logic, &TForm_Config_Unit::showRequested, this, &TConfigUnitWindow::showCentred);
    connect(&m_logic, &TForm_Config_Unit::hideRequested, this, &QWidget::hide);
    render();
}

void TConfigUnitWindow::ShowConfigUnit()
{
    m_logic.ShowConfigUnit();
}

void TConfigUnitWindow::ShowConfigUnitFor(const QString &unitName, const QString &serialNumber,
                                          const QString &deviceType)
{
    m_logic.ShowConfigUnitFor(unitName, serialNumber, deviceType);
}

void TConfigUnitWindow::showCentred()
{
    // The window is centred on the parent's frame when a visible parent exists, otherwise on the
    // screen's available area, and otherwise on its own rectangle, which leaves it where it is.
    const QRect area = parentWidget() && parentWidget()->isVisible()
                           ? parentWidget()->frameGeometry()
                           : (screen() ? screen()->availableGeometry() : QRect(0, 0, width(), height()));
    move(area.center() - rect().center());
    show();
    raise();
    activateWindow();
}

void TConfigUnitWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show and hide events come from the window system, for example minimising and
    // restoring; only shows and hides made by the program reach FormShow and FormHide.
    if (!event->spontaneous())
        m_logic.FormShow();
}

void TConfigUnitWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        m_logic.FormHide();
}

void TConfigUnitWindow::render()
{
    const ConfigUnitView &v = m_logic.View();
    m_rendering = true;
    // A combo box is refilled only when its entries differ from those it shows, which keeps an
    // open popup and the current item from resetting on every render; index -1 leaves no item
    // chosen.
    const auto fill = [](QComboBox *box, const QStringList &entries, int index) {
        QStringList shown;
        for (int i = 0; i < box->count(); ++i)
            shown << box->itemText(i);
        if (shown != entries) {
            box->clear();
            box->addItems(entries);
        }
        box->setCurrentIndex(index);
    };
    fill(CbxConfigfiles, v.fileEntries, v.fileIndex);
    fill(CbxNetworkadapter, v.adapterEntries, v.adapterIndex);
    CbxConfigfiles->setEnabled(v.fileBoxEnabled);
    CbxNetworkadapter->setEnabled(v.adapterBoxEnabled);

    Pages->setCurrentIndex(v.page);
    Btn_Scan->setEnabled(v.scanEnabled);
    Btn_Back->setEnabled(v.backEnabled);
    Btn_Go->setEnabled(v.goEnabled);
    Btn_Go->setText(v.goCaption);
    Btn_Start->setEnabled(v.startEnabled);
    Lbl_Unit2Transfer->setText(v.unit2Transfer);
    Lbl_configdevice->setText(v.configDevice);
    // The maximum is reapplied on every render because setTiming may change scanTicks after the
    // bar was built.
    ProgressBar1->setMaximum(m_logic.timing().scanTicks);
    ProgressBar1->setValue(v.progress1);
    ProgressBar2->setValue(v.progress2);

    // The device table is rebuilt only when the number of rows or any row's unit or matching flag
    // differs from the last drawn rows; because || stops at a size difference, std::equal never
    // reads past the end of m_shownDevices.
    const bool rowsChanged = v.devices.size() != m_shownDevices.size() ||
                             !std::equal(v.devices.begin(), v.devices.end(), m_shownDevices.begin(),
                                         [](const DeviceRow &a, const DeviceRow &b) {
                                             return a.unit == b.unit && a.matching == b.matching;
                                         });
    if (rowsChanged) {
        // These icons are drawn once, on the first rebuild, and shared by every later render.
        static const QIcon matching = picture(Picture::Matching), notMatching = picture(Picture::NotMatching);
        LV_Devices->setRowCount(static_cast<int>(v.devices.size()));
        for (int row = 0; row < v.devices.size(); ++row) {
            const tunitdata &u = v.devices[row].unit;
            const QStringList cells = {u.Serialnumber, u.Name,       u.DeviceType,
                                       u.IPAddress,    u.Subnetmask, u.MAC};
            for (int column = 0; column < cells.size(); ++column) {
                // setItem takes ownership of each new item and deletes the one it replaces, so a
                // rebuild leaves no old items behind.
                auto *item = new QTableWidgetItem(cells[column]);
                if (column == 0)
                    item->setIcon(v.devices[row].matching ? matching : notMatching);
                LV_Devices->setItem(row, column, item);
            }
        }
        LV_Devices->resizeColumnsToContents();
        // Keeping a copy of the drawn rows is what lets the next render skip the rebuild when
        // nothing changed.
        m_shownDevices = v.devices;
    }
    // The selection is reapplied on every render, even without a rebuild, so the table always
    // shows the logic's selectedDevice.
    if (v.selectedDevice >= 0)
        LV_Devices->selectRow(v.selectedDevice);
    else
        LV_Devices->clearSelection();

    // The array is indexed by the numeric value of StepPicture: None is 0 and gets the empty icon,
    // then InProgress 1, Done 2 and Failed 3, so its order must follow the enum.
    static const std::array<QIcon, 4> stepIcons = {QIcon(), picture(Picture::InProgress),
                                                   picture(Picture::Done), picture(Picture::Failed)};
    for (int row = 0; row < 6; ++row)
        LV_Config->item(row, 0)->setIcon(stepIcons[static_cast<size_t>(v.steps[static_cast<size_t>(row)])]);

    for (size_t i = 0; i < StatusPanels.size(); ++i)
        StatusPanels[i]->setText(v.status[i]);
    // The wait cursor is set on this window only and is removed as soon as the view is no longer
    // busy.
    if (v.busy)
        setCursor(Qt::WaitCursor);
    else
        unsetCursor();
    // From here on selection changes come from the user again and are forwarded to SelectDevice.
    m_rendering = false;
}

} // namespace quarvo::client
