// The client's windows on the offscreen platform (no web view here): message window, information window,
// tray window, progress window, password dialog, splash screen, the main window's components, its opening
// of the network information window and of the device configuration wizard, and the service link window.
// Screenshots of every window go to <build>/screenshots for a person to look at.
#include "client/app/auxwindows.h"
#include "client/app/form_main.h"
#include "client/app/modalhook.h"
#include "client/app/programwindows.h"
#include "client/app/statusbar.h"
#include "client/core/settings.h"
#include "client/settings/form_settings.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "shared/osinfo.h"
#include "tests/support/testsupport.h"

#include "client/app/servicelinkwindow.h"
#include "client/connection/ovpnconnector.h"
#include "client/connection/portalinfo.h"
#include "client/devconfig/devconfigwindows.h"
#include "client/vcom/form_vcom.h"
#include "platform/vcomlinks.h"
#include "tests/support/deviceanswers.h"
#include "tests/support/fakeservice.h"
#include "tests/support/httpstub.h"
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QNetworkDatagram>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QUdpSocket>

#include <QKeyEvent>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;

namespace {
// A widget of a window, found by its object name as a person finds it by its place.
template <typename T> T *child(QObject &window, const char *name)
{
    T *found = window.findChild<T *>(QLatin1String(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}
} // namespace

namespace {

QString screenshotFolder()
{
    const QString folder = qEnvironmentVariable("QUARVO_BIN_DIR") + QStringLiteral("/../screenshots");
    QDir().mkpath(folder);
    return QDir::cleanPath(folder);
}

void saveShot(QWidget &widget, const QString &name)
{
    const QPixmap shot = widget.grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(screenshotFolder() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// The service counts as running (this process under the service's name, with its pid file) and the port
// check is off: the start-up goes through to the enabled window.
bool serviceRunningWithoutPortCheck(const test::ScopedRoot &root)
{
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    return test::writeFile(root("/var/lib/quarvo/" + self + "/" + self + ".INI"),
                           "[GENERAL]\nServiceName=" + self.toUtf8() + "\ndont_portcheck=1\n") &&
           test::writeFile(root("/run/quarvo/" + self + ".pid"),
                           QByteArray::number(QCoreApplication::applicationPid()) + "\n");
}

struct HookGuard
{
    ~HookGuard() { SetModalHook({}); }
};

// Each modal window shown from now on is accepted at once and listed as "<class>: <text>".
void recordModals(QStringList &seen)
{
    SetModalHook([&seen](QDialog *window) {
        seen << QString::fromLatin1(window->metaObject()->className()) + ": " + ModalText(window);
        window->accept();
    });
}

QAction *menuAction(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

} // namespace

TEST(MessageWindow, SecondMessageReplacesTheOpenOne)
{
    HookGuard guard;
    TForm_Message message;
    int hookCalls = 0;
    QString firstText, secondText, caption;
    bool secondShowsInfo = false;
    SetModalHook([&](QDialog *window) {
        ++hookCalls;
        ASSERT_EQ(window, &message);
        caption = window->windowTitle();
        firstText = ModalText(window);
        EXPECT_FALSE(message.showsInformation());
        saveShot(message, QStringLiteral("message_error"));
        // A second message while the first is open: same window, new text and symbol, no second loop.
        message.ShowText(QStringLiteral("Second line one\r\nSecond line two"), 1);
        secondText = message.text();
        secondShowsInfo = message.showsInformation();
        saveShot(message, QStringLiteral("message_info"));
        message.BitBtn1->click();
    });
    message.ShowText(
        QStringLiteral("The Authentification failed.\r\nPlease make sure you have the right username and "
                       "password."),
        0);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(caption, QStringLiteral("Message from ") + ProgramName());
    EXPECT_EQ(firstText,
              "The Authentification failed.\nPlease make sure you have the right username and password.");
    EXPECT_EQ(secondText, "Second line one\nSecond line two");
    EXPECT_TRUE(secondShowsInfo);
    EXPECT_FALSE(message.isVisible());
}

TEST(MessageWindow, MainWindowFallsBackToAPlainBoxBeforeTheMessageWindowExists)
{
    HookGuard guard;
    QStringList seen;
    recordModals(seen);
    TForm_Main main(TForm_Main::Options{false});
    EXPECT_TRUE(main.roles().messages.ShowError("early"));
    TForm_Message message(&main);
    main.AttachWindows(&message, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(main.roles().messages.ShowInfo("later"));
    EXPECT_EQ(seen, (QStringList{"QMessageBox: early", "quarvo::client::TForm_Message: later"}));
    EXPECT_TRUE(message.showsInformation());
}

TEST(MainWindow, WindowsMadeWhenFirstNeededTakeWhatWasGivenBefore)
{
    HookGuard guard;
    QStringList seen;
    recordModals(seen);
    TForm_Main main(TForm_Main::Options{false});
    std::unique_ptr<TForm_Message> message;
    std::unique_ptr<TForm_Tray> tray;
    std::unique_ptr<TForm_Info> info;
    std::unique_ptr<TFormProgress> progress;
    int made = 0;
    auto maker = [&](auto &slot, auto make) {
        return [&slot, make, &made] {
            ++made;
            slot.reset(make());
            return slot.get();
        };
    };
    main.AttachWindowMakers({
        .message = maker(message, [&] { return new TForm_Message(&main); }),
        .tray = maker(tray, [] { return new TForm_Tray(); }),
        .info = maker(info, [&] { return new TForm_Info(&main); }),
        .progress = maker(progress, [&] { return new TFormProgress(main.state().Link, &main); }),
        .networkInfo = {},
    });

    // Lines, questions and hiding before the first showing make nothing.
    main.roles().tray.SetTrayTexts("Time: 00.00.05", "User: engineer", "Connecting\r\nPort:443");
    EXPECT_FALSE(main.roles().tray.TrayWindowShowing());
    main.roles().tray.HideTrayWindow();
    EXPECT_FALSE(main.roles().progress.ProgressShowing());
    main.roles().progress.HideProgress();
    main.roles().opener.ShowNetworkInfoWindow(); // no such window: nothing happens
    EXPECT_EQ(made, 0);

    // The first showing makes the window with the lines given so far; later ones keep it.
    main.roles().tray.ShowTrayWindow();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->isVisible());
    EXPECT_EQ(tray->LblText1->text(), "Time: 00.00.05");
    EXPECT_EQ(tray->LblText3->text(), "Connecting\nPort:443");
    main.roles().tray.SetTrayTexts("Time: 00.00.06", "User: engineer", "Connected");
    main.roles().tray.ShowTrayWindow();
    EXPECT_EQ(tray->LblText1->text(), "Time: 00.00.06");
    EXPECT_EQ(made, 1);

    main.roles().progress.ShowProgress();
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(main.roles().progress.ProgressShowing());
    EXPECT_FALSE(progress->Image1->pixmap().isNull()); // the animation's picture, taken when shown
    main.roles().progress.SetProgressText("Checking ports...");
    EXPECT_EQ(progress->LblProgress->text(), "Checking ports...");
    main.roles().progress.HideProgress();
    main.roles().progress.ShowProgress();
    EXPECT_FALSE(progress->Image1->pixmap().isNull());
    EXPECT_EQ(made, 2);

    EXPECT_TRUE(main.roles().messages.ShowError("first"));
    EXPECT_TRUE(main.roles().messages.ShowInfo("second"));
    main.roles().opener.ShowInfoWindow();
    EXPECT_EQ(made, 4);
    EXPECT_EQ(seen,
              (QStringList{"quarvo::client::TForm_Message: first", "quarvo::client::TForm_Message: second",
                           "quarvo::client::TForm_Info: " + ModalText(info.get())}));
}

TEST(ProgramWindows, NetworkInformationWindowIsMadeAtTheStartOnlyWhenItWorksWhileHidden)
{
    struct Row
    {
        const char *value; // written as 1, or nothing
        bool madeAtStart;
    };
    for (const Row &row : {Row{nullptr, false}, Row{"ShowToolBar", false}, Row{"AutoSave", false},
                           Row{"AutoRefresh", true}, Row{"CloseToTray", true}}) {
        test::ScopedRoot root;
        if (row.value) {
            RegistryKey reg(Hive::CurrentUser);
            ASSERT_TRUE(reg.openKey("\\Software\\Veltrana\\Vanterm", true));
            ASSERT_TRUE(reg.writeInteger(QString::fromLatin1(row.value), 1));
        }
        EXPECT_EQ(NetworkInfoWindowWorksHidden(), row.madeAtStart) << (row.value ? row.value : "no settings");
    }
}

TEST(InfoWindow, BuiltInLinesOrManAddrFile)
{
    HookGuard guard;
    TForm_Info info;
    Global().ApplicationColor = 0x0000FF00; // green in 0x00BBGGRR
    info.FormShow();
    EXPECT_EQ(info.Memo1->toPlainText(), TForm_Info::BuiltInContactLines().join('\n'));
    EXPECT_EQ(info.LblVersion->text(), ProgramName() + ", " + VersionCaption);
    EXPECT_EQ(info.LblOS->text(), OsDescription());
    EXPECT_TRUE(info.LblOS2->text().startsWith(" ("));
    EXPECT_EQ(info.Pnl_Top->palette().color(QPalette::Window), QColor(0, 255, 0));
    Global().ApplicationColor = 255;

    // man_addr.txt in the program folder replaces the built-in lines.
    const QString file = paths::programFolder() + "/man_addr.txt";
    ASSERT_TRUE(test::writeFile(file, "Example Maker\r\nLine two\r\n"));
    SetModalHook([&](QDialog *window) {
        saveShot(*window, QStringLiteral("info"));
        window->accept();
    });
    RunModal(info);
    QFile::remove(file);
    EXPECT_EQ(info.Memo1->toPlainText(), "Example Maker\nLine two");
    EXPECT_EQ(info.windowTitle(), "Info");
}

TEST(TrayWindow, PlacedInTheWorkAreaCornerWithRoundedShape)
{
    TForm_Tray tray;
    tray.SetTexts("Time: 00.01.05", "User: engineer@example.com", "Connection established\r\nPort:443");
    tray.show();
    const QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect work = screen->availableGeometry();
    // The offscreen screen has no taskbar: the work area is the whole screen, so the bottom-right corner.
    EXPECT_EQ(tray.frameGeometry().bottomRight(), work.bottomRight());
    EXPECT_FALSE(tray.mask().contains(QPoint(0, 0))); // rounded corner cut away
    EXPECT_TRUE(tray.mask().contains(QPoint(100, 45)));
    EXPECT_EQ(tray.LblText3->text(), "Connection established\nPort:443");
    saveShot(tray, QStringLiteral("tray"));
}

TEST(ProgressWindow, CancelAndEscapeAskTheServiceLinkToAbort)
{
    ServiceLinkState link;
    TFormProgress progress(link);
    progress.SetText("Connecting... \r\nAuthentication");
    progress.show();
    EXPECT_EQ(progress.LblProgress->text(), "Connecting... \nAuthentication");
    const int frame = progress.currentFrame();
    EXPECT_TRUE(test::waitFor([&] { return progress.currentFrame() != frame; }, std::chrono::seconds(2)));
    saveShot(progress, QStringLiteral("progress"));
    progress.BtnCancel->click();
    EXPECT_TRUE(link.CancelRequested);
    link.CancelRequested = false;
    QTest::keyClick(&progress, Qt::Key_Escape);
    EXPECT_TRUE(link.CancelRequested);
    EXPECT_TRUE(progress.isVisible()); // the connect sequence hides it, not the key
}

TEST(PasswordDialog, OkGivesTheTextsCancelGivesNothing)
{
    HookGuard guard;
    TForm_Main main(TForm_Main::Options{false});
    SetModalHook([&](QDialog *window) {
        auto *dialog = qobject_cast<TForm_PWDDlg *>(window);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Authentication required");
        EXPECT_EQ(dialog->EdtPassword->echoMode(), QLineEdit::Password);
        QTest::keyClicks(dialog->EdtUsername, "proxyuser");
        QTest::keyClicks(dialog->EdtPassword, "pa:ss");
        saveShot(*dialog, QStringLiteral("password"));
        dialog->Btn_OK->click();
    });
    QString user, password;
    EXPECT_TRUE(main.roles().messages.AskCredentials("Proxy Authentication required for proxy.example.com",
                                                     user, password));
    EXPECT_EQ(user, "proxyuser");
    EXPECT_EQ(password, "pa:ss");

    SetModalHook([](QDialog *window) { qobject_cast<TForm_PWDDlg *>(window)->BitBtn1->click(); });
    user.clear();
    EXPECT_FALSE(main.roles().messages.AskCredentials("Authentication required for portal.example.com", user,
                                                      password));
    EXPECT_TRUE(user.isEmpty());
}

TEST(Splash, ShowsVersionAndLoading)
{
    TForm_Splashscreen splash;
    splash.show();
    EXPECT_EQ(splash.LblVersion->text(), ProgramName() + ", " + VersionCaption);
    EXPECT_EQ(splash.LblLoading->text(), "Loading ...");
    EXPECT_FALSE(splash.ImgLogo->pixmap().isNull());
    EXPECT_TRUE(splash.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(splash.windowFlags() & Qt::WindowCloseButtonHint);
    saveShot(splash, QStringLiteral("splash"));
}

TEST(MainWindow, ComponentsStatusBarAndHandlers)
{
    test::ScopedRoot root;
    // The service counts as running (this process under the service's name, with its pid file) and the
    // port check is off: the start-up goes through to the enabled window.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    // The program's colour (0x00BBGGRR) goes to the network information window's top panel.
    ASSERT_TRUE(test::writeFile(root("/var/lib/quarvo/" + self + "/" + self + ".INI"),
                                "[GENERAL]\nServiceName=" + self.toUtf8() +
                                    "\ndont_portcheck=1\nApplicationColor=3368601\n"));
    ASSERT_TRUE(test::writeFile(root("/run/quarvo/" + self + ".pid"),
                                QByteArray::number(QCoreApplication::applicationPid()) + "\n"));
    HookGuard guard;
    TForm_Main main(TForm_Main::Options{false});
    main.FormCreate({});
    EXPECT_EQ(main.windowTitle(), ProgramName() + " " + VersionCaption);
    // A display name set on the application is appended by the window system to every title (" — name").
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
    EXPECT_EQ(child<QStackedWidget>(main, "PGC")->currentWidget(), child<QWidget>(main, "TBS_Browser"));
    // Every visible control of the toolbar explains itself on hover.
    for (QWidget *control :
         {child<QWidget>(main, "SpeedButton2"), child<QWidget>(main, "SpdBtn_Settings"),
          child<QWidget>(main, "SpeedButton3"), child<QWidget>(main, "Cbx_Serverlist"),
          child<QWidget>(main, "SpdBtn_VCOMLan"), child<QWidget>(main, "SpdBtn_ConfigureUnit")})
        EXPECT_FALSE(control->toolTip().isEmpty()) << control->objectName().toStdString();
    for (QToolButton *hidden :
         {child<QToolButton>(main, "Btn_connectVPN_V2"), child<QToolButton>(main, "Btn_logout"),
          child<QToolButton>(main, "SpeedButton1"), child<QToolButton>(main, "BtnReload")})
        EXPECT_TRUE(hidden->isHidden()) << hidden->objectName().toStdString();
    EXPECT_EQ(child<QProgressBar>(main, "PBarBrowser")->maximum(), 10);
    EXPECT_FALSE(child<QLabel>(main, "ImgLogo")->pixmap().isNull());

    ASSERT_EQ(child<TStatusBar>(main, "StatusBar")->panelCount(), 7);
    // The tunnel panel and the two port panels are drawn by the window (their colours show state).
    const bool ownerDrawn[] = {true, false, false, false, false, true, true};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(child<TStatusBar>(main, "StatusBar")->panel(i).ownerDrawn, ownerDrawn[i]);
    EXPECT_EQ(main.roles().status.StatusPanelText(5), "COM1");
    EXPECT_EQ(main.roles().status.StatusPanelText(6), "COM2");
    // Every timer of the window's parts is created disabled.
    for (const QObject *owner : std::initializer_list<const QObject *>{
             &main.controller(), &main.parts().Connection, &main.parts().Routes, &main.parts().Status}) {
        for (const QTimer *timer : owner->findChildren<QTimer *>(Qt::FindDirectChildrenOnly))
            EXPECT_FALSE(timer->isActive()) << timer->objectName().toStdString();
    }

    // The desktop of the offscreen platform has no tray: the program goes on without an icon.
    EXPECT_EQ(main.hasTrayIcon(), QSystemTrayIcon::isSystemTrayAvailable());

    // Show as the program does: disabled until the start-up timer has run.
    TForm_Message message(&main);
    TForm_Tray tray;
    TFormProgress progress(main.state().Link, &main);
    main.AttachWindows(&message, &tray, nullptr, &progress, nullptr);
    QStringList messages;
    SetModalHook([&](QDialog *window) {
        messages << ModalText(window);
        window->accept();
    });
    main.show();
    EXPECT_FALSE(main.isEnabled());
    EXPECT_TRUE(main.parts().Connection.findChild<QTimer *>("TimerConnectStateMachine")->isActive());
    EXPECT_TRUE(test::waitFor([&] { return main.isEnabled(); }, std::chrono::seconds(3)));
    main.parts().Connection.StopStateMachine();

    main.roles().status.SetStatusPanelText(0, "Connection established");
    main.roles().status.SetStatusPanelText(1, "Quarvo Service running");
    main.roles().status.SetStatusLine("Time: 00.03.12, User: engineer@example.com, Port:443");
    main.roles().status.SetLoadIndicator(6);
    main.roles().serverBox.FillServerBox({"Lab server", "Second server"});
    EXPECT_TRUE(main.roles().serverBox.SelectServerBoxItem("Second server"));
    EXPECT_FALSE(main.roles().serverBox.SelectServerBoxItem("second server"));
    saveShot(main, QStringLiteral("main_without_webview"));

    // The network information window, made as the program makes it: hidden until the toolbar's menu or the
    // tray menu asks for it; closing it only hides it.
    netinfo::TForm_networkinfo networkInfo(main.NetworkInfoWindowOptions());
    main.AttachNetworkInfoWindow(&networkInfo);
    EXPECT_FALSE(networkInfo.isVisible());
    QAction *fromToolbar = menuAction(child<QMenu>(main, "PopupInfo"), QStringLiteral("Networkinformation"));
    ASSERT_NE(fromToolbar, nullptr);
    // Both windows offer the support report.
    EXPECT_NE(menuAction(child<QMenu>(main, "PopupInfo"), QStringLiteral("Save support report...")), nullptr);
    EXPECT_NE(networkInfo.findChild<QAction *>(QStringLiteral("mnuSupportReport")), nullptr);
    fromToolbar->trigger();
    EXPECT_TRUE(networkInfo.isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&networkInfo));
    EXPECT_TRUE(
        test::waitFor([&] { return QApplication::activeWindow() == &networkInfo; }, std::chrono::seconds(2)));
    EXPECT_EQ(networkInfo.Pnl_Top->palette().color(QPalette::Window), QColor(0x99, 0x66, 0x33));
    saveShot(networkInfo, QStringLiteral("networkinfo_from_main"));
    networkInfo.close();
    EXPECT_FALSE(networkInfo.isVisible());
    networkInfo.showMinimized();
    QAction *fromTray = menuAction(child<QMenu>(main, "PopupMenu1"), QStringLiteral("Networkinformation"));
    ASSERT_NE(fromTray, nullptr);
    fromTray->trigger();
    EXPECT_TRUE(networkInfo.isVisible());
    EXPECT_FALSE(networkInfo.isMinimized());

    // A pick in the server box (as the user makes it) stores the server in the settings file.
    const QString ini = root("/var/lib/quarvo/" + self + "/" + self + ".INI");
    EXPECT_EQ(ProfileFile(ini).readString("GENERAL", "lastSelectedServer", "<none>"), "<none>");
    child<QComboBox>(main, "Cbx_Serverlist")->setFocus();
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QCoreApplication::sendEvent(child<QComboBox>(main, "Cbx_Serverlist"), &up);
    EXPECT_EQ(child<QComboBox>(main, "Cbx_Serverlist")->currentText(), "Lab server");
    EXPECT_EQ(ProfileFile(ini).readString("GENERAL", "lastSelectedServer", "<none>"), "Lab server");

    // The close button runs the close sequence and then lets the window close; the open network
    // information window goes with it.
    child<QToolButton>(main, "SpeedButton2")->click();
    EXPECT_TRUE(test::waitFor([&] { return !main.isVisible(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(main.state().Startup.Closing);
    EXPECT_FALSE(main.isVisible());
    EXPECT_FALSE(networkInfo.isVisible());
}

TEST(MainWindow, YesNoQuestionAnswersAsTheButtonSays)
{
    HookGuard guard;
    TForm_Main main(TForm_Main::Options{false});
    QString shownText;
    SetModalHook([&](QDialog *window) {
        shownText = ModalText(window);
        static_cast<QMessageBox *>(window)->button(QMessageBox::No)->click();
    });
    EXPECT_FALSE(main.roles().messages.AskYesNo("Take the interface over?"));
    EXPECT_EQ(shownText, "Take the interface over?");
    SetModalHook(
        [](QDialog *window) { static_cast<QMessageBox *>(window)->button(QMessageBox::Yes)->click(); });
    EXPECT_TRUE(main.roles().messages.AskYesNo("Again?"));
    // The automatic answer of QUARVO_AUTO_ANSWER accepts the box: that is Yes.
    SetModalHook([](QDialog *window) { window->accept(); });
    EXPECT_TRUE(main.roles().messages.AskYesNo("Once more?"));
}

TEST(MainWindow, StartUpCreatesTheVirtualPortsAndCloseDeletesThem)
{
    test::ScopedRoot root; // the ports' links go to <root>/run/quarvo/vcom
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    ASSERT_TRUE(test::writeFile(root("/var/lib/quarvo/" + self + "/" + self + ".INI"),
                                "[GENERAL]\nServiceName=" + self.toUtf8() +
                                    "\ndont_portcheck=1\nVCOM1_name=COM201\nVCOM1_inactive=0\n"
                                    "VCOM2_name=COM202\nVCOM2_inactive=0\n"));
    ASSERT_TRUE(test::writeFile(root("/run/quarvo/" + self + ".pid"),
                                QByteArray::number(QCoreApplication::applicationPid()) + "\n"));
    HookGuard guard;
    QStringList messages;
    SetModalHook([&](QDialog *window) {
        messages << ModalText(window);
        window->accept();
    });
    TForm_Main main(TForm_Main::Options{false});
    main.FormCreate({});
    TForm_Message message(&main);
    main.AttachWindows(&message, nullptr, nullptr, nullptr, nullptr);
    const QString link1 = root("/run/quarvo/vcom/COM201"), link2 = root("/run/quarvo/vcom/COM202");
    ASSERT_EQ(VirtualPortPath("COM201"), link1);
    EXPECT_FALSE(QFileInfo::exists(link1));

    main.show();
    ASSERT_TRUE(test::waitFor(
        [&] { return main.isEnabled() && QFileInfo(link1).isSymLink() && QFileInfo(link2).isSymLink(); },
        std::chrono::seconds(10)))
        << messages.join('|').toStdString();
    main.parts().Connection.StopStateMachine();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
    EXPECT_TRUE(VirtualPortExists(201));
    EXPECT_EQ(main.parts().Vcom.VcomPortColour(1), TVcomChannel::Green);
    EXPECT_EQ(main.parts().Vcom.VcomPortColour(2), TVcomChannel::Green);
    // The toolbar's port button opens the "Communication" window, one window however often it is pressed.
    child<QToolButton>(main, "SpdBtn_VCOMLan")->click();
    child<QToolButton>(main, "SpdBtn_VCOMLan")->click();
    const QList<TForm_VCOM *> windows = main.findChildren<TForm_VCOM *>();
    ASSERT_EQ(windows.size(), 1);
    EXPECT_TRUE(windows[0]->isVisible());
    EXPECT_EQ(windows[0]->LbVCOM->text(), "COM201");

    EXPECT_TRUE(main.close());
    EXPECT_FALSE(QFileInfo(link1).isSymLink());
    EXPECT_FALSE(QFileInfo(link2).isSymLink());
    EXPECT_FALSE(VirtualPortExists(201));
    EXPECT_FALSE(VirtualPortExists(202));
}

TEST(MainWindow, NetworkInformationWindowTakesTheProgramsNameErrorsAndExit)
{
    test::ScopedRoot root;
    HookGuard guard;
    // A name of its own, so that the window's fallback (the application's display name) cannot pass.
    const QString savedName = ProgramName();
    ProgramName() = QStringLiteral("NetInfoOwner");
    struct NameGuard
    {
        QString name;
        ~NameGuard() { ProgramName() = name; }
    } nameGuard{savedName};

    TForm_Main main(TForm_Main::Options{false});
    TForm_Message message(&main);
    main.AttachWindows(&message, nullptr, nullptr, nullptr, nullptr);
    {
        // Closing to the tray gives the window its tray menu with "E&xit".
        RegistryKey reg(Hive::CurrentUser);
        ASSERT_TRUE(reg.openKey("\\Software\\Veltrana\\Vanterm", true));
        ASSERT_TRUE(reg.writeInteger("CloseToTray", 1));
    }
    netinfo::TForm_networkinfo networkInfo(main.NetworkInfoWindowOptions());
    main.AttachNetworkInfoWindow(&networkInfo);
    ASSERT_NE(networkInfo.TrayIcon, nullptr);
    EXPECT_EQ(networkInfo.TrayIcon->toolTip(), "NetInfoOwner");

    // Its errors go to the program's message window.
    QStringList messages;
    SetModalHook([&](QDialog *window) {
        EXPECT_NE(qobject_cast<TForm_Message *>(window), nullptr) << "not the program's message window";
        messages << ModalText(window);
        window->accept();
    });
    EXPECT_FALSE(networkInfo.Logic().SaveAsFile(root("/no/such/folder/report")));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_FALSE(messages.first().isEmpty());

    // "E&xit" of its tray menu runs the main window's close sequence.
    EXPECT_FALSE(main.state().Startup.Closing);
    networkInfo.actTerminate->trigger();
    EXPECT_TRUE(main.state().Startup.Closing);
}

// The toolbar's button and the opener's entry for one unit open the device configuration wizard on the
// main window's own parts, and the wizard's notes and warnings reach the message window. Nothing leaves
// the machine and nothing is broadcast: the only adapter is the loopback, telegrams go to a socket of the
// test on the loopback address, which answers every discovery as two devices with one address.
TEST(MainWindow, ConfigureUnitButtonAndOpenerShowTheWizard)
{
    test::ScopedRoot root;
    ASSERT_TRUE(serviceRunningWithoutPortCheck(root));
    HookGuard guard;
    TForm_Main main(TForm_Main::Options{false});
    main.FormCreate({});
    TForm_Message message(&main);
    main.AttachWindows(&message, nullptr, nullptr, nullptr, nullptr);
    QStringList messages, warnings;
    SetModalHook([&](QDialog *window) {
        messages << ModalText(window);
        // The duplicate address is a warning box with the title "Attention", not the error window.
        if (auto *box = qobject_cast<QMessageBox *>(window); box && box->icon() == QMessageBox::Warning)
            warnings << box->windowTitle() + ": " + box->text();
        window->accept();
    });

    QUdpSocket device;
    ASSERT_TRUE(device.bind(QHostAddress::LocalHost, 0));
    QStringList requests;
    QObject::connect(&device, &QUdpSocket::readyRead, [&] {
        while (device.hasPendingDatagrams()) {
            const QNetworkDatagram request = device.receiveDatagram();
            requests << QString::fromLatin1(request.data().toHex());
            if (request.data().mid(2, 2) != QByteArray::fromHex("01F0"))
                continue;
            for (const QByteArray serial : {"1001", "1002"})
                device.writeDatagram(test::discoveryAnswer("KRV27-SIM", "Unit1", serial, "C0A80001"),
                                     request.senderAddress(), quint16(request.senderPort()));
        }
    });
    TelegramEndpoints endpoints;
    endpoints.remote = QHostAddress::LocalHost;
    endpoints.remotePort = device.localPort();
    endpoints.localPort = 0;
    main.parts().Communication.setEndpoints(endpoints);
    main.parts().ConfigUnit.setNetworkInterfaces([](tNetworkInterfaceList &list) {
        tNetworkInterface loopback;
        loopback.Name = "lo";
        loopback.Description = "lo (loopback)";
        loopback.IpAddress = "127.0.0.1";
        list = {loopback};
        return true;
    });
    ConfigUnitTiming timing;
    timing.scanTickMs = 40;
    timing.scanEndPauseMs = 40;
    main.parts().ConfigUnit.setTiming(timing);
    ASSERT_TRUE(test::writeFile(DataFolder() + "KRV27-SIM.1001.Unit1.vkf", "cfg"));

    main.show();
    ASSERT_TRUE(test::waitFor([&] { return main.isEnabled(); }, std::chrono::seconds(3)));
    main.parts().Connection.StopStateMachine();
    EXPECT_EQ(main.configUnitWindow(), nullptr); // made on first use

    QTest::mouseClick(child<QToolButton>(main, "SpdBtn_ConfigureUnit"), Qt::LeftButton);
    TConfigUnitWindow *wizard = main.configUnitWindow();
    ASSERT_NE(wizard, nullptr);
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_EQ(wizard->parentWidget(), &main);
    EXPECT_EQ(wizard->Lbl_Unit2Transfer->text(), "all");
    ASSERT_TRUE(test::waitFor([&] { return !main.parts().ConfigUnit.scanning(); }, std::chrono::seconds(5)));
    EXPECT_EQ(requests.size(), 1) << requests.join(' ').toStdString();
    EXPECT_EQ(wizard->LV_Devices->rowCount(), 2);
    EXPECT_EQ(wizard->CbxNetworkadapter->currentText(), "127.0.0.1|lo (loopback)");
    EXPECT_EQ(wizard->CbxConfigfiles->currentText(), "KRV27-SIM|1001|Unit1");
    EXPECT_EQ(messages,
              (QStringList{"You are using this software the first time. We selected the first valid "
                           "network adapter now!",
                           "Attention: There are Devices with the same IP-Address!"}));
    EXPECT_EQ(warnings, QStringList{"Attention: Attention: There are Devices with the same IP-Address!"});
    // The chosen adapter went into the main window's settings record and its file.
    EXPECT_EQ(Global().ConfigBindIP, "127.0.0.1");
    EXPECT_EQ(ProfileFile(SettingsFilePath()).readString("GENERAL", "ConfigBindIP"), "127.0.0.1");

    // A picture of the main window with the wizard over it, as a person would see them.
    QPixmap shot = main.grab();
    {
        QPainter painter(&shot);
        painter.drawPixmap(wizard->mapToGlobal(QPoint(0, 0)) - main.mapToGlobal(QPoint(0, 0)),
                           wizard->grab());
    }
    EXPECT_TRUE(shot.save(screenshotFolder() + QStringLiteral("/main_with_device_config.png")));

    // The entry for one unit (the browser's download) brings up the same wizard for that unit.
    QTest::mouseClick(wizard->Btn_Cancel, Qt::LeftButton);
    EXPECT_FALSE(wizard->isVisible());
    messages.clear();
    main.roles().opener.ShowConfigUnitFor("Unit1", "1001", "KRV27-SIM");
    EXPECT_EQ(main.configUnitWindow(), wizard);
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_EQ(wizard->Lbl_Unit2Transfer->text(), "Unit1, Type = KRV27-SIM, Serialnumber = 1001");
    ASSERT_TRUE(test::waitFor([&] { return !main.parts().ConfigUnit.scanning(); }, std::chrono::seconds(5)));
    EXPECT_EQ(requests.size(), 2);
    ASSERT_FALSE(wizard->LV_Devices->selectedItems().isEmpty());
    EXPECT_EQ(wizard->LV_Devices->item(wizard->LV_Devices->selectedItems().first()->row(), 0)->text(),
              "1001");
    EXPECT_TRUE(wizard->Btn_Go->isEnabled());
    EXPECT_EQ(messages, QStringList{"Attention: There are Devices with the same IP-Address!"});
    EXPECT_EQ(warnings.size(), 2);

    // Closing the main window takes the wizard down with it.
    EXPECT_TRUE(main.close());
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_FALSE(main.parts().Communication.isActive());
}

TEST(MainWindow, SettingsButtonOpensTheSettingsDialogAndOkRefillsTheServerBox)
{
    test::ScopedRoot root;
    ASSERT_TRUE(serviceRunningWithoutPortCheck(root));
    HookGuard guard;
    TForm_Main main(TForm_Main::Options{false});
    main.FormCreate({});
    TForm_Message message(&main);
    main.AttachWindows(&message, nullptr, nullptr, nullptr, nullptr);
    // The dialog gets a new entry and the answer the test wants; other windows are answered with OK.
    bool confirm = true;
    QStringList messages;
    SetModalHook([&](QDialog *window) {
        auto *dialog = qobject_cast<TForm_settings *>(window);
        if (!dialog) {
            messages << ModalText(window);
            window->accept();
            return;
        }
        EXPECT_EQ(dialog->parentWidget(), &main);
        EXPECT_LE((dialog->frameGeometry().center() - main.frameGeometry().center()).manhattanLength(), 2);
        dialog->Edt_Name->setText("Second server");
        dialog->Edt_Server->setText("second.example.com");
        dialog->Btn_Add->click();
        (confirm ? dialog->BtnOK : dialog->BtnCancel)->click();
    });
    main.show();
    ASSERT_TRUE(test::waitFor([&] { return main.isEnabled(); }, std::chrono::seconds(3)));
    main.parts().Connection.StopStateMachine();
    ASSERT_EQ(child<QComboBox>(main, "Cbx_Serverlist")->count(), 1);

    confirm = false;
    child<QToolButton>(main, "SpdBtn_Settings")->click();
    ASSERT_NE(main.settingsDialog(), nullptr);
    EXPECT_EQ(child<QComboBox>(main, "Cbx_Serverlist")->count(), 1);
    EXPECT_EQ(ServerList()[1].name, "");

    confirm = true;
    child<QToolButton>(main, "SpdBtn_Settings")->click();
    EXPECT_EQ(messages, QStringList());
    ASSERT_EQ(child<QComboBox>(main, "Cbx_Serverlist")->count(), 2);
    EXPECT_EQ(child<QComboBox>(main, "Cbx_Serverlist")->itemText(1), "Second server");
    EXPECT_EQ(ProfileFile(SettingsFilePath()).readString("SERVER1", "servername"), "second.example.com");
    main.close();
}

TEST(ServiceLinkWindow, ShowsTheTraceAndDrivesTheLink)
{
    test::FakeService service([](const QString &command) -> QStringList {
        if (command.startsWith("ovpn "))
            return {"MANAGEMENT SUCCESS: " + command.mid(5)};
        return {"OK"};
    });
    const tGlobal settings;
    TForm_ovpn_connector link(settings);
    link.setServiceEndpoint(QHostAddress::LocalHost, service.port());
    link.setTiming({.connectPauseMs = 100,
                    .replyWaitMs = 2000,
                    .holdWaitMs = 3000,
                    .tunnelWaitMs = 5000,
                    .statePauseMs = 10,
                    .credentialPauseMs = 10,
                    .passwordPauseMs = 10});
    // The portal's query buttons against a loopback server.
    test::HttpStub portalServer([](const QByteArray &target) {
        return test::HttpStub::answer(200, "text/html", "1:" + target + "\n");
    });
    TPortalInfo portal(settings);
    portal.setServerBase(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(portalServer.port())));
    TServiceLinkWindow window(link, portal);
    window.show();
    window.Btn_Connect->click();
    window.Btn_HoldRelease->click();
    window.Edt_qvoCommand->setText("user=a b");
    window.Btn_qvoGet->click();
    window.Btn_qvoSet->click();
    const QString text = window.Memo1->toPlainText();
    EXPECT_TRUE(text.contains("qvo GetCommand OK: 1:/getinfo.php?user=a%20b")) << text.toStdString();
    EXPECT_TRUE(text.contains("qvo SetCommand OK: 1:/setinfo.php?user=a%20b")) << text.toStdString();
    EXPECT_TRUE(text.contains("Telnet connected.")) << text.toStdString();
    EXPECT_TRUE(text.contains("SND: ovpn state on"));
    EXPECT_TRUE(text.contains("RCV: MANAGEMENT SUCCESS: hold release"));
    EXPECT_TRUE(text.contains("-- connected"));
    EXPECT_EQ(service.commands.last(), "ovpn hold release");
    saveShot(window, QStringLiteral("servicelink"));
}
