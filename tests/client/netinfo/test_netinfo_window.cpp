// The network information window on the offscreen platform, over recorded kernel answers: actions with
// their captions and shortcuts, the tool bar's "Statistics" button, the list's pop-ups, sorting by a
// header click, the caption, hiding on close, the tray icon and the view settings kept across windows.
// Screenshots of the connections and route tables go to <build>/screenshots.
#include "client/netinfo/form_networkinfo.h"
#include "platform/registry.h"
#include "tests/client/netinfo/recordedtables.h"
#include "tests/support/testsupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client::netinfo;

// Lets gtest print a QString in failure messages as its text in quotes instead of in its generic
// form; the same overload sits in each test file that compares QStrings.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

QString screenshotFolder()
{
    const QString folder = qEnvironmentVariable("QUARVO_BIN_DIR") + QStringLiteral("/../screenshots");
    QDir().mkpath(folder);
    return QDir::cleanPath(folder);
}

// Owns the recorded tables and the form built over them, and collects what the form reports: every
// showError text lands in errors, and a terminateApplication call sets terminated. The form is
// declared last, so it is destroyed first, while the tables it points at and the members its
// lambdas write to still exist. The lambdas hold this, so a Window must stay where it was built.
struct Window
{
    // The recorded kernel answers the form reads; tests change closeResult here and read closed to
    // see what the form asked the kernel to close.
    test::TRecordedTables tables{test::recordedFolder()};
    QStringList errors;
    bool terminated = false;
    std::unique_ptr<TForm_networkinfo> form;
    // readSettings goes straight into the options. adjust runs after every default is set, so it
    // can replace any of them, as the support report test does with saveSupportReport and
    // tunnelChanges.
    explicit Window(bool readSettings = false,
                    const std::function<void(TNetInfoWindowOptions &)> &adjust = {})
    {
        TNetInfoWindowOptions o;
        // Only a pointer is handed over, so tables must outlive form, which the member order
        // guarantees.
        o.environment.tables = &tables;
        o.environment.resolver = {};
        o.environment.hostName = QStringLiteral("ws1");
        // No port number gets a service name, whatever the protocol flag.
        o.environment.serviceName = [](quint16, bool) { return QString(); };
        // A fixed English (US) locale keeps the list's formatted numbers and texts the same on
        // every machine the tests run on.
        o.environment.locale = QLocale(QLocale::English, QLocale::UnitedStates);
        o.environment.showError = [this](const QString &t) { errors << t; };
        o.applicationColor = 0x00A05020; // blue-ish, as 0x00BBGGRR
        o.applicationTitle = QStringLiteral("Vanterm");
        o.terminateApplication = [this] { terminated = true; };
        o.readSettings = readSettings;
        if (adjust)
            adjust(o);
        // Built only after every option, including those set by adjust, is in place.
        form = std::make_unique<TForm_networkinfo>(o);
    }
    TNetworkInfo &logic() { return form->Logic(); }
    // Separators become "-", so one list shows a menu's layout, for example {"&Save", "Save
    // &As...", "-", "&Close"}.
    QStringList menuTexts(QMenu *menu)
    {
        QStringList texts;
        for (QAction *a : menu->actions())
            texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return texts;
    }
};

} // namespace

TEST(NetInfoWindow, ActionsMenusAndShortcuts)
{
    Window w;
    TForm_networkinfo &f = *w.form;
    struct Expected
    {
        QAction *action;
        const char *text;
        QKeySequence shortcut;
    };
    const Expected actions[] = {
        {f.actSave, "&Save", QKeySequence("Ctrl+S")},
        {f.actSaveAs, "Save &As...", {}},
        {f.actExit, "E&xit", {}},
        {f.actToolBar, "&Toolbar", {}},
        {f.actStatusBar, "Status &Bar", {}},
        {f.actAutoRefresh, "AutoRefre&sh", QKeySequence("Ctrl+R")},
        {f.actRefresh, "&Refresh", QKeySequence("F5")},
        {f.actByName, "By Na&me", QKeySequence("Ctrl+M")},
        {f.actAllEndpoints, "A&ll Endpoints", QKeySequence("Ctrl+A")},
        {f.actCloseConnection, "Clo&se Connection", QKeySequence("Ctrl+K")},
        {f.actOpen, "&Open", {}},
        {f.actTerminate, "E&xit", {}},
    };
    for (const Expected &e : actions) {
        EXPECT_EQ(e.action->text(), QLatin1String(e.text));
        EXPECT_EQ(e.action->shortcut(), e.shortcut) << e.text;
    }
    // Ten captions in table order; the loop below indexes this array by type, so it relies on
    // TableTypeCount being at most 10.
    const char *const tables[] = {"&NIC Table",     "&ARP Table",         "IP A&ddress Table",
                                  "R&oute Table",   "Conn&ections Table", "Inter&face Statistics",
                                  "&IP Statistics", "I&CMP Statistics",   "TC&P Statistics",
                                  "&UDP Statistics"};
    // Each table action carries its type as data and Alt+<type> as shortcut; for example the route
    // table, index 3, is "R&oute Table" on Alt+3.
    for (int type = 0; type < TableTypeCount; ++type) {
        EXPECT_EQ(f.actTable[type]->text(), QLatin1String(tables[type]));
        EXPECT_EQ(f.actTable[type]->data().toInt(), type);
        EXPECT_EQ(f.actTable[type]->shortcut(), QKeySequence(QStringLiteral("Alt+%1").arg(type)));
    }
    // Only direct children of the menu bar count, so any menu nested inside File or View does not
    // raise the count above two.
    const QList<QMenu *> menus = f.menuBar()->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->title(), "&File");
    EXPECT_EQ(w.menuTexts(menus[0]), QStringList({"&Save", "Save &As...", "-", "&Close"}));
    EXPECT_EQ(menus[1]->title(), "&View");
    QStringList view = {"&Toolbar", "Status &Bar", "-", "AutoRefre&sh", "-"};
    for (const char *t : tables)
        view << QLatin1String(t);
    view << "-"
         << "&Refresh"
         << "-"
         << "C&hanges since connect...";
    EXPECT_EQ(w.menuTexts(menus[1]), view);
    // The caption with no report file yet; the header click test shows it changing once a file is
    // saved.
    EXPECT_EQ(f.windowTitle(), "Networkinformation");

    // Shown, the window runs the action of its table: the route table.
    f.show();
    // Waiting until the window is exposed lets the show handling run, which selects the route
    // table and fills the list before the checks below.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    EXPECT_EQ(w.logic().CurrentType(), TypeRoute);
    EXPECT_EQ(f.StatusPanel0->text(), "Ready");
    EXPECT_EQ(f.StatusPanel1->text(), "Route Table");
    EXPECT_EQ(f.ListView->model()->columnCount(), 6);
    EXPECT_EQ(f.ListView->header()->sectionSize(1), 150);

    // Alt+4 shows the connections; Ctrl+A in the list toggles "All Endpoints".
    f.ListView->setFocus();
    QTest::keyClick(f.ListView, Qt::Key_4, Qt::AltModifier);
    EXPECT_EQ(w.logic().CurrentType(), TypeConnections);
    EXPECT_TRUE(f.actTable[TypeConnections]->isChecked());
    // The state before Ctrl+A decides the row count after F5. If all endpoints were shown, the
    // toggle turns them off and 2 rows remain; otherwise it turns them on and 6 rows show.
    const bool all = w.logic().ShowAllEndpoints();
    QTest::keyClick(f.ListView, Qt::Key_A, Qt::ControlModifier);
    EXPECT_NE(w.logic().ShowAllEndpoints(), all);
    // F5 refreshes, so the model is rebuilt with the toggled setting.
    QTest::keyClick(f.ListView, Qt::Key_F5);
    EXPECT_EQ(f.ListView->model()->rowCount(), all ? 2 : 6);

    // The "Statistics" button shows the next table, after 9 comes 0.
    QTest::keyClick(f.ListView, Qt::Key_9, Qt::AltModifier);
    EXPECT_EQ(w.logic().CurrentType(), TypeUDP);
    f.btnStatistics->click();
    EXPECT_EQ(w.logic().CurrentType(), TypeNIC);
    f.btnStatistics->click();
    EXPECT_EQ(w.logic().CurrentType(), TypeARP);
    EXPECT_EQ(f.btnStatistics->menu()->actions().size(), TableTypeCount);

    // Closing only hides it.
    f.close();
    // The form object survives the close. No showError call came during the whole run.
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('\n').toStdString();
}

TEST(NetInfoWindow, SupportReportAndChangesSinceConnect)
{
    // A second recorded set, separate from the window's, serves as the changes source. The
    // snapshot and the later read come from the same recording, so the route and address lines
    // cannot differ.
    test::TRecordedTables changesTables{test::recordedFolder()};
    TTunnelChanges changes;
    // Both the snapshot and the later comparison read this same missing resolver file.
    changes.SetSource(&changesTables, QStringLiteral("/nonexistent/resolv.conf"));
    QList<QWidget *> asked;
    // asked records the parent widget each report request gets.
    Window w(false, [&](TNetInfoWindowOptions &o) {
        o.saveSupportReport = [&asked](QWidget *parent) { asked << parent; };
        o.tunnelChanges = &changes;
    });
    TForm_networkinfo &f = *w.form;
    QMenu *file = f.menuBar()->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly).value(0);
    ASSERT_TRUE(file);
    // With the report offered, the File menu gains its item between two separators, ahead of
    // "&Close".
    EXPECT_EQ(w.menuTexts(file),
              QStringList({"&Save", "Save &As...", "-", "Save support &report...", "-", "&Close"}));
    QAction *report = f.findChild<QAction *>("mnuSupportReport");
    ASSERT_TRUE(report);
    report->trigger();
    // Exactly one request, with the form itself as parent.
    EXPECT_EQ(asked, QList<QWidget *>{&f});

    // Before any connect there is nothing to compare with; after the snapshot the recorded tables have
    // not changed.
    f.findChild<QAction *>("mnuChangesSinceConnect")->trigger();
    // The changes window is a child of the form, found by its object name.
    QWidget *window = f.findChild<QWidget *>("ChangesSinceConnect");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    auto *text = window->findChild<QPlainTextEdit *>("TextChanges");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->toPlainText(), TTunnelChanges::NoSnapshotText);
    changes.TakeSnapshot();
    // ShowTunnelChanges refills the same text field after the snapshot; the same window is read
    // again.
    f.ShowTunnelChanges();
    // Expected: a heading that ends with the snapshot's time in parentheses, then NoChangesText.
    const QStringList lines = text->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 2) << text->toPlainText().toStdString();
    EXPECT_TRUE(lines[0].startsWith("Changes since the snapshot taken before the tunnel started ("));
    EXPECT_EQ(lines[1], TTunnelChanges::NoChangesText);
    window->grab().save(screenshotFolder() + QStringLiteral("/netinfo-changes-since-connect.png"));

    // Without the report offered, the File menu has no such item.
    Window plain;
    // The default options set no saveSupportReport, and no action of that name exists then.
    EXPECT_FALSE(plain.form->findChild<QAction *>("mnuSupportReport"));
}

TEST(NetInfoWindow, ListPopupsAndCloseConnection)
{
    Window w;
    TForm_networkinfo &f = *w.form;
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    // Built right after showing, while the route table is current.
    EXPECT_TRUE(w.form->BuildListViewPopup()->isEmpty()) << "the route table has no pop-up";

    f.actTable[TypeConnections]->trigger();
    // Rebuilds the pop-up on each call, so its texts follow the table that is current at that
    // moment.
    const auto popupTexts = [&] { return w.menuTexts(f.BuildListViewPopup()); };
    EXPECT_EQ(popupTexts(), QStringList({"By Na&me", "A&ll Endpoints", "-", "Clo&se Connection"}));
    // Close Connection only for a selected established TCPv4 row.
    const QAbstractItemModel *model = f.ListView->model();
    // -1 means no such row yet. Only the first ESTABLISHED and the first LISTENING row in column 3
    // are kept.
    int established = -1, listening = -1;
    for (int r = 0; r < model->rowCount(); ++r) {
        if (model->index(r, 3).data().toString() == "ESTABLISHED" && established < 0)
            established = r;
        if (model->index(r, 3).data().toString() == "LISTENING" && listening < 0)
            listening = r;
    }
    ASSERT_GE(established, 0);
    ASSERT_GE(listening, 0);
    // The pop-up build is what sets Close Connection's enabled state, so it is rebuilt after each
    // selection before the check.
    f.SelectRow(listening);
    f.BuildListViewPopup();
    EXPECT_FALSE(f.actCloseConnection->isEnabled());
    f.SelectRow(established);
    f.BuildListViewPopup();
    EXPECT_TRUE(f.actCloseConnection->isEnabled());
    // The system refuses: its text is shown and the row stays.
    w.tables.closeResult = EPERM;
    const int rows = model->rowCount();
    f.actCloseConnection->trigger();
    EXPECT_EQ(w.errors, QStringList{"Operation not permitted"});
    EXPECT_EQ(model->rowCount(), rows);
    // Accepted: the row goes.
    w.tables.closeResult = 0;
    f.actCloseConnection->trigger();
    EXPECT_EQ(model->rowCount(), rows - 1);
    // Both attempts reached the tables, the refused one too, so closed holds two entries; the last
    // one is the established connection.
    ASSERT_EQ(w.tables.closed.size(), 2u);
    EXPECT_EQ(w.tables.closed.back().state, sockdiag::TcpEstablished);

    // Interface statistics: "All", a separator and one radio item per interface.
    f.actTable[TypeInterface]->trigger();
    // Entry 0 is "All", entry 1 the separator, then one entry per interface in the recording's
    // order.
    EXPECT_EQ(popupTexts(), QStringList({"All", "-", "lo", "qni1 (veth)", "qni0 (veth)"}));
    QMenu *popup = f.BuildListViewPopup();
    EXPECT_TRUE(popup->actions().at(0)->isChecked());
    // Index 2 is the first interface entry, as 0 is "All" and 1 is the separator.
    popup->actions().at(2)->trigger(); // lo: the recorded namespace's loopback connection
    EXPECT_EQ(w.logic().InterfaceFilter(), 1);
    // Row 0, column 1 reads 172 with only lo counted and 614 with all interfaces, as the values at
    // 263 show.
    EXPECT_EQ(model->index(0, 1).data().toString(), "172");
    popup = f.BuildListViewPopup();
    EXPECT_FALSE(popup->actions().at(0)->isChecked());
    EXPECT_TRUE(popup->actions().at(2)->isChecked());
    popup->actions().at(0)->trigger();
    EXPECT_EQ(model->index(0, 1).data().toString(), "614");
}

TEST(NetInfoWindow, HeaderClickSortsAndTheCaptionFollowsTheReportFile)
{
    // The temporary directory and the saved report go away when the test ends.
    QTemporaryDir dir;
    Window w;
    TForm_networkinfo &f = *w.form;
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    QHeaderView *header = f.ListView->header();
    // A point 5 pixels inside header section 5, halfway down the header.
    const QPoint metric(header->sectionViewportPosition(5) + 5, header->height() / 2);
    // The first click sorts ascending (row 0 holds "0"); the second click on the same section
    // turns it to descending (row 0 holds "1024").
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, metric);
    EXPECT_TRUE(header->isSortIndicatorShown());
    EXPECT_EQ(header->sortIndicatorSection(), 5);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_EQ(f.ListView->model()->index(0, 5).data().toString(), "0");
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, metric);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(f.ListView->model()->index(0, 5).data().toString(), "1024");

    // Given "routes", SaveAsFile writes "routes.txt", and the caption becomes the application
    // title, " - " and that full path.
    ASSERT_TRUE(w.logic().SaveAsFile(dir.filePath("routes")));
    EXPECT_EQ(f.windowTitle(), "Vanterm - " + dir.filePath("routes.txt"));
}

TEST(NetInfoWindow, ViewSettingsAndTrayIcon)
{
    test::ScopedRoot root;
    {
        RegistryKey reg(Hive::CurrentUser);
        ASSERT_TRUE(reg.openKey("\\Software\\Veltrana\\Vanterm", true));
        // With CloseToTray set, actExit reads "&Close" and a tray icon with its own menu exists.
        // ShowToolBar 0 hides the tool bar. LastFile goes into the caption. StatType 6 is not used
        // for opening, as the check at 309 shows.
        reg.writeInteger("CloseToTray", 1);
        reg.writeInteger("ShowToolBar", 0);
        reg.writeInteger("StatType", 6);
        reg.writeString("LastFile", "/tmp/last.txt");
    }
    {
        // readSettings on: the form reads the stored values above when it is built.
        Window w(true);
        TForm_networkinfo &f = *w.form;
        EXPECT_EQ(f.actExit->text(), "&Close");
        ASSERT_NE(f.TrayIcon, nullptr);
        EXPECT_EQ(w.menuTexts(f.TrayMenu), QStringList({"&Open", "E&xit"}));
        EXPECT_EQ(f.windowTitle(), "Vanterm - /tmp/last.txt");
        f.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
        EXPECT_FALSE(f.ToolBar->isVisible());
        EXPECT_EQ(w.logic().CurrentType(), TypeRoute) << "the window opens on the route table";
        // The last table chosen is the one stored when the form is destroyed.
        f.actTable[TypeTCP]->trigger();
        f.hide();
        // actOpen shows the hidden window again, and actTerminate calls terminateApplication.
        f.actOpen->trigger();
        EXPECT_TRUE(f.isVisible());
        f.actTerminate->trigger();
        EXPECT_TRUE(w.terminated);
        // A geometry set just before destruction, so a Position value is written; the check below
        // looks only at its size, 16 bytes.
        f.setGeometry(40, 50, 700, 400);
    }
    // Destroyed: the settings were written.
    RegistryKey reg(Hive::CurrentUser);
    // The Window block has ended, so the form's destructor has already written these values.
    ASSERT_TRUE(reg.openKeyReadOnly("\\Software\\Veltrana\\Vanterm"));
    EXPECT_EQ(reg.readInteger("StatType"), TypeTCP);
    EXPECT_EQ(reg.readInteger("ShowToolBar"), 0);
    EXPECT_EQ(reg.readInteger("CloseToTray"), 1);
    EXPECT_EQ(reg.readString("LastFile"), "/tmp/last.txt");
    EXPECT_EQ(reg.readBinary("Position").size(), 16);
}

// The pictures show a person the route table and the connections with one selected: every row and
// column of the table lies inside the list, every caption shows whole, the selected row is drawn
// highlighted, and the file holds the window as it was drawn.
TEST(NetInfoWindow, ScreenshotsShowTheWholeTables)
{
    Window w;
    TForm_networkinfo &f = *w.form;
    // A size at which, as expectWholeTable checks, both tables fit without scrolling.
    f.resize(1100, 420);
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    // Checks that every cell's visual rectangle lies inside the list's viewport, and that every
    // header section is at least as wide as its caption in the header's font.
    const auto expectWholeTable = [&](const char *what) {
        const QAbstractItemModel *model = f.ListView->model();
        ASSERT_GT(model->rowCount(), 0) << what;
        const QRect viewport = f.ListView->viewport()->rect();
        for (int row = 0; row < model->rowCount(); ++row)
            for (int column = 0; column < model->columnCount(); ++column)
                EXPECT_TRUE(viewport.contains(f.ListView->visualRect(model->index(row, column))))
                    << what << ": row " << row << " column " << column;
        const QHeaderView *header = f.ListView->header();
        for (int column = 0; column < model->columnCount(); ++column) {
            const QString caption = model->headerData(column, Qt::Horizontal).toString();
            EXPECT_GE(header->sectionSize(column), header->fontMetrics().horizontalAdvance(caption))
                << what << ": " << caption.toStdString();
        }
    };
    // Grabs the window, saves it, and reads the file back: its pixel size must equal the widget
    // size times devicePixelRatio. The grabbed image is returned for pixel checks.
    const auto save = [&](const QString &name) {
        const QPixmap shot = f.grab();
        const QString path = screenshotFolder() + "/" + name;
        EXPECT_TRUE(shot.save(path));
        EXPECT_EQ(QImage(path).size(), f.size() * f.devicePixelRatio());
        return shot.toImage();
    };

    expectWholeTable("routes");
    save("netinfo_routes.png");

    f.actTable[TypeConnections]->trigger();
    // Row 1 is selected so the screenshot and the highlight check below have a selected row.
    f.SelectRow(1);
    expectWholeTable("connections");
    const QImage shot = save("netinfo_connections.png");
    const QRect selected = f.ListView->visualRect(f.ListView->model()->index(1, 0));
    // A point 2 pixels inside the left edge of row 1 at its vertical centre, mapped from the
    // viewport into window coordinates. It is then scaled by devicePixelRatio to address the
    // image's pixels.
    const QPoint inShot =
        f.ListView->viewport()->mapTo(&f, QPoint(selected.left() + 2, selected.center().y()));
    const QColor drawn = shot.pixelColor(inShot * f.devicePixelRatio());
    const QPalette palette = f.ListView->palette();
    // Either highlight colour is accepted, since the list may or may not be drawn as the active
    // window.
    EXPECT_TRUE(drawn == palette.color(QPalette::Active, QPalette::Highlight) ||
                drawn == palette.color(QPalette::Inactive, QPalette::Highlight))
        << "the selected row is drawn highlighted, not " << drawn.name().toStdString();
}
