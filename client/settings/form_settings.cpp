/*
 * Builds the Settings dialog's four tabs in code and moves values between its controls and a
 * TSettingsEditor, which owns the working copy of the server list and does all checking, storing
 * and saving. Each showing started by the program runs FormShow: it loads the stored values into
 * the controls, takes a fresh working copy and refills the server table. Clicking a row loads that
 * slot into the edit fields, and Add, Save, Delete and Import pass the fields to the editor,
 * refilling the table only when it reports success. OK collects every control into a
 * TSettingsValues for the editor's Accept, while CANCEL only rejects.
 */
#include "client/settings/form_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quarvo::client {

namespace {

// Item data role under which column 0 of each row keeps the working-copy slot it shows. Rows list
// only used slots, so a row number and its slot can differ: with slots 0 and 3 used, row 1 carries
// slot 3.
constexpr int SlotRole = Qt::UserRole;

// Makes a dialog button that Enter never presses, at least 90 pixels wide so short captions such
// as "OK" match the others.
QPushButton *button(const QString &caption)
{
    auto *b = new QPushButton(caption);
    // Enter in an edit field must not press a button: it would add an entry or close the dialog.
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setMinimumWidth(90);
    return b;
}

// A masked edit field; the dialog's style sheet picks the mask character.
QLineEdit *passwordField()
{
    auto *edit = new QLineEdit;
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// A non-editable drop-down list holding the given items, in that order.
QComboBox *dropDownList(const QStringList &items = {})
{
    auto *box = new QComboBox;
    box->addItems(items);
    return box;
}

} // namespace

// The editor gets the same settings, server list and message references as the dialog, so both
// work on the program's live objects.
TForm_settings::TForm_settings(tGlobal &settings, tServerList &servers, IMessages &messages, QWidget *parent)
    : QDialog(parent), m_settings(settings), m_editor(settings, servers, messages)
{
    setObjectName(QStringLiteral("Form_settings"));
    setWindowTitle(QStringLiteral("Settings"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // Password fields show one "*" per character.
    setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));

    // The tabs are built in this order, and each build function also sets the member pointers that
    // later handlers use.
    PageControl = new QTabWidget;
    PageControl->addTab(buildServerlistTab(), QStringLiteral("Serverlist"));
    PageControl->addTab(buildOptionsTab(), QStringLiteral("Options"));
    PageControl->addTab(buildProxyTab(), QStringLiteral("Port/Proxy settings"));
    PageControl->addTab(buildVcomTab(), QStringLiteral("virtual COM port settings"));

    BtnOK = button(QStringLiteral("OK"));
    BtnCancel = button(QStringLiteral("CANCEL"));
    // OK goes through BtnOKClick, which applies the values before closing. CANCEL goes straight to
    // reject, so nothing is applied and the working copy is simply replaced on the next showing.
    connect(BtnOK, &QPushButton::clicked, this, &TForm_settings::BtnOKClick);
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto *bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(BtnOK);
    bottom->addWidget(BtnCancel);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(PageControl);
    layout->addLayout(bottom);
    // The dialog cannot be resized; the layouts are arranged for this size.
    setFixedSize(720, 560);

    // The default picker returns an empty string when the user cancels the file dialog, and
    // Btn_ImportClick treats that as nothing picked.
    m_pickImportFile = [this] {
        return QFileDialog::getOpenFileName(this, QStringLiteral("Import"), QString(),
                                            QStringLiteral("Serverfile (*.ovpn)"));
    };
}

QWidget *TForm_settings::buildServerlistTab()
{
    TbsServerlist = new QWidget;
    TbsServerlist->setObjectName(QStringLiteral("TbsServerlist"));

    // Seven columns; index 5 holds the version and index 6 the password column, which
    // fillServerList always leaves empty.
    LV_Servers = new QTableWidget(0, 7);
    LV_Servers->setObjectName(QStringLiteral("LV_Servers"));
    LV_Servers->setHorizontalHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Server"), QStringLiteral("Check IP"), QStringLiteral("User"),
         QStringLiteral("Serverfile"), QStringLiteral("Serversion"), QStringLiteral("Password")});
    // The table is read-only; changes go through the edit fields and the Add and Save buttons.
    LV_Servers->setEditTriggers(QAbstractItemView::NoEditTriggers);
    LV_Servers->setSelectionBehavior(QAbstractItemView::SelectRows);
    LV_Servers->setSelectionMode(QAbstractItemView::SingleSelection);
    LV_Servers->setShowGrid(true);
    // Sorting stays off so the rows keep the ascending slot order that fillServerList writes.
    LV_Servers->setSortingEnabled(false);
    LV_Servers->setWordWrap(false);
    LV_Servers->verticalHeader()->hide();
    QHeaderView *header = LV_Servers->horizontalHeader();
    // Without a minimum of 1, columns 5 and 6 could not be narrowed to the 1-pixel width set
    // below.
    header->setMinimumSectionSize(1);
    header->setStretchLastSection(false);
    header->setSectionsClickable(false);
    const int widths[] = {150, 150, 80, 100, 130, 1, 1};
    for (int c = 0; c < 7; ++c)
        LV_Servers->setColumnWidth(c, widths[c]);
    // Version and password ride with the row but are not shown, and cannot be widened.
    header->setSectionResizeMode(5, QHeaderView::Fixed);
    header->setSectionResizeMode(6, QHeaderView::Fixed);
    // Both a click and a selection change by keyboard load the row into the fields. fillServerList
    // blocks these signals while it rebuilds, so a refill does not trigger a load.
    connect(LV_Servers, &QTableWidget::cellClicked, this, &TForm_settings::LV_ServersClick);
    connect(LV_Servers, &QTableWidget::itemSelectionChanged, this, &TForm_settings::LV_ServersClick);

    Edt_Name = new QLineEdit;
    Edt_Server = new QLineEdit;
    Edt_Checkip = new QLineEdit;
    Edt_Username = new QLineEdit;
    Edt_Password = passwordField();
    Edt_RepeatPassword = passwordField();
    CbxServerfiles = dropDownList();
    CbxServerversion = dropDownList({QStringLiteral("1"), QStringLiteral("2")});
    // Adding items to an empty combo box selects the first one. Index -1 leaves the method
    // unchosen until FormShow or a row click sets it.
    CbxServerversion->setCurrentIndex(-1);
    // The WEB port field stays hidden, but fields() still reads it, so its text is normally empty.
    // Save then keeps the slot's existing web port.
    Lbl_WEBPort = new QLabel(QStringLiteral("WEB port"));
    Edt_WEBPort = new QLineEdit;
    Lbl_WEBPort->hide();
    Edt_WEBPort->hide();

    auto *fieldsGrid = new QGridLayout;
    // Puts a label at column c and its field at c+1. The buddy link lets the label's mnemonic move
    // focus to the field.
    auto row = [&](int r, int c, const QString &caption, QWidget *field) {
        auto *label = new QLabel(caption);
        label->setBuddy(field);
        fieldsGrid->addWidget(label, r, c);
        fieldsGrid->addWidget(field, r, c + 1);
    };
    row(0, 0, QStringLiteral("Name"), Edt_Name);
    row(1, 0, QStringLiteral("Server DNS or IP"), Edt_Server);
    row(2, 0, QStringLiteral("Check IP"), Edt_Checkip);
    row(3, 0, QStringLiteral("User"), Edt_Username);
    row(0, 2, QStringLiteral("Password"), Edt_Password);
    row(1, 2, QStringLiteral("Repeat Password"), Edt_RepeatPassword);
    row(2, 2, QStringLiteral("Serverfile"), CbxServerfiles);
    row(3, 2, QStringLiteral("Server Authentification Method"), CbxServerversion);
    fieldsGrid->addWidget(Lbl_WEBPort, 4, 0);
    fieldsGrid->addWidget(Edt_WEBPort, 4, 1);
    // Only the field columns 1 and 3 take extra width; the label columns stay at their natural
    // size.
    fieldsGrid->setColumnStretch(1, 1);
    fieldsGrid->setColumnStretch(3, 1);

    Btn_Add = button(QStringLiteral("Add"));
    Btn_Edit = button(QStringLiteral("Save"));
    Btn_Delete = button(QStringLiteral("Delete"));
    Btn_Import = button(QStringLiteral("Import"));
    connect(Btn_Add, &QPushButton::clicked, this, &TForm_settings::Btn_AddClick);
    connect(Btn_Edit, &QPushButton::clicked, this, &TForm_settings::Btn_EditClick);
    connect(Btn_Delete, &QPushButton::clicked, this, &TForm_settings::Btn_DeleteClick);
    connect(Btn_Import, &QPushButton::clicked, this, &TForm_settings::Btn_ImportClick);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(Btn_Add);
    buttons->addWidget(Btn_Edit);
    buttons->addWidget(Btn_Delete);
    buttons->addStretch();
    buttons->addWidget(Btn_Import);

    auto *layout = new QVBoxLayout(TbsServerlist);
    layout->addWidget(LV_Servers, 1);
    layout->addLayout(fieldsGrid);
    layout->addLayout(buttons);
    return TbsServerlist;
}

QWidget *TForm_settings::buildOptionsTab()
{
    TBS_Options = new QWidget;
    TBS_Options->setObjectName(QStringLiteral("TBS_Options"));
    Cbx_dont_show_connectdisplay = new QCheckBox(QStringLiteral("do not show the connect information panel"));
    cbx_extendedlogging = new QCheckBox(QStringLiteral("activate extended logging for the connection"));
    cbx_dont_dnscheck = new QCheckBox(QStringLiteral("do not check the DNS name of the server at startup"));
    cbx_dont_portcheck = new QCheckBox(QStringLiteral("do not check the server ports"));
    cbx_dont_routecheck = new QCheckBox(RouteCheckCaption);
    cbx_connect_after_programmstart = new QCheckBox(QStringLiteral(
        "connect after programstart (username and password must be specified in the serverlist)"));
    cbx_overrideIEproxy = new QCheckBox(QStringLiteral("override IE automatic proxy search settings"));

    auto *group = new QGroupBox(QStringLiteral("Programm"));
    auto *boxes = new QVBoxLayout(group);
    for (QCheckBox *box :
         {Cbx_dont_show_connectdisplay, cbx_extendedlogging, cbx_dont_dnscheck, cbx_dont_portcheck,
          cbx_dont_routecheck, cbx_connect_after_programmstart, cbx_overrideIEproxy})
        boxes->addWidget(box);
    auto *layout = new QVBoxLayout(TBS_Options);
    layout->addWidget(group);
    layout->addStretch();
    return TBS_Options;
}

QWidget *TForm_settings::buildProxyTab()
{
    TBS_Proxysettings = new QWidget;
    TBS_Proxysettings->setObjectName(QStringLiteral("TBS_Proxysettings"));

    // Radio buttons are exclusive among siblings with the same parent. The three proxy buttons (in
    // proxyGroup) and the two port buttons (in portGroup) therefore form separate groups.
    RBtnnoproxy = new QRadioButton(QStringLiteral("no Proxy"));
    Rbtnuseautoproxy = new QRadioButton(QStringLiteral("Detect Proxy automatically"));
    RBtnproxysettings = new QRadioButton(QStringLiteral("use this Proxy settings"));
    EdtProxyserver = new QLineEdit;
    EdtPort = new QLineEdit;
    EdtUser = new QLineEdit;
    EdtPassword = passwordField();
    auto *proxyGroup = new QGroupBox(QStringLiteral("Proxy Settings"));
    auto *proxy = new QGridLayout(proxyGroup);
    proxy->addWidget(RBtnnoproxy, 0, 0, 1, 4);
    proxy->addWidget(Rbtnuseautoproxy, 1, 0, 1, 4);
    proxy->addWidget(RBtnproxysettings, 2, 0, 1, 4);
    auto field = [&](int r, int c, const QString &caption, QLineEdit *edit) {
        auto *label = new QLabel(caption);
        label->setBuddy(edit);
        proxy->addWidget(label, r, c);
        proxy->addWidget(edit, r, c + 1);
    };
    field(3, 0, QStringLiteral("Proxy Server"), EdtProxyserver);
    field(3, 2, QStringLiteral("Port"), EdtPort);
    field(4, 0, QStringLiteral("User"), EdtUser);
    field(4, 2, QStringLiteral("Password"), EdtPassword);
    proxy->setColumnStretch(1, 3);
    proxy->setColumnStretch(3, 2);

    Rbtn_Portlist = new QRadioButton(QStringLiteral("Use this port"));
    Rbtn_port_auto = new QRadioButton(QStringLiteral("Detect automatically"));
    CBX_ports =
        dropDownList({QStringLiteral("TCP 1194"), QStringLiteral("TCP 80"), QStringLiteral("TCP 443")});
    // Each handler acts only when its own button is switched on. The port list is usable only
    // while "Use this port" is chosen.
    connect(Rbtn_Portlist, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            CBX_ports->setEnabled(true);
    });
    connect(Rbtn_port_auto, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            CBX_ports->setEnabled(false);
    });
    auto *portGroup = new QGroupBox(QStringLiteral("Port"));
    auto *port = new QGridLayout(portGroup);
    port->addWidget(Rbtn_Portlist, 0, 0);
    port->addWidget(CBX_ports, 0, 1);
    port->addWidget(Rbtn_port_auto, 1, 0);
    port->setColumnStretch(2, 1);

    auto *layout = new QVBoxLayout(TBS_Proxysettings);
    layout->addWidget(proxyGroup);
    layout->addWidget(portGroup);
    layout->addStretch();
    return TBS_Proxysettings;
}

QWidget *TForm_settings::buildVcomTab()
{
    TabSheet1 = new QWidget;
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));

    CB_VCOM1 = new QComboBox;
    CB_VCOM2 = new QComboBox;
    CbxInactiveCOM1 = new QCheckBox(QStringLiteral("inactive"));
    CbxInactiveCOM2 = new QCheckBox(QStringLiteral("inactive"));
    Lbl_physport1 = new QLabel(QStringLiteral("COM1"));
    Lbl_physport2 = new QLabel(QStringLiteral("COM2"));
    Lbl_nw_port1 = new QLabel(QStringLiteral("network port"));
    Lbl_nw_port2 = new QLabel(QStringLiteral("network port"));
    Edt_Port1 = new QLineEdit;
    Edt_Port2 = new QLineEdit;
    Bvl1 = new QFrame;
    Bvl2 = new QFrame;
    // Editable with NoInsert, a user can type a port name that is not offered. The typed text is
    // not added to the list, but currentText returns it and BtnOKClick stores it.
    for (QComboBox *box : {CB_VCOM1, CB_VCOM2}) {
        box->setEditable(true);
        box->setInsertPolicy(QComboBox::NoInsert);
        box->setMaxVisibleItems(12);
    }
    for (QFrame *bevel : {Bvl1, Bvl2}) {
        bevel->setFrameShape(QFrame::HLine);
        bevel->setFrameShadow(QFrame::Sunken);
    }

    auto *virtualGroup = new QGroupBox(QStringLiteral("virtual COM-Ports"));
    auto *virtualGrid = new QGridLayout(virtualGroup);
    virtualGrid->addWidget(CB_VCOM1, 0, 0);
    virtualGrid->addWidget(CbxInactiveCOM1, 0, 1);
    virtualGrid->addWidget(CB_VCOM2, 2, 0);
    virtualGrid->addWidget(CbxInactiveCOM2, 2, 1);
    // An empty 12-pixel row between the two virtual ports keeps them level with the physical rows,
    // which are separated by bevels.
    virtualGrid->setRowMinimumHeight(1, 12);
    virtualGrid->setRowStretch(3, 1);

    auto *physicalGroup = new QGroupBox(QStringLiteral("pysical device ports"));
    auto *physicalGrid = new QGridLayout(physicalGroup);
    physicalGrid->addWidget(Lbl_physport1, 0, 0);
    physicalGrid->addWidget(Lbl_nw_port1, 0, 1);
    physicalGrid->addWidget(Edt_Port1, 0, 2);
    // The bevel spans all three columns of the physical grid as a horizontal divider.
    physicalGrid->addWidget(Bvl1, 1, 0, 1, 3);
    physicalGrid->addWidget(Lbl_physport2, 2, 0);
    physicalGrid->addWidget(Lbl_nw_port2, 2, 1);
    physicalGrid->addWidget(Edt_Port2, 2, 2);
    physicalGrid->addWidget(Bvl2, 3, 0, 1, 3);
    physicalGrid->setColumnStretch(2, 1);
    physicalGrid->setRowStretch(4, 1);

    Chbx_overwrite_connection = new QCheckBox(QStringLiteral("Overwrite connections from other computers"));

    auto *outer = new QGroupBox(QStringLiteral("connection virtual to physical comports"));
    auto *groups = new QHBoxLayout;
    groups->addWidget(virtualGroup, 1);
    groups->addWidget(physicalGroup, 1);
    auto *outerLayout = new QVBoxLayout(outer);
    outerLayout->addLayout(groups);
    outerLayout->addWidget(Chbx_overwrite_connection);

    auto *layout = new QVBoxLayout(TabSheet1);
    layout->addWidget(outer);
    layout->addStretch();
    return TabSheet1;
}

// Does nothing for a null window. Otherwise it puts the dialog's centre on the other window's
// frame centre: a frame centred at (500,400) with this 720x560 dialog moves it to (140,120).
void TForm_settings::CentreOver(const QWidget *over)
{
    if (!over)
        return;
    const QRect frame = over->frameGeometry();
    move(frame.center() - QPoint(width() / 2, height() / 2));
}

void TForm_settings::showEvent(QShowEvent *event)
{
    // Only a showing by the program starts over; the window system's (a restore from minimized) keeps
    // the edits.
    if (!event->spontaneous())
        FormShow();
    // The base class must still see the event so the normal show handling runs.
    QDialog::showEvent(event);
}

void TForm_settings::FormShow()
{
    // Values come from the stored settings, not the controls, so edits left from an earlier
    // cancelled showing are discarded.
    const TSettingsValues v = m_editor.CurrentValues();
    PageControl->setCurrentWidget(TbsServerlist);
    // Nothing is selected after the refill below, so Save and Delete stay off until a row is
    // clicked.
    setRowButtonsEnabled(false);

    EdtProxyserver->setText(v.proxy_name);
    EdtUser->setText(v.proxy_username);
    EdtPassword->setText(v.proxy_password);
    EdtPort->setText(v.proxy_port);
    // An unknown use_proxy leaves the buttons as they were.
    QRadioButton *const proxyButtons[] = {RBtnnoproxy, Rbtnuseautoproxy, RBtnproxysettings};
    if (v.proxyChoice >= 0)
        proxyButtons[v.proxyChoice]->setChecked(true);

    // An empty stored version leaves the method unchosen.
    selectText(CbxServerversion, v.serverVersion);

    Cbx_dont_show_connectdisplay->setChecked(v.dont_show_connectpanel);
    cbx_extendedlogging->setChecked(v.extended_logging);
    cbx_dont_dnscheck->setChecked(v.dont_dnscheck);
    cbx_dont_portcheck->setChecked(v.dont_portcheck);
    cbx_dont_routecheck->setChecked(v.dont_routecheck);
    cbx_connect_after_programmstart->setChecked(v.connect_after_programstart);
    cbx_overrideIEproxy->setChecked(v.OverrideIEProxy);
    // Index 0 checks the first port button and 1 the automatic one; -1 leaves both buttons and the
    // port list as they were. The list is enabled or disabled explicitly because checking a button
    // that is already checked emits no toggled signal.
    CBX_ports->setCurrentIndex(v.port);
    if (v.portChoice == 0) {
        Rbtn_Portlist->setChecked(true);
        CBX_ports->setEnabled(true);
    } else if (v.portChoice == 1) {
        Rbtn_port_auto->setChecked(true);
        CBX_ports->setEnabled(false);
    }

    // The server-file list is filled before any row click can select a file in it.
    fillServerFiles();
    // A fresh copy of the live server list. It must exist before fillServerList reads it at the
    // end of this function.
    m_editor.TakeWorkingCopy();

    Chbx_overwrite_connection->setChecked(v.VCOM_overwrite_connection);
    Edt_Port1->setText(v.VCOM1_port);
    CbxInactiveCOM1->setChecked(v.VCOM1_inactive);
    Edt_Port2->setText(v.VCOM2_port);
    CbxInactiveCOM2->setChecked(v.VCOM2_inactive);
    fillComPorts(CB_VCOM1, v.VCOM1_name);
    fillComPorts(CB_VCOM2, v.VCOM2_name);
    // Each port's controls are shown only when that port is present, read from the live settings
    // rather than from the values.
    for (QWidget *w : std::initializer_list<QWidget *>{Lbl_physport1, Lbl_nw_port1, Edt_Port1, Bvl1, CB_VCOM1,
                                                       CbxInactiveCOM1})
        w->setVisible(m_settings.VCOM1_present);
    for (QWidget *w : std::initializer_list<QWidget *>{Lbl_physport2, Lbl_nw_port2, Edt_Port2, Bvl2, CB_VCOM2,
                                                       CbxInactiveCOM2})
        w->setVisible(m_settings.VCOM2_present);

    fillServerList();
}

// Rebuilds the table from the working copy: one row per used slot, ascending, with the slot number
// stored on column 0.
void TForm_settings::fillServerList()
{
    const tServerList &list = m_editor.WorkingCopy();
    const QList<int> used = m_editor.UsedSlots();
    // Without the blocker, clearing and refilling would emit selection changes and call
    // LV_ServersClick in the middle of the rebuild.
    const QSignalBlocker quiet(LV_Servers);
    LV_Servers->clearSelection();
    // Dropping to zero rows first deletes every old item before the new count is set.
    LV_Servers->setRowCount(0);
    LV_Servers->setRowCount(int(used.size()));
    for (int row = 0; row < used.size(); ++row) {
        const tServer &s = list[used[row]];
        // The password stays in the working copy: the list never holds it, so it cannot be drawn, read out
        // or copied from there.
        const QString texts[] = {s.name,       s.servername, s.checkip, s.username,
                                 s.serverfile, s.version,    QString()};
        for (int c = 0; c < 7; ++c)
            LV_Servers->setItem(row, c, new QTableWidgetItem(texts[c]));
        LV_Servers->item(row, 0)->setData(SlotRole, used[row]);
    }
    // No current cell after a refill. The edit fields keep whatever they held.
    LV_Servers->setCurrentItem(nullptr);
}

void TForm_settings::fillServerFiles()
{
    const std::optional<QStringList> files = m_editor.ServerFiles();
    if (!files)
        return; // the folder cannot be listed: the list keeps what it has
    CbxServerfiles->clear();
    CbxServerfiles->addItems(*files);
    // No file is preselected; a row click or an import chooses one.
    CbxServerfiles->setCurrentIndex(-1);
}

// Offers the ports from ComPortChoices and selects the stored one. If the stored name is not in
// the list, the first choice is taken.
void TForm_settings::fillComPorts(QComboBox *box, const QString &setting)
{
    box->clear();
    box->addItems(TSettingsEditor::ComPortChoices(setting));
    const int index = box->findText(setting);
    box->setCurrentIndex(index >= 0 ? index : 0);
}

void TForm_settings::selectText(QComboBox *box, const QString &text)
{
    // Both an empty text and a text not in the list give index -1, so nothing is selected.
    box->setCurrentIndex(text.isEmpty() ? -1 : box->findText(text));
}

void TForm_settings::setRowButtonsEnabled(bool enabled)
{
    Btn_Edit->setEnabled(enabled);
    Btn_Delete->setEnabled(enabled);
}

// Only whole single rows can be selected, so the first selected cell names the row. The slot is
// read from that row's column 0 item.
int TForm_settings::SelectedSlot() const
{
    const QList<QTableWidgetItem *> selected = LV_Servers->selectedItems();
    if (selected.isEmpty())
        return -1;
    // The slot is kept only on column 0, so any cell of the row leads back to it.
    const QTableWidgetItem *first = LV_Servers->item(selected.first()->row(), 0);
    return first ? first->data(SlotRole).toInt() : -1;
}

void TForm_settings::SelectRow(int row)
{
    LV_Servers->selectRow(row);
}

// Copies every edit field into a TServerFields for the editor's checks, including the hidden web
// port field.
TServerFields TForm_settings::fields() const
{
    TServerFields f;
    f.name = Edt_Name->text();
    f.servername = Edt_Server->text();
    f.checkip = Edt_Checkip->text();
    f.username = Edt_Username->text();
    f.password = Edt_Password->text();
    f.repeatPassword = Edt_RepeatPassword->text();
    f.serverfile = CbxServerfiles->currentText();
    f.webport = Edt_WEBPort->text();
    f.version = CbxServerversion->currentText();
    return f;
}

// CheckFields may change exactly two fields: it clears the repeated password when it differs, and
// it fills an empty check IP with the default. Only these two go back to the controls.
void TForm_settings::takeBackFields(const TServerFields &f)
{
    Edt_Checkip->setText(f.checkip);
    Edt_RepeatPassword->setText(f.repeatPassword);
}

// Does nothing without a selection (for example after a refill cleared it). Otherwise it loads the
// slot from the working copy and enables Save and Delete.
void TForm_settings::LV_ServersClick()
{
    const int slot = SelectedSlot();
    if (slot < 0)
        return;
    const tServer &s = m_editor.WorkingCopy()[slot];
    Edt_Name->setText(s.name);
    Edt_Server->setText(s.servername);
    Edt_Checkip->setText(s.checkip);
    Edt_Username->setText(s.username);
    selectText(CbxServerversion, s.version);
    // Both password fields get the stored password, so saving without retyping passes the equality
    // check.
    Edt_Password->setText(s.password);
    Edt_RepeatPassword->setText(s.password);
    selectText(CbxServerfiles, s.serverfile);
    setRowButtonsEnabled(true);
}

void TForm_settings::Btn_AddClick()
{
    TServerFields f = fields();
    // A slot number of 0 or more means the entry was stored. On failure the editor has already
    // shown the reason, and the table stays as it is.
    const int slot = m_editor.Add(f);
    takeBackFields(f);
    if (slot >= 0)
        fillServerList();
}

void TForm_settings::Btn_EditClick()
{
    TServerFields f = fields();
    // Without a selection SelectedSlot gives -1, and the editor reports that no row is selected.
    const bool saved = m_editor.Save(f, SelectedSlot());
    takeBackFields(f);
    if (!saved)
        return;
    fillServerList();
    // The refill cleared the selection, so Save and Delete are switched off to match.
    setRowButtonsEnabled(false);
}

void TForm_settings::Btn_DeleteClick()
{
    if (!m_editor.Delete(SelectedSlot()))
        return;
    fillServerList();
    setRowButtonsEnabled(false);
}

// Passes the Name field along so the editor can rename the copy when a file of the same name
// already exists.
void TForm_settings::Btn_ImportClick()
{
    const QString picked = m_pickImportFile ? m_pickImportFile() : QString();
    if (picked.isEmpty())
        return;
    const QString name = m_editor.Import(picked, Edt_Name->text());
    // The refill resets the selection to none. The returned name is selected only if the folder
    // listing contains it, so a failed import leaves no file chosen.
    fillServerFiles();
    const int index = CbxServerfiles->findText(name);
    if (index >= 0)
        CbxServerfiles->setCurrentIndex(index);
}

void TForm_settings::BtnOKClick()
{
    TSettingsValues v;
    v.proxy_name = EdtProxyserver->text();
    // -1 when no proxy button is checked; Accept then keeps the stored use_proxy value.
    v.proxyChoice = RBtnnoproxy->isChecked()         ? 0
                    : Rbtnuseautoproxy->isChecked()  ? 1
                    : RBtnproxysettings->isChecked() ? 2
                                                     : -1;
    v.OverrideIEProxy = cbx_overrideIEproxy->isChecked();
    v.proxy_username = EdtUser->text();
    v.proxy_password = EdtPassword->text();
    v.proxy_port = EdtPort->text();
    v.dont_show_connectpanel = Cbx_dont_show_connectdisplay->isChecked();
    v.extended_logging = cbx_extendedlogging->isChecked();
    v.dont_dnscheck = cbx_dont_dnscheck->isChecked();
    v.dont_portcheck = cbx_dont_portcheck->isChecked();
    v.dont_routecheck = cbx_dont_routecheck->isChecked();
    v.connect_after_programstart = cbx_connect_after_programmstart->isChecked();
    v.serverVersion = CbxServerversion->currentText();
    v.port = CBX_ports->currentIndex();
    // Same rule for the port mode: -1 when neither button is checked, and Accept keeps the stored
    // choice.
    v.portChoice = Rbtn_Portlist->isChecked() ? 0 : Rbtn_port_auto->isChecked() ? 1 : -1;
    v.VCOM_overwrite_connection = Chbx_overwrite_connection->isChecked();
    v.VCOM1_name = CB_VCOM1->currentText();
    v.VCOM2_name = CB_VCOM2->currentText();
    v.VCOM1_inactive = CbxInactiveCOM1->isChecked();
    v.VCOM2_inactive = CbxInactiveCOM2->isChecked();
    v.VCOM1_port = Edt_Port1->text();
    v.VCOM2_port = Edt_Port2->text();
    // Accept applies the values, replaces the live server list with the working copy and writes
    // the settings file. accept() then closes the modal dialog with the Accepted result.
    m_editor.Accept(v);
    accept();
}

} // namespace quarvo::client
