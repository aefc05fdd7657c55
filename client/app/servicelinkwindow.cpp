/*
 * Builds the service link's diagnostic window: a read-only trace view fed by both the link and the
 * portal, with buttons that call the link's single operations, the service manager for the current
 * service name, and the portal's get and set queries with the edit field's text. The trace first
 * copies the link's earlier entries, then follows both objects' traceAdded signals, so it also
 * shows what happened before the window was made. Each button's outcome joins the trace as a row
 * that note starts with "-- ".
 */
#include "client/app/servicelinkwindow.h"

#include "client/connection/ovpnconnector.h"
#include "client/connection/portalinfo.h"
#include "client/connection/servicemanager.h"
#include "client/core/settings.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quarvo::client {

TServiceLinkWindow::TServiceLinkWindow(TForm_ovpn_connector &link, TPortalInfo &portal, QWidget *parent)
    : QWidget(parent, Qt::Window), m_link(link), m_portal(portal)
{
    setWindowTitle(QStringLiteral("Service link"));
    resize(640, 420);
    auto *layout = new QVBoxLayout(this);
    Memo1 = new QPlainTextEdit(this);
    Memo1->setReadOnly(true);
    // The trace keeps at most 5000 rows; the oldest rows drop off the top as new ones arrive.
    Memo1->setMaximumBlockCount(5000);
    Memo1->setFont(QFont(QStringLiteral("Monospace"), 9));
    // Stretch factor 1 gives the trace all the height the button grid does not need.
    layout->addWidget(Memo1, 1);

    auto *buttons = new QGridLayout;
    auto add = [&](const QString &text, int row, int column) {
        auto *b = new QPushButton(text, this);
        buttons->addWidget(b, row, column);
        return b;
    };
    Btn_Connect = add(QStringLiteral("Connect"), 0, 0);
    Btn_Disconnect = add(QStringLiteral("Disconnect"), 0, 1);
    Btn_State = add(QStringLiteral("State"), 0, 2);
    Btn_HoldRelease = add(QStringLiteral("Hold release"), 0, 3);
    Btn_Stop = add(QStringLiteral("Stop"), 0, 4);
    Btn_ServiceStatus = add(QStringLiteral("Service status"), 1, 0);
    Btn_ServiceStart = add(QStringLiteral("Start service"), 1, 1);
    Btn_ServiceStop = add(QStringLiteral("Stop service"), 1, 2);
    Btn_ServiceRestart = add(QStringLiteral("Restart service"), 1, 3);
    Edt_qvoCommand = new QLineEdit(this);
    Edt_qvoCommand->setPlaceholderText(QStringLiteral("user=..."));
    // The edit field spans columns 0 to 2 of the third row, so the two query buttons sit beside it
    // in columns 3 and 4.
    buttons->addWidget(Edt_qvoCommand, 2, 0, 1, 3);
    Btn_qvoGet = add(QStringLiteral("getinfo"), 2, 3);
    Btn_qvoSet = add(QStringLiteral("setinfo"), 2, 4);
    layout->addLayout(buttons);

    // Received lines carry their CR in the trace; one entry is one row here.
    auto show = [this](QString entry) {
        if (entry.endsWith(QLatin1Char('\r')))
            entry.chop(1);
        Memo1->appendPlainText(entry);
    };
    // Entries traced before this window existed are shown first, so the view keeps the trace's
    // order.
    for (const QString &entry : link.Memo1())
        show(entry);
    // Memo1 is the connection's context object, so the connection goes away with the view.
    connect(&link, &TForm_ovpn_connector::traceAdded, Memo1, show);
    // Portal answers end their lines with CR LF: one row per line.
    connect(&portal, &TPortalInfo::traceAdded, Memo1, [show](const QString &entry) {
        // The const entry is copied so replace can work on it; empty rows, such as the one after a
        // final CR LF, are skipped. Example: "a\r\nb\r\n" gives the rows "a" and "b".
        for (const QString &row : QString(entry)
                                      .replace(QLatin1String("\r\n"), QLatin1String("\n"))
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            show(row);
    });
    connect(Btn_qvoGet, &QPushButton::clicked, this, [this] { m_portal.GetCommand(Edt_qvoCommand->text()); });
    connect(Btn_qvoSet, &QPushButton::clicked, this, [this] { m_portal.SetCommand(Edt_qvoCommand->text()); });
    connect(Btn_Connect, &QPushButton::clicked, this, [this] {
        note(m_link.ConnectService() ? QStringLiteral("connected") : QStringLiteral("not connected"));
    });
    connect(Btn_Disconnect, &QPushButton::clicked, this, [this] { m_link.DisconnectService(); });
    connect(Btn_State, &QPushButton::clicked, this, [this] { m_link.QueryState(); });
    connect(Btn_HoldRelease, &QPushButton::clicked, this, [this] { m_link.HoldRelease(); });
    connect(Btn_Stop, &QPushButton::clicked, this, [this] { m_link.SendStop(); });
    connect(Btn_ServiceStatus, &QPushButton::clicked, this, [this] {
        // The status appears as the service manager's status value cast to int, not as a name.
        note(QStringLiteral("service state %1")
                 .arg(int(servicemanager::ServiceGetStatus(QString(), CurrentServiceName()))));
    });
    connect(Btn_ServiceStart, &QPushButton::clicked, this, [this] {
        note(servicemanager::ServiceStartAndWait(QString(), CurrentServiceName())
                 ? QStringLiteral("service started")
                 : QStringLiteral("service not started"));
    });
    connect(Btn_ServiceStop, &QPushButton::clicked, this, [this] {
        note(servicemanager::ServiceStopAndWait(QString(), CurrentServiceName())
                 ? QStringLiteral("service stopped")
                 : QStringLiteral("service not stopped"));
    });
    connect(Btn_ServiceRestart, &QPushButton::clicked, this, [this] {
        note(servicemanager::ServiceRestart(QString(), CurrentServiceName())
                 ? QStringLiteral("service restarted")
                 : QStringLiteral("service not restarted"));
    });
}

void TServiceLinkWindow::note(const QString &text)
{
    Memo1->appendPlainText(QStringLiteral("-- ") + text);
}

} // namespace quarvo::client
