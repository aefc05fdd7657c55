// The wizard's and the debug window's widgets on the offscreen platform, driven through their controls
// against a device stand-in on the loopback address (it answers the sender; nothing is broadcast).
// Screenshots of both pages and of the debug window go to <build>/screenshots for a person to look at.
#include "client/devconfig/devconfigwindows.h"
#include "tests/support/labsupport.h"
#include "tests/support/testsupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <iostream>

using namespace quarvo::client;
using namespace quarvo::test;
using namespace std::chrono_literals;

// GoogleTest uses this overload when it prints a QString in a failed expectation, so mismatches
// show as quoted text and not as raw bytes.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Writes a PNG of the widget for a person to inspect. The ASSERT only leaves this helper, so the
// calling test keeps running after a null grab, with a fatal failure recorded.
void saveShot(QWidget &widget, const QString &name)
{
    // cleanPath folds the "..", which puts the folder beside the bin directory named by
    // QUARVO_BIN_DIR.
    const QString folder = QDir::cleanPath(qEnvironmentVariable("QUARVO_BIN_DIR") + "/../screenshots");
    // The result of mkpath is not checked, so a folder that cannot be made only shows up as the
    // failed save below.
    QDir().mkpath(folder);
    const QPixmap shot = widget.grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(folder + '/' + name + ".png"));
}

// Each test gets a fresh temporary directory, simulator process, settings and window chain.
// TearDown destroys the windows before the logic and the communication object they hold references
// to.
class DevConfigWindows : public ::testing::Test
{
protected:
    // Starts the simulator, waits for the port it reports, and points the communication object at
    // that port. It then builds the logic with host answers that list only the loopback interface,
    // records every signal in calls, and creates both windows.
    void SetUp() override
    {
        // The fixed path is tried first, then a PATH search. An empty result skips the test
        // instead of failing it.
        const QString python = QFileInfo::exists("/usr/bin/python3")
                                   ? QStringLiteral("/usr/bin/python3")
                                   : QStandardPaths::findExecutable("python3");
        // When the test is skipped here, TearDown still runs; the simulator was never started, so
        // its state is NotRunning and nothing is terminated.
        if (python.isEmpty())
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(dir.path() + "/data");
        // Merged channels let one readAll see both output streams, so the ready line is found
        // either way, and the failing ASSERT below prints everything the process wrote.
        sim.setProcessChannelMode(QProcess::MergedChannels);
        // Port 0 lets the simulator pick a free port, which it announces in its ready line.
        // "--reply-to sender" makes it answer the address a telegram came from. Files it receives
        // end up under the store directory that the first test reads back.
        sim.start(python, {sourceDir() + "/tools/device_sim.py",
                           "--bind",
                           "127.0.0.1",
                           "--port",
                           "0",
                           "--reply-to",
                           "sender",
                           "--serial",
                           "1001",
                           "--type",
                           "KRV27-SIM",
                           "--name",
                           "Unit1",
                           "--ip",
                           "192.168.0.1",
                           "--firmware",
                           "Router Version 1.0.7 -- sim",
                           "--log",
                           dir.path() + "/sim.log",
                           "--store",
                           dir.path() + "/store"});
        QByteArray out;
        const QRegularExpression ready("ready on port (\\d+)");
        quint16 port = 0;
        // readAll consumes the output, so each poll appends to out and the regex runs on the whole
        // text; a ready line split across two reads is still found. toUShort of an empty capture
        // is 0, so port stays 0 until the line appears. The wait also stops early if the process
        // exits.
        waitFor(
            [&] {
                out += sim.readAll();
                port = ready.match(QString::fromUtf8(out)).captured(1).toUShort();
                return port != 0 || sim.state() == QProcess::NotRunning;
            },
            10s);
        // A port of 0 here means a timeout or an early exit; the collected output is attached to
        // the failure.
        ASSERT_NE(port, 0) << out.toStdString();

        TelegramEndpoints endpoints;
        endpoints.remote = QHostAddress::LocalHost;
        endpoints.remotePort = port;
        // A local port of 0 leaves the choice of the local port to the operating system.
        endpoints.localPort = 0;
        comm.setEndpoints(endpoints);
        settings.ConfigBindIP = "127.0.0.1";
        ConfigUnitQuestions host;
        host.GetNetworkInterfaces = [](tNetworkInterfaceList &list) {
            tNetworkInterface lo;
            lo.Name = "lo";
            lo.Description = "lo (loopback)";
            lo.IpAddress = "127.0.0.1";
            list = {lo};
            return true;
        };
        // The trailing slash matters because the tests place their .vkf files straight into
        // dir/data.
        host.DataFolder = [this] { return dir.path() + "/data/"; };
        logic = std::make_unique<TForm_Config_Unit>(settings, comm, host);
        // Every signal becomes one line with a fixed prefix in calls. Tests count or pick errors,
        // infos, page scripts and warnings with filter() on that prefix.
        QObject::connect(logic.get(), &TForm_Config_Unit::errorMessage,
                         [this](const QString &t) { calls << "ShowError: " + t; });
        QObject::connect(logic.get(), &TForm_Config_Unit::infoMessage,
                         [this](const QString &t) { calls << "ShowInfo: " + t; });
        QObject::connect(logic.get(), &TForm_Config_Unit::pageScript,
                         [this](const QString &s) { calls << "Script: " + s; });
        // Short scan ticks and pauses let a whole scan and reboot finish well inside the
        // five-second waits of the tests.
        ConfigUnitTiming timing;
        timing.scanTickMs = 60;
        timing.scanEndPauseMs = 60;
        timing.rebootPauseMs = 100;
        logic->setTiming(timing);
        // The debug window shares comm, so it shows the trace of everything the wizard sends. The
        // wizard holds references to both logic and debug.
        debug = std::make_unique<TCommunicationWindow>(comm);
        window = std::make_unique<TConfigUnitWindow>(*logic, *debug);
        QObject::connect(&comm, &TFrm_Communication::warning,
                         [this](const QString &t, const QString &x) { calls << "Warning: " + t + ": " + x; });
    }

    // Widgets go first, in reverse order of creation. The simulator then gets five seconds to exit
    // after terminate before it is killed.
    void TearDown() override
    {
        window.reset();
        debug.reset();
        logic.reset();
        if (sim.state() != QProcess::NotRunning) {
            sim.terminate();
            if (!sim.waitForFinished(5000))
                sim.kill();
        }
    }

    QTemporaryDir dir;
    QProcess sim;
    tGlobal settings;
    QStringList calls;
    TFrm_Communication comm;
    std::unique_ptr<TForm_Config_Unit> logic;
    std::unique_ptr<TCommunicationWindow> debug;
    std::unique_ptr<TConfigUnitWindow> window;
};

TEST_F(DevConfigWindows, ScanAndTransferThroughTheControls)
{
    // The name carries the simulated device's type, serial and unit name, so this file fits it.
    // Its 2500 bytes are compared byte for byte with the simulator's stored copy, and the debug
    // trace later shows a 500-byte continued transfer.
    ASSERT_TRUE(writeFile(dir.path() + "/data/KRV27-SIM.1001.Unit1.vkf", QByteArray(2500, 'c')));
    ASSERT_TRUE(writeFile(dir.path() + "/data/R100..Line3.vkf", "x"));

    // Opening the wizard for a unit starts a scan at once, which is why Scan is disabled and the
    // status reads "Search.." right away.
    window->ShowConfigUnitFor("Unit1", "1001", "KRV27-SIM");
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Unit on network....");
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window->Btn_Scan->isEnabled());
    EXPECT_EQ(window->StatusPanels[0]->text(), "Search..");
    // A second device at the same address, as if it had answered too.
    QByteArray twin =
        QByteArray::fromHex("01F0 0001 54 0001 55 0004 31303032 000E C0A80001 FFFFFF00 020000000002"
                            "0001 61 0001 62");
    // Two zero bytes are prepended and then overwritten with the length of everything after them,
    // high byte first. For example, a 40-byte twin gives 0x00 and 0x26.
    twin.prepend(char(0)).prepend(char(0));
    twin[0] = static_cast<char>((twin.size() - 2) >> 8);
    twin[1] = static_cast<char>((twin.size() - 2) & 0xFF);
    // Waiting for the simulator's own row first makes the twin arrive second, so row 0 stays the
    // real device.
    ASSERT_TRUE(waitFor([&] { return window->LV_Devices->rowCount() == 1; }, 5s));
    // The datagram is handed straight to the read handler, as if it had been received.
    comm.UDPRead(twin);
    ASSERT_TRUE(waitFor([&] { return !logic->scanning(); }, 5s));

    EXPECT_EQ(window->LV_Devices->rowCount(), 2);
    EXPECT_EQ(window->LV_Devices->item(0, 0)->text(), "1001");
    EXPECT_EQ(window->LV_Devices->item(0, 3)->text(), "192.168.0.1");
    EXPECT_EQ(window->LV_Devices->item(0, 5)->text(), "02:00:00:00:00:01");
    EXPECT_EQ(window->CbxConfigfiles->currentText(), "KRV27-SIM|1001|Unit1");
    EXPECT_EQ(window->CbxNetworkadapter->currentText(), "127.0.0.1|lo (loopback)");
    EXPECT_EQ(window->Lbl_Unit2Transfer->text(), "Unit1, Type = KRV27-SIM, Serialnumber = 1001");
    EXPECT_EQ(window->StatusPanels[1]->text(), "2 Devices found");
    EXPECT_EQ(calls.filter("Warning").size(), 1);
    EXPECT_TRUE(window->Btn_Go->isEnabled());
    // After the scan, the row that fits the file chosen in the config combo is selected.
    EXPECT_EQ(window->LV_Devices->selectedItems().value(0)->row(), 0);
    // A row that does not fit the file cannot be taken on.
    window->LV_Devices->selectRow(1);
    EXPECT_FALSE(window->Btn_Go->isEnabled());
    window->LV_Devices->selectRow(0);
    EXPECT_TRUE(window->Btn_Go->isEnabled());
    saveShot(*window, "devconfig_page1_scan");

    // Go moves to the second page and locks the choice of file.
    QTest::mouseClick(window->Btn_Go, Qt::LeftButton);
    EXPECT_EQ(window->Pages->currentIndex(), 1);
    EXPECT_FALSE(window->CbxConfigfiles->isEnabled());
    EXPECT_EQ(window->Lbl_configdevice->text(), "Unit1, Type = KRV27-SIM, Serialnumber = 1001");
    QTest::mouseClick(window->Btn_Start, Qt::LeftButton); // returns when the transfer has ended
    EXPECT_EQ(window->Btn_Go->text(), "Finished");
    // The status counts six transfer steps, and each of the six rows of LV_Config must carry a
    // state icon.
    EXPECT_EQ(window->StatusPanels[0]->text(), "Transfer..6");
    EXPECT_EQ(window->ProgressBar2->value(), TForm_Config_Unit::ProgressMaximum);
    for (int row = 0; row < 6; ++row)
        EXPECT_FALSE(window->LV_Config->item(row, 0)->icon().isNull()) << row;
    // The simulator stores what it received under the same file name, so equal content shows that
    // every block arrived.
    EXPECT_EQ(readFile(dir.path() + "/store/KRV27-SIM.1001.Unit1.vkf"), QByteArray(2500, 'c'));
    EXPECT_TRUE(calls.filter("ShowError").isEmpty()) << calls.join('\n').toStdString();
    saveShot(*window, "devconfig_page2_finished");

    // The debug window on Ctrl+Alt+Shift+D, with the trace of it all.
    QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    ASSERT_TRUE(debug->isVisible());
    EXPECT_EQ(debug->windowTitle(), "Fendrix - Debug");
    EXPECT_EQ(debug->size(), QSize(730, 605));
    EXPECT_TRUE(debug->Memo_Debug->toPlainText().contains("CMD_ContFileTransfer: 1001, Bytes :500"));
    // The Firmware button addresses the serial typed into Edit1. The reply must end the memo with
    // the firmware text given to the simulator.
    debug->Edit1->setText("1001");
    QTest::mouseClick(debug->Btn_Firmware, Qt::LeftButton);
    EXPECT_TRUE(debug->Memo_Debug->toPlainText().endsWith("Router Version 1.0.7 -- sim"))
        << debug->Memo_Debug->toPlainText().right(400).toStdString();
    saveShot(*debug, "devconfig_debug");
    debug->close();
    // Closing the debug window must leave the communication object inactive.
    EXPECT_FALSE(comm.isActive());

    // "Finished" closes the wizard.
    QTest::mouseClick(window->Btn_Go, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    // Closing the wizard sends this page script as its last signal.
    EXPECT_EQ(calls.last(), "Script: clearTransparent();");
}

TEST_F(DevConfigWindows, FailedStepIsShownAndTheUserCanStartAgain)
{
    // Only a file for serial 1002 exists, so the simulator's row for 1001 never fits it.
    ASSERT_TRUE(writeFile(dir.path() + "/data/KRV27-SIM.1002.Other.vkf", "x")); // no such device answers
    // Without a unit to look for, the label names all units.
    window->ShowConfigUnit();
    ASSERT_TRUE(waitFor([&] { return !logic->scanning(); }, 5s));
    EXPECT_EQ(window->Lbl_Unit2Transfer->text(), "all");
    EXPECT_FALSE(window->Btn_Go->isEnabled()); // the only device does not fit the file
    // A disabled button ignores mouse clicks, so the logic is driven directly.
    logic->GoClicked();                        // as a mouse click could not: a device that does not answer
    // A 200 ms reply wait keeps the unanswered firmware read short. An empty firmware text gives
    // number 0, which the Firmware test shows is rejected, hence the empty parentheses in the
    // error.
    TelegramTiming timing;
    timing.replyWaitMs = 200;
    comm.setTiming(timing);
    QTest::mouseClick(window->Btn_Start, Qt::LeftButton);
    EXPECT_EQ(
        calls.filter("ShowError").value(0),
        "ShowError: The device has an older firmware version. ()\r\nPlease update the device to the newest "
        "version first!");
    // After the failed step, Start and Back are enabled again, so the user can retry or go back.
    EXPECT_TRUE(window->Btn_Start->isEnabled());
    EXPECT_TRUE(window->Btn_Back->isEnabled());
    saveShot(*window, "devconfig_page2_failed");
    QTest::mouseClick(window->Btn_Cancel, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
}

} // namespace
