// "Check address..." in the network information window on the offscreen platform: the File menu's entry,
// the connection row's pop-up for its remote address, and the view that shows the answer. The answers
// come from the check's judgement of kernel answers recorded in a namespace; the view's screenshot goes to
// <build>/screenshots/check-address.png.
#include "client/connection/addresscheck.h"
#include "client/netinfo/form_addresscheck.h"
#include "client/netinfo/form_networkinfo.h"
#include "tests/client/connection/addresscheckcase.h"
#include "tests/client/netinfo/recordedtables.h"
#include "tests/support/testsupport.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTreeView>

#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::client::netinfo;

namespace {

// The case's JSON is found under QUARVO_SOURCE_DIR. A load failure is only a failed expectation,
// so the test goes on with whatever c holds.
test::AddressCheckCase recorded(const char *name)
{
    test::AddressCheckCase c;
    const QString path = qEnvironmentVariable("QUARVO_SOURCE_DIR") +
                         "/tests/client/connection/data/addresscheck/" + name + ".json";
    EXPECT_TRUE(test::loadAddressCheckCase(path, c)) << path.toStdString();
    return c;
}

// Answers every request later, on the event loop, with the judgement of one recorded case for the
// requested address and port; records the requests.
class RecordedCheck : public IAddressCheck
{
public:
    explicit RecordedCheck(test::AddressCheckCase c) : m_case(std::move(c)) {}
    void Start(const TAddressCheckRequest &request,
               std::function<void(const TAddressCheckResult &)> done) override
    {
        requests.append(request);
        // The judgement always uses the case's own request, context and answers, not the requested
        // address and port. The view therefore shows the recorded answer whatever is typed, while
        // requests still records what was asked.
        TAddressCheckResult result =
            JudgeAddress(m_case.request, m_case.context, m_case.answers, m_case.connects);
        // Delivering on the next event loop turn means Start returns before done runs. This lets
        // the test observe the view's pending state before the answer arrives.
        QTimer::singleShot(0, [done, result] { done(result); });
    }
    QList<TAddressCheckRequest> requests;

private:
    test::AddressCheckCase m_case;
};

QStringList menuTexts(QMenu *menu)
{
    QStringList texts;
    // Separators become "-", so the menu's order can be compared as one list of strings.
    for (QAction *a : menu->actions())
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return texts;
}

struct Window
{
    // tables is declared before form, so it is destroyed after the form that holds a pointer to
    // it.
    test::TRecordedTables tables{test::recordedFolder()};
    std::shared_ptr<RecordedCheck> check;
    std::unique_ptr<TForm_networkinfo> form;
    explicit Window(const char *answer) : check(std::make_shared<RecordedCheck>(recorded(answer)))
    {
        TNetInfoWindowOptions o;
        o.environment.tables = &tables;
        o.environment.resolver = {};
        o.environment.hostName = QStringLiteral("ws1");
        o.environment.serviceName = [](quint16, bool) { return QString(); };
        o.environment.locale = QLocale(QLocale::English, QLocale::UnitedStates);
        o.environment.showError = [](const QString &) {};
        // Stored settings are not read, so earlier runs cannot change the window's starting state.
        o.readSettings = false;
        o.addressCheck = check;
        form = std::make_unique<TForm_networkinfo>(o);
    }
};

} // namespace

TEST(AddressCheckView, FromTheMenuAndTheConnectionsPopup)
{
    Window w("tunnel_refused");
    TForm_networkinfo &f = *w.form;
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    QMenu *file = f.menuBar()->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly).value(0);
    ASSERT_TRUE(file);
    EXPECT_EQ(menuTexts(file),
              QStringList({"&Save", "Save &As...", "-", "Check &Address...", "-", "&Close"}));

    // From the menu the view opens empty and asks for an address; a bad port is refused in the view.
    f.actCheckAddress->trigger();
    TForm_AddressCheck *view = f.AddressCheckView();
    ASSERT_TRUE(view && view->isVisible());
    // Opening the view from the menu starts no check by itself.
    EXPECT_TRUE(w.check->requests.isEmpty());
    view->btnCheck->click();
    // An empty address is refused in the view without making a request.
    EXPECT_EQ(view->lblSummary->text(), "Enter an IPv4 or IPv6 address.");
    view->edtAddress->setText("10.77.0.10");
    view->edtPort->setText("0");
    view->btnCheck->click();
    EXPECT_EQ(view->lblSummary->text(), "The port must be a number from 1 to 65535.");
    EXPECT_TRUE(w.check->requests.isEmpty());
    view->edtPort->setText("5001");
    view->btnCheck->click();
    ASSERT_EQ(w.check->requests.size(), 1);
    EXPECT_EQ(w.check->requests[0].address, "10.77.0.10");
    EXPECT_EQ(w.check->requests[0].port, 5001);
    // The button stays disabled while a request is pending. It is enabled again once the queued
    // answer has been delivered.
    EXPECT_FALSE(view->btnCheck->isEnabled());
    EXPECT_TRUE(test::waitFor([&] { return view->btnCheck->isEnabled(); }, std::chrono::seconds(5)));
    EXPECT_EQ(view->lblSummary->text(),
              "10.77.0.10 is reached through the tunnel (interface qact0), but nothing "
              "listens on port 5001: the connection was refused.");
    EXPECT_TRUE(
        view->memFacts->toPlainText().contains("This route goes through the tunnel (interface qact0)."));

    // A connection row offers its remote address; other tables offer nothing.
    f.actTable[TypeConnections]->trigger();
    const QAbstractItemModel *model = f.ListView->model();
    int established = -1;
    // Column 3 holds the connection state. The first ESTABLISHED row is taken, because its remote
    // address is a real peer.
    for (int r = 0; r < model->rowCount() && established < 0; ++r)
        if (model->index(r, 3).data().toString() == "ESTABLISHED")
            established = r;
    ASSERT_GE(established, 0);
    f.SelectRow(established);
    const QString remote = f.Logic().RemoteAddress(established);
    ASSERT_FALSE(remote.isEmpty());
    QMenu *popup = f.BuildListViewPopup();
    QAction *item = popup->findChild<QAction *>("mnuCheckRemoteAddress");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->text(), "Check Address " + remote + "...");
    item->trigger();
    ASSERT_EQ(w.check->requests.size(), 2);
    EXPECT_EQ(w.check->requests[1].address, remote);
    // From the pop-up no port is given, and the request carries -1.
    EXPECT_EQ(w.check->requests[1].port, -1);
    // The pop-up also fills the view's address field with the row's remote address.
    EXPECT_EQ(view->edtAddress->text(), remote);
    EXPECT_TRUE(test::waitFor([&] { return view->btnCheck->isEnabled(); }, std::chrono::seconds(5)));

    f.actTable[TypeRoute]->trigger();
    // The route table has no remote address, so its pop-up has no entries.
    EXPECT_EQ(f.Logic().RemoteAddress(0), QString());
    EXPECT_TRUE(f.BuildListViewPopup()->isEmpty());
}

TEST(AddressCheckView, Screenshot)
{
    // The "shadowed" case gives an answer whose summary says the address is not reached through
    // the tunnel.
    Window w("shadowed");
    TForm_networkinfo &f = *w.form;
    f.actCheckAddress->trigger();
    TForm_AddressCheck *view = f.AddressCheckView();
    ASSERT_TRUE(view);
    view->edtAddress->setText("192.168.77.1");
    view->edtPort->setText("5000");
    view->btnCheck->click();
    // The click comes before the view is exposed, so the answer may arrive before the view is
    // shown on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    ASSERT_TRUE(test::waitFor([&] { return view->btnCheck->isEnabled(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(view->lblSummary->text().startsWith("192.168.77.1 is not reached through the tunnel"));
    // The answer's summary wraps onto as many lines as it needs.
    QCoreApplication::processEvents();
    EXPECT_GE(view->lblSummary->height(), 2 * view->lblSummary->fontMetrics().height());
    // The screenshot goes next to the binary folder, under screenshots, and the folder is created
    // if it is missing.
    const QString folder = qEnvironmentVariable("QUARVO_BIN_DIR") + "/../screenshots";
    QDir().mkpath(folder);
    EXPECT_TRUE(view->grab().save(folder + "/check-address.png"));
}
