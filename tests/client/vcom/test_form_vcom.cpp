// The window "Communication" on the offscreen platform: what it shows of the two channels, the hidden
// debug tab and its key, the debug lists and the two buttons. A screenshot goes to <build>/screenshots.
#include "client/vcom/form_vcom.h"
#include "client/vcom/vcombridge.h"
#include "client/vcom/vcomendpoint.h"
#include "tests/client/vcom/vcomtestkit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;

namespace {

class FormVcomTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TVcomPorts::Questions hooks;
        hooks.portExists = [](int) { return false; };
        hooks.makePort = [this](int n) -> std::unique_ptr<TVirtualPort> {
            auto port = std::make_unique<FakePort>();
            ports[n - 1] = port.get();
            // VCOM1 with its remote-control endpoint, as the client makes its ports.
            if (n == 1)
                return std::make_unique<TVcomEndpoint>(std::move(port), settings, 1);
            return port;
        };
        TVcomPorts::Timing timing;
        timing.requestTimeoutMs = 500;
        timing.udpPort1 = device.port(1);
        timing.udpPort2 = device.port(2);
        bridge = std::make_unique<TVcomPorts>(settings, hooks, timing);
        bridge->SetVcomParameters("7001", "COM5", "7002", "COM6");
        bridge->DeviceIP = "127.0.0.1";
        form = std::make_unique<TForm_VCOM>(*bridge);
    }

    tGlobal settings = vcomSettings();
    ClaimResponder device;
    FakePort *ports[2] = {nullptr, nullptr};
    std::unique_ptr<TVcomPorts> bridge;
    std::unique_ptr<TForm_VCOM> form;
};

TEST_F(FormVcomTest, ShowsBothChannels)
{
    bridge->Channel(1).Colour = TVcomChannel::Green;
    bridge->Channel(1).RxTotal = 1234;
    bridge->Channel(2).TxTotal = 99;
    ports[1]->open = false;
    form->show();
    EXPECT_EQ(form->windowTitle(), "Communication");
    EXPECT_TRUE(form->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(form->size(), QSize(400, 503));
    EXPECT_EQ(form->PGC->tabText(0), "Anzeige");
    EXPECT_EQ(form->LbVCOM->text(), "COM5");
    EXPECT_EQ(form->LbVCOM2->text(), "COM6");
    EXPECT_EQ(form->LbIP->text(), "127.0.0.1");
    EXPECT_EQ(form->LbPort2->text(), "7002");
    EXPECT_EQ(form->CbxVCOMUse->currentText(), "in use");
    EXPECT_EQ(form->CbxVCOMUse2->currentText(), "not in use");
    EXPECT_EQ(form->CbxTCPConnect->currentText(), "not connected");
    EXPECT_EQ(form->LbRecBytes->text(), "1234");
    EXPECT_EQ(form->LbSendBytes2->text(), "99");
    EXPECT_TRUE(form->CbxVCOMUse->styleSheet().contains("#008000"));
    EXPECT_TRUE(form->GbxCOM2->isVisible());
    const QString folder = qEnvironmentVariable("QUARVO_BIN_DIR") + "/../screenshots";
    QDir().mkpath(folder);
    EXPECT_TRUE(form->grab().save(folder + "/vcom_window.png"));

    form->hide();
    settings.VCOM2_present = false;
    form->show();
    EXPECT_FALSE(form->GbxCOM2->isVisible());
    form->BtnOK->click();
    EXPECT_FALSE(form->isVisible());
}

TEST_F(FormVcomTest, DebugTabAppearsOnItsKeyAndItsButtonsWork)
{
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    const int debugTab = form->PGC->indexOf(form->TBS_Debug);
    EXPECT_FALSE(form->PGC->isTabVisible(debugTab));
    QTest::keyClick(form.get(), Qt::Key_D, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_TRUE(form->PGC->isTabVisible(debugTab));
    EXPECT_EQ(form->PGC->currentWidget(), form->TBS_Debug);
    EXPECT_EQ(form->LV_Debug->model()->headerData(0, Qt::Horizontal).toString(), "Uhrzeit");
    EXPECT_EQ(form->LV_Debug->model()->headerData(1, Qt::Horizontal).toString(), "Meldung");
    EXPECT_FALSE(form->CheckBoxCTS->isEnabled());

    // Lines from the device's line state; the newest row on top with its time.
    ports[0]->OnDTR(true);
    bridge->Channel(1).ApplySignals(0x05);
    form->Refresh();
    EXPECT_TRUE(form->CheckBoxCTS->isChecked());
    EXPECT_FALSE(form->CheckBoxDSR->isChecked());
    EXPECT_TRUE(form->CheckBoxDCD->isChecked());
    ASSERT_GE(form->LV_Debug->model()->rowCount(), 1);
    EXPECT_EQ(form->LV_Debug->model()->index(0, 1).data().toString(), "VCOM: DTR switch to:1");
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d,\\d\\d\\d$")
                    .match(form->LV_Debug->model()->index(0, 0).data().toString())
                    .hasMatch());
    form->BtnClear->click();
    EXPECT_EQ(form->LV_Debug->model()->rowCount(), 0);

    // DiscTCP releases the interface of its channel.
    form->BtnDiscTCP2->click();
    EXPECT_EQ(device.requests(2), QStringList({"C 00"}));

    // Shown again: the debug tab is hidden again.
    form->hide();
    form->show();
    EXPECT_FALSE(form->PGC->isTabVisible(debugTab));
}

TEST_F(FormVcomTest, DebugListsKeepTheirLimitAndOnlyWriteWhenOn)
{
    settings.ApplDebugMaxLines = 3;
    for (int i = 0; i < 5; ++i)
        bridge->AddDebugLine(2, QString("line %1").arg(i));
    EXPECT_EQ(bridge->DebugList(2).Texts(), QStringList({"line 2", "line 3", "line 4"}));
    bridge->AddDebugLine(0, "udp");
    EXPECT_EQ(bridge->DebugList(1).Texts(), QStringList({"udp"}));
    settings.ApplDebug = false;
    bridge->AddDebugLine(1, "not written");
    EXPECT_EQ(bridge->DebugList(1).Count(), 1);
}

} // namespace

namespace {

TEST_F(FormVcomTest, ShowsTheEndpointAndTheLinesAndSavesTheTrace)
{
    settings.VCOM1_rfc2217_port = -1; // a port of the system's choice
    TVirtualPort &port = bridge->Channel(1).Port();
    ASSERT_TRUE(port.CreatePort("COM5"));
    const quint16 listening = static_cast<TVcomEndpoint &>(port).ListeningPort();
    ASSERT_NE(listening, 0);
    emit ports[0]->OnDTR(true);            // the application raises DTR
    bridge->Channel(1).ApplySignals(0x05); // the device: CTS and DCD
    form->show();
    form->Refresh();
    EXPECT_EQ(form->LbRfc2217->text(), QStringLiteral("RFC 2217: %1").arg(listening));
    EXPECT_EQ(form->LbRfc2217->toolTip(), QStringLiteral("rfc2217://127.0.0.1:%1").arg(listening));
    EXPECT_EQ(form->LbRfc22172->text(), "RFC 2217: -");
    EXPECT_TRUE(form->CheckBoxDTR->isChecked());
    EXPECT_FALSE(form->CheckBoxRTS->isChecked());
    EXPECT_TRUE(form->CheckBoxCTS->isChecked());
    EXPECT_FALSE(form->CheckBoxDSR->isChecked());
    EXPECT_TRUE(form->CheckBoxDCD->isChecked());
    EXPECT_FALSE(form->CheckBoxRI->isChecked());
    EXPECT_TRUE(form->BtnSaveTrace->isEnabled());
    EXPECT_FALSE(form->BtnSaveTrace2->isEnabled());
    form->ShowDebugTab();
    const QString folder = qEnvironmentVariable("QUARVO_BIN_DIR") + "/../screenshots";
    QDir().mkpath(folder);
    EXPECT_TRUE(form->grab().save(folder + "/vcom_window_debug.png"));

    QTemporaryDir dir;
    const QString path = dir.filePath("COM5-trace.txt");
    ASSERT_TRUE(form->SaveTrace(1, path));
    const QString trace = QString::fromUtf8(readFile(path));
    for (const char *line : {"line     DTR on", "line     CTS on", "line     DCD on"})
        EXPECT_TRUE(trace.contains(QLatin1String(line))) << line << "\n" << trace.toStdString();
    port.DeletePort();
    form->Refresh();
    EXPECT_EQ(form->LbRfc2217->text(), "RFC 2217: off");
}

} // namespace
