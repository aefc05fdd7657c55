// Both virtual ports end to end on this machine: real pseudo-terminals opened by the test as the
// application, the router stand-in on loopback with an echo device behind VCOM1 and a pseudo-terminal
// "machine" behind VCOM2.
#include "client/vcom/vcombridge.h"
#include "client/vcom/vcomendpoint.h"
#include "platform/ptyport.h"
#include "platform/vcomlinks.h"
#include "tests/client/vcom/vcomtestkit.h"
#include "tests/support/serialapp.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace quarvo;
using namespace quarvo::client;
using namespace quarvo::test;

namespace {

// The byte at index i is (i*29 + i/512) mod 256, so the 256-byte cycle shifts by one every 512
// bytes. For example, index 0 gives 0 and index 512 gives 1. A lost, repeated or reordered block
// therefore shows up as a mismatch.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 29 + (i >> 9)) & 0xFF);
    return bytes;
}

class VcomBridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        settings.VCOM1_name = "COM41";
        settings.VCOM2_name = "COM42";
        machine = dir.path() + "/machine2";
        ASSERT_TRUE(sim.start(dir.path() + "/router.log", {"--device2", "pty:" + machine}))
            << sim.output().toStdString();
        settings.VCOM1_port = QString::number(sim.tcpPort(1));
        settings.VCOM2_port = QString::number(sim.tcpPort(2));
        TVcomPorts::Questions hooks;
        // COM43 stands for a real serial device of this machine; other programs' ports are seen as they are.
        hooks.portExists = [](int n) { return n == 43 || VirtualPortExists(n); };
        TVcomPorts::Timing timing;
        timing.recreatePauseMs = 0;
        timing.createSettleMs = 0;
        timing.portRetryMs = 50;
        timing.requestTimeoutMs = 2000;
        timing.udpPort1 = sim.udpPort(1);
        timing.udpPort2 = sim.udpPort(2);
        bridge = std::make_unique<TVcomPorts>(settings, hooks, timing);
        // Every error the bridge shows is collected so each test can check its exact count and
        // text.
        QObject::connect(bridge.get(), &TVcomPorts::errorMessage,
                         [this](const QString &text) { errors << text; });
    }

    QStringList debug(int list) const { return bridge->DebugList(list).Texts(); }
    // Polls channel 1's or 2's debug list for up to 5s until the exact line appears.
    bool waitDebug(int list, const QString &line)
    {
        return waitFor([&] { return debug(list).contains(line); }, 5s);
    }
    QByteArray routerLog() const { return readFile(dir.path() + "/router.log"); }
    QString link(const QString &name) const { return VirtualPortPath(name); }

    ScopedRoot root; // the ports' folder is <root>/run/quarvo/vcom
    QTemporaryDir dir;
    QString machine;
    RouterSim sim;
    tGlobal settings = vcomSettings();
    std::unique_ptr<TVcomPorts> bridge;
    QStringList errors;
};

TEST_F(VcomBridgeTest, PortsAreCreatedUnderTheirNamesOrRefused)
{
    struct Case
    {
        const char *name;
        QString configured;
        QString created; // empty: refused
        QString message;
    };
    // Holds COM44 as a pseudo-terminal for the whole loop, so VirtualPortExists sees it as taken
    // by another program.
    TPtyPort otherProgram;
    ASSERT_TRUE(otherProgram.CreatePort("COM44"));
    // The expected name for VCOMX is COM8, so the bridge is expected to give a name without digits
    // that fallback.
    const Case cases[] = {
        {"free name", "COM41", "COM41", {}},
        {"no digits", "VCOMX", "COM8", {}},
        {"a real device", "COM43", {}, "The virtual COM port is already in use: COM43"},
        {"another program's port", "COM44", {}, "The virtual COM port is already in use: COM44"},
    };
    // The same bridge is reused for every case, so each CreateVcomPorts must replace the previous
    // case's port.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        settings.VCOM1_name = c.configured;
        // With VCOM2 inactive, only channel 1 is judged, and channel 2 must report colour -1.
        settings.VCOM2_inactive = true;
        bridge->CreateVcomPorts();
        if (c.created.isEmpty()) {
            EXPECT_EQ(errors, QStringList({c.message}));
            EXPECT_EQ(bridge->VcomPortColour(1), TVcomChannel::Red);
            EXPECT_FALSE(bridge->Channel(1).Port().Created());
            EXPECT_TRUE(debug(1).contains("VCOM: Portnumber is in use :" + c.configured));
        } else {
            EXPECT_TRUE(errors.isEmpty()) << errors.join('|').toStdString();
            EXPECT_EQ(bridge->VcomPortColour(1), TVcomChannel::Green);
            EXPECT_TRUE(QFileInfo(link(c.created)).isSymLink()) << link(c.created).toStdString();
            EXPECT_TRUE(debug(1).contains("VCOM: Create Port:" + c.configured));
        }
        EXPECT_EQ(bridge->VcomPortColour(2), -1);
    }
    // After the cases, only the last successful port may remain, and deleting must leave neither
    // link behind.
    bridge->DeleteVcomPorts();
    EXPECT_FALSE(QFileInfo::exists(link("COM41")));
    EXPECT_FALSE(QFileInfo(link("COM8")).isSymLink());
    EXPECT_EQ(bridge->VcomPortColour(1), -1);
    EXPECT_TRUE(debug(1).contains("VCOM: Delete Port"));
}

TEST_F(VcomBridgeTest, AFolderThatCannotHoldLinksIsReportedOnceWithItsReason)
{
    // A file where the runtime folder should be: the ports' folder cannot be made, for root as well.
    ASSERT_TRUE(writeFile(root("/run/quarvo"), "not a folder"));
    // The path is taken before creation so the message can be matched against the very folder the
    // bridge used.
    const QString folder = VirtualPortFolder();
    bridge->CreateVcomPorts();
    ASSERT_EQ(errors.size(), 1) << errors.join('|').toStdString();
    EXPECT_TRUE(errors[0].contains("in the folder " + folder + " (cannot create the folder " + folder + ": "))
        << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains("group quarvo")) << errors[0].toStdString();
    EXPECT_EQ(bridge->VcomPortColour(1), TVcomChannel::Red);
    EXPECT_EQ(bridge->VcomPortColour(2), TVcomChannel::Red);
    EXPECT_TRUE(debug(2).contains("VCOM: Failed to create Port:COM42"));

    // A repeated failure with unchanged settings must not add a second message.
    bridge->CreateVcomPorts(); // the settings applied again: nothing new to say
    EXPECT_EQ(errors.size(), 1);

    // Once the folder can be made the ports come.
    ASSERT_TRUE(QFile::remove(root("/run/quarvo")));
    // Success produces no message, so the count stays at the one earlier failure.
    bridge->CreateVcomPorts();
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(QFileInfo(link("COM41")).isSymLink());
    EXPECT_TRUE(QFileInfo(link("COM42")).isSymLink());
    bridge->DeleteVcomPorts();
}

TEST_F(VcomBridgeTest, ApplicationTalksToTheRoutersDevicesThroughThePorts)
{
    // Enabling VCOM1's wiring makes its pseudo-terminal carry the wiring list checked below.
    settings.VCOM1_WIRING = true;
    bridge->CreateVcomPorts();
    ASSERT_TRUE(errors.isEmpty()) << errors.join('|').toStdString();
    bridge->ConnectVcomPorts("127.0.0.1", "1");
    ASSERT_TRUE(waitFor([this] { return bridge->VcomLinkConnected(1) && bridge->VcomLinkConnected(2); }, 5s))
        << debug(1).join('\n').toStdString();
    EXPECT_EQ(bridge->Channel(1).SendDelay(), 10); // the stand-in's a5 100 x 0.1

    // VCOM1 and the echo device: the application opens the port, its lines reach the device, whose
    // loopback wiring answers with CTS, DSR and DCD.
    TVcomChannel &one = bridge->Channel(1);
    SerialApp app(link("COM41"));
    ASSERT_GE(app.fd, 0);
    ASSERT_TRUE(waitDebug(1, "VCOM: Port opened"));
    EXPECT_TRUE(one.Port().PortOpen());
    // The casts go through the endpoint to the inner pseudo-terminal, whose wiring list is what
    // the application's port sees.
    EXPECT_EQ(static_cast<TPtyPort &>(static_cast<TVcomEndpoint &>(one.Port()).Inner()).Wiring(),
              QList<int>({128, 16, 64, 64}));
    // The echo device's loopback wiring answers the raised DTR with CTS, DSR and DCD.
    ASSERT_TRUE(waitFor([&] { return one.InputLines.cts && one.InputLines.dsr && one.InputLines.dcd; }, 5s));
    EXPECT_TRUE(debug(1).contains("VCOM: DTR switch to:1"));

    // 100000 bytes span many frames and reads. Because the device echoes, the sent and received
    // totals must both equal the size.
    const QByteArray data = pattern(100000);
    EXPECT_EQ(app.exchange(data, data.size()), data);
    EXPECT_EQ(one.TxTotal, data.size());
    EXPECT_EQ(one.RxTotal, data.size());

    // Changing the application's terminal settings must reach the bridge as a new baud rate and
    // frame format.
    app.set([](termios &t) {
        cfsetspeed(&t, B115200);
        t.c_cflag |= CSTOPB;
    });
    EXPECT_TRUE(waitDebug(1, "VCOM: Baudrate changed to :115200"));
    EXPECT_TRUE(waitDebug(1, "Data:8 Stopbit:2 Parity:None"));
    app.close();
    ASSERT_TRUE(waitDebug(1, "VCOM: Port closed"));
    // Once the application closes the port, the device's answering lines drop again.
    EXPECT_TRUE(waitFor([&] { return !one.InputLines.cts && !one.InputLines.dsr; }, 5s));

    // VCOM2 and the machine's serial device behind the router.
    const int device = ::open(QFile::encodeName(machine).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(device, 0);
    SerialApp app2(link("COM42"));
    ASSERT_TRUE(waitDebug(2, "VCOM: Port opened"));
    // A second argument of 0 reads nothing back, because VCOM2 has no echo and its data goes to
    // the machine.
    EXPECT_TRUE(app2.exchange("hello machine\r", 0).isEmpty());
    QByteArray atMachine;
    ASSERT_TRUE(waitFor(
        [&] {
            char buffer[256];
            const ssize_t n = ::read(device, buffer, sizeof buffer);
            if (n > 0)
                atMachine.append(buffer, n);
            // 14 is the length of "hello machine\r", so the loop stops once the whole line has
            // arrived.
            return atMachine.size() >= 14;
        },
        5s));
    EXPECT_EQ(atMachine, "hello machine\r");
    ASSERT_EQ(::write(device, "answer\n", 7), 7);
    // The machine's 7-byte answer must travel back through the router to the application on COM42.
    EXPECT_EQ(app2.exchange({}, 7), "answer\n");
    ::close(device);

    // The machine connection ends: both links close and both interfaces are released.
    bridge->DisconnectVcomPorts();
    // The router logs "C 00" on each UDP claim port when an interface is released, so both must
    // appear.
    ASSERT_TRUE(waitFor(
        [this] {
            const QByteArray log = routerLog();
            return log.contains(QString("UDP %1 C 00").arg(sim.udpPort(1)).toUtf8()) &&
                   log.contains(QString("UDP %1 C 00").arg(sim.udpPort(2)).toUtf8());
        },
        5s))
        << routerLog().constData();
    EXPECT_FALSE(bridge->VcomLinkConnected(1));
    // The whole run, including both disconnects, must have produced no error messages.
    EXPECT_TRUE(errors.isEmpty()) << errors.join('|').toStdString();
}

} // namespace
