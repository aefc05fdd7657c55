// "Check machine address..." of the main window's info menu: offered only while a machine is connected;
// it opens the network window's address check for the machine's router, which the real check answers.
// Nothing leaves the machine: the router stands at the loopback address.
#include "client/app/auxwindows.h"
#include "client/app/form_main.h"
#include "client/app/modalhook.h"
#include "client/netinfo/form_addresscheck.h"
#include "tests/support/testsupport.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;

TEST(MainWindow, CheckMachineAddressWhileConnected)
{
    test::ScopedRoot root;
    TForm_Main main(TForm_Main::Options{false});
    TForm_Message message(&main);
    main.AttachWindows(&message, nullptr, nullptr, nullptr, nullptr);
    netinfo::TForm_networkinfo networkInfo(main.NetworkInfoWindowOptions());
    main.AttachNetworkInfoWindow(&networkInfo);

    // Found by name: wherever the info menu lives in the main window.
    QAction *check = main.findChild<QAction *>("mnuCheckMachineAddress");
    ASSERT_NE(check, nullptr);
    auto *menu = qobject_cast<QMenu *>(check->parent());
    ASSERT_NE(menu, nullptr);
    emit menu->aboutToShow();
    EXPECT_FALSE(check->isVisible());

    main.state().Status.TunnelUp = true;
    main.state().Routes.RouteHost = "127.0.0.1";
    emit menu->aboutToShow();
    EXPECT_TRUE(check->isVisible());
    check->trigger();
    EXPECT_TRUE(networkInfo.isVisible());
    netinfo::TForm_AddressCheck *view = networkInfo.AddressCheckView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->edtAddress->text(), "127.0.0.1");
    ASSERT_TRUE(test::waitFor([&] { return view->btnCheck->isEnabled(); }, std::chrono::seconds(15)));
    EXPECT_EQ(view->lblSummary->text(), "127.0.0.1 is an address of this computer itself.");
    SetModalHook({});
}
