/*
 * Builds the "Communication" dialog for two virtual ports: a display tab with one group per port,
 * and a debug tab with each port's debug list, line indicators and buttons. makeGroup and
 * makeDebugPage create the widgets for port 1 or 2 and store them into the public pointer pairs,
 * where number 1 picks the first member of each pair and any other number the second. Refresh
 * reads each TVcomChannel, and the channel's TVcomEndpoint when its port is one, and writes every
 * control. It runs when the window is shown, and while the window is visible it also runs 100 ms
 * after a burst of the bridge's changed signals. The debug tab is hidden again on every show and
 * comes back only through the shortcut.
 */
#include "client/vcom/form_vcom.h"

#include "client/core/settings.h"
#include "client/vcom/vcombridge.h"
#include "client/vcom/vcomendpoint.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace quarvo::client {

namespace {

// A combo box that shows a state and cannot be changed by the user.
QComboBox *stateBox(const QStringList &items)
{
    auto *box = new QComboBox;
    box->addItems(items);
    // With no focus and no mouse events the user cannot open or change the box, while
    // setCurrentIndex from Refresh still works.
    box->setFocusPolicy(Qt::NoFocus);
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    return box;
}

// A disabled check box, so it only shows a state that Refresh sets.
QCheckBox *indicator(const QString &text)
{
    auto *box = new QCheckBox(text);
    box->setEnabled(false);
    return box;
}

// A negative colour removes the style sheet; any other value becomes six lower-case hex digits,
// e.g. 255 gives "#0000ff".
void setColour(QComboBox *box, int colour)
{
    box->setStyleSheet(
        colour < 0
            ? QString()
            : QStringLiteral("QComboBox { background-color: #%1; }").arg(colour, 6, 16, QLatin1Char('0')));
}

// A null result means the channel's port is no TVcomEndpoint, and every caller treats that as "no
// endpoint".
TVcomEndpoint *endpointOf(TVcomChannel &channel)
{
    return qobject_cast<TVcomEndpoint *>(&channel.Port());
}

// Where applications find the port's remote-control endpoint, and whether one holds it.
QString endpointText(TVcomChannel &channel)
{
    const TVcomEndpoint *endpoint = endpointOf(channel);
    QString text = QStringLiteral("RFC 2217: ");
    if (!endpoint)
        return text + QStringLiteral("-");
    // A listening port comes first, then a listen error, then "off"; e.g. port 4000 with a client
    // connected reads "RFC 2217: 4000 (in use)".
    if (const quint16 port = endpoint->ListeningPort())
        return text + QString::number(port) +
               (endpoint->ClientConnected() ? QStringLiteral(" (in use)") : QString());
    if (!endpoint->ListenError().isEmpty())
        return text + QStringLiteral("not available");
    return text + QStringLiteral("off");
}

} // namespace

TForm_VCOM::TForm_VCOM(TVcomPorts &bridge, QWidget *parent) : QDialog(parent), m_bridge(bridge)
{
    setWindowTitle(QStringLiteral("Communication"));
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // The layouts below are sized to fit this fixed size.
    setFixedSize(400, 503);

    PGC = new QTabWidget;
    TBS_Normal = new QWidget;
    auto *normal = new QVBoxLayout(TBS_Normal);
    // Only the COM2 group is kept as a member, because Refresh shows or hides it from the
    // settings.
    normal->addWidget(makeGroup(QStringLiteral("COM1"), 1));
    GbxCOM2 = makeGroup(QStringLiteral("COM2"), 2);
    normal->addWidget(GbxCOM2);
    normal->addStretch();
    PGC->addTab(TBS_Normal, QStringLiteral("Anzeige"));

    TBS_Debug = new QWidget;
    auto *debugPages = new QTabWidget;
    debugPages->addTab(makeDebugPage(1), QStringLiteral("1"));
    debugPages->addTab(makeDebugPage(2), QStringLiteral("2"));
    auto *debugLayout = new QVBoxLayout(TBS_Debug);
    debugLayout->setContentsMargins(0, 0, 0, 0);
    debugLayout->addWidget(debugPages);
    PGC->addTab(TBS_Debug, QStringLiteral("Debug"));

    BtnOK = new QPushButton(QStringLiteral("OK"));
    // OK only hides the dialog, so the object and its controls remain for the next ShowCentred.
    connect(BtnOK, &QPushButton::clicked, this, &QWidget::hide);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BtnOK);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(PGC);
    layout->addLayout(buttons);

    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_D), this);
    connect(shortcut, &QShortcut::activated, this, &TForm_VCOM::ShowDebugTab);

    // The timer is single-shot and starts only while the window is visible and no start is already
    // pending. This gives at most one Refresh per 100 ms during a burst of changes, and none while
    // hidden, because showEvent refreshes anyway.
    m_refresh.setSingleShot(true);
    m_refresh.setInterval(100);
    connect(&m_refresh, &QTimer::timeout, this, &TForm_VCOM::Refresh);
    connect(&m_bridge, &TVcomPorts::changed, this, [this] {
        if (isVisible() && !m_refresh.isActive())
            m_refresh.start();
    });
}

// Builds one port's group and stores its widgets in the member pair chosen by number; the group
// itself takes ownership of them.
QGroupBox *TForm_VCOM::makeGroup(const QString &title, int number)
{
    auto *group = new QGroupBox(title);
    auto *grid = new QGridLayout(group);
    auto *name = new QLabel;
    auto *ip = new QLabel;
    auto *port = new QLabel;
    auto *use = stateBox({QStringLiteral("not in use"), QStringLiteral("in use")});
    auto *link = stateBox({QStringLiteral("not connected"), QStringLiteral("connected")});
    grid->addWidget(new QLabel(QStringLiteral("VCOM")), 0, 0);
    grid->addWidget(name, 0, 1);
    grid->addWidget(use, 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("IP:")), 1, 0);
    grid->addWidget(ip, 1, 1);
    grid->addWidget(link, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Port:")), 2, 0);
    grid->addWidget(port, 2, 1);
    // Placing the label in the third column of the port row means it needs no row of its own.
    auto *endpoint = new QLabel; // "RFC 2217: ..." beside the port, so the group keeps its height
    grid->addWidget(endpoint, 2, 2);

    auto *dataBox = new QGroupBox(QStringLiteral("Data"));
    auto *dataGrid = new QGridLayout(dataBox);
    auto *received = new QLabel(QStringLiteral("0"));
    auto *sent = new QLabel(QStringLiteral("0"));
    received->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    sent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    dataGrid->addWidget(new QLabel(QStringLiteral("Receive (LAN > VCOM):")), 0, 0);
    dataGrid->addWidget(received, 0, 1);
    dataGrid->addWidget(new QLabel(QStringLiteral("Bytes")), 0, 2);
    dataGrid->addWidget(new QLabel(QStringLiteral("Send (VCOM > LAN):")), 1, 0);
    dataGrid->addWidget(sent, 1, 1);
    dataGrid->addWidget(new QLabel(QStringLiteral("Bytes")), 1, 2);
    grid->addWidget(dataBox, 3, 0, 1, 3);

    (number == 1 ? LbVCOM : LbVCOM2) = name;
    (number == 1 ? LbIP : LbIP2) = ip;
    (number == 1 ? LbPort : LbPort2) = port;
    (number == 1 ? LbRfc2217 : LbRfc22172) = endpoint;
    (number == 1 ? CbxVCOMUse : CbxVCOMUse2) = use;
    (number == 1 ? CbxTCPConnect : CbxTCPConnect2) = link;
    (number == 1 ? LbRecBytes : LbRecBytes2) = received;
    (number == 1 ? LbSendBytes : LbSendBytes2) = sent;
    return group;
}

// The view shows the bridge's DebugList for this port and does not own that model; Clear and the
// model's own updates reach the view directly, without Refresh.
QWidget *TForm_VCOM::makeDebugPage(int number)
{
    auto *page = new QWidget;
    auto *list = new QTableView;
    list->setModel(&m_bridge.DebugList(number));
    list->setShowGrid(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->verticalHeader()->hide();
    // Widens the second column to 400 pixels.
    list->horizontalHeader()->resizeSection(1, 400);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);

    auto *tcp = indicator(QStringLiteral("TCP Connect"));
    auto *dtr = indicator(QStringLiteral("DTR"));
    auto *rts = indicator(QStringLiteral("RTS"));
    auto *cts = indicator(QStringLiteral("CTS"));
    auto *dcd = indicator(QStringLiteral("DCD"));
    auto *dsr = indicator(QStringLiteral("DSR"));
    auto *ri = indicator(QStringLiteral("RI"));
    auto *clear = new QPushButton(QStringLiteral("Clear"));
    auto *disc = new QPushButton(QStringLiteral("DiscTCP"));
    auto *save = new QPushButton(QStringLiteral("Save trace..."));
    connect(clear, &QPushButton::clicked, this, [this, number] { m_bridge.DebugList(number).Clear(); });
    // Hands the channel back to the bridge through ReleaseVcom.
    connect(disc, &QPushButton::clicked, this,
            [this, number] { m_bridge.ReleaseVcom(m_bridge.Channel(number)); });
    connect(save, &QPushButton::clicked, this, [this, number] {
        const QString name = m_bridge.Channel(number).ComName;
        // The default file lies in the home folder and is named after the port, e.g.
        // "COM5-trace.txt". A cancelled dialog returns an empty path, and nothing is saved.
        const QString path = QFileDialog::getSaveFileName(
            this, QStringLiteral("Save trace"), QDir::home().filePath(name + QStringLiteral("-trace.txt")),
            QStringLiteral("Text files (*.txt);;All files (*)"));
        if (!path.isEmpty())
            SaveTrace(number, path);
    });

    // The link and the application's lines, then the device's lines, then the buttons.
    auto *outputs = new QHBoxLayout;
    // Output indicators (link, DTR, RTS) form one row and the device's inputs form another,
    // matching the comment above.
    for (QWidget *w : std::initializer_list<QWidget *>{tcp, dtr, rts})
        outputs->addWidget(w);
    outputs->addStretch();
    auto *inputs = new QHBoxLayout;
    for (QWidget *w : std::initializer_list<QWidget *>{cts, dsr, dcd, ri})
        inputs->addWidget(w);
    inputs->addStretch();
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(clear);
    buttons->addWidget(disc);
    buttons->addWidget(save);
    auto *layout = new QVBoxLayout(page);
    layout->addWidget(list);
    layout->addLayout(outputs);
    layout->addLayout(inputs);
    layout->addLayout(buttons);

    (number == 1 ? LV_Debug : LV_Debug2) = list;
    (number == 1 ? CheckBoxTCPConnect : CheckBoxTCPConnect2) = tcp;
    (number == 1 ? CheckBoxCTS : CheckBoxCTS2) = cts;
    (number == 1 ? CheckBoxDCD : CheckBoxDCD2) = dcd;
    (number == 1 ? CheckBoxDSR : CheckBoxDSR2) = dsr;
    (number == 1 ? BtnClear : BtnClear2) = clear;
    (number == 1 ? BtnDiscTCP : BtnDiscTCP2) = disc;
    (number == 1 ? CheckBoxDTR : CheckBoxDTR2) = dtr;
    (number == 1 ? CheckBoxRTS : CheckBoxRTS2) = rts;
    (number == 1 ? CheckBoxRI : CheckBoxRI2) = ri;
    (number == 1 ? BtnSaveTrace : BtnSaveTrace2) = save;
    // Whether a trace can be saved is decided once, when the page is built; Refresh does not
    // change it.
    save->setEnabled(endpointOf(m_bridge.Channel(number)) != nullptr);
    return page;
}

void TForm_VCOM::ShowCentred(QWidget *over)
{
    if (over) {
        const QRect frame = over->frameGeometry();
        // Moves the dialog so that its centre lies on the centre of the other window's frame; with
        // a null window it opens where it was.
        move(frame.center() - rect().center());
    }
    show();
    raise();
    activateWindow();
}

void TForm_VCOM::ShowDebugTab()
{
    // The tab must be made visible before it can be made current.
    PGC->setTabVisible(PGC->indexOf(TBS_Debug), true);
    PGC->setCurrentWidget(TBS_Debug);
}

void TForm_VCOM::showEvent(QShowEvent *event)
{
    // Hides the debug tab again on each show, so the tab needs the shortcut every time.
    PGC->setTabVisible(PGC->indexOf(TBS_Debug), false);
    PGC->setCurrentIndex(0);
    // Refreshing before the base class shows the window means stale values never appear.
    Refresh();
    QDialog::showEvent(event);
}

void TForm_VCOM::Refresh()
{
    // COM2's group is hidden when the settings say that port is absent.
    GbxCOM2->setVisible(m_bridge.Settings().VCOM2_present);
    for (int number : {1, 2}) {
        TVcomChannel &channel = m_bridge.Channel(number);
        const bool first = number == 1;
        (first ? LbVCOM : LbVCOM2)->setText(channel.ComName);
        (first ? LbIP : LbIP2)->setText(m_bridge.DeviceIP);
        (first ? LbPort : LbPort2)->setText(channel.TcpPort);
        QComboBox *use = first ? CbxVCOMUse : CbxVCOMUse2;
        // Index 1 ("in use") while the virtual port is open.
        use->setCurrentIndex(channel.Port().PortOpen() ? 1 : 0);
        setColour(use, channel.Colour);
        const bool connected = channel.TcpConnected();
        (first ? CbxTCPConnect : CbxTCPConnect2)->setCurrentIndex(connected ? 1 : 0);
        (first ? LbRecBytes : LbRecBytes2)->setText(QString::number(channel.RxTotal));
        (first ? LbSendBytes : LbSendBytes2)->setText(QString::number(channel.TxTotal));
        (first ? CheckBoxTCPConnect : CheckBoxTCPConnect2)->setChecked(channel.ShownTcpConnect);
        (first ? CheckBoxCTS : CheckBoxCTS2)->setChecked(channel.InputLines.cts);
        (first ? CheckBoxDSR : CheckBoxDSR2)->setChecked(channel.InputLines.dsr);
        (first ? CheckBoxDCD : CheckBoxDCD2)->setChecked(channel.InputLines.dcd);
        QLabel *endpointLabel = first ? LbRfc2217 : LbRfc22172;
        endpointLabel->setText(endpointText(channel));
        const TVcomEndpoint *endpoint = endpointOf(channel);
        // The tooltip shows the local URL while listening and the listen error otherwise, which
        // may be empty. It is empty when there is no endpoint.
        endpointLabel->setToolTip(
            endpoint && endpoint->ListeningPort()
                ? QStringLiteral("rfc2217://127.0.0.1:%1").arg(endpoint->ListeningPort())
            : endpoint ? endpoint->ListenError()
                       : QString());
        // Without an endpoint, DTR and RTS come from the channel's own values, and RI comes from a
        // default-constructed Lines.
        const TVcomEndpoint::Lines lines = endpoint ? endpoint->LineStates() : TVcomEndpoint::Lines{};
        (first ? CheckBoxDTR : CheckBoxDTR2)->setChecked(endpoint ? lines.dtr : channel.Dtr);
        (first ? CheckBoxRTS : CheckBoxRTS2)->setChecked(endpoint ? lines.rts : channel.Rts);
        (first ? CheckBoxRI : CheckBoxRI2)->setChecked(lines.ri);
    }
}

bool TForm_VCOM::SaveTrace(int number, const QString &path)
{
    TVcomEndpoint *endpoint = endpointOf(m_bridge.Channel(number));
    // This message is preset so that a port without an endpoint reports a reason; when the save
    // fails, Save supplies the reason instead.
    QString error = QStringLiteral("this port keeps no trace");
    if (endpoint && endpoint->Trace().Save(path, &error))
        return true;
    QMessageBox::warning(this, windowTitle(),
                         QStringLiteral("The trace could not be saved to %1: %2").arg(path, error));
    return false;
}

} // namespace quarvo::client
