// The wizard's logic without its window and without devices: adapter choice, the file box, scan results
// fed in as received datagrams, matching, the pages, the waits' end conditions and the checks that happen
// before anything is sent. Nothing here reaches a device: the socket is bound to an address this machine
// does not have (so it stays closed) and any telegram would go to the loopback address; only the flood
// test binds the engine to the loopback address and sends to it itself.
#include "client/core/datagrams.h"
#include "client/devconfig/communication.h"
#include "client/devconfig/configunit.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <iostream>

using namespace quarvo::client;
using namespace std::chrono_literals;
namespace tg = quarvo::client::telegram;

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

const QString NoAdapter =
    "ShowError: There is no network adapater found on your computer. Please check your network settings!";
const QString MissingNote =
    "ShowInfo: Your previous selected network adapater was not found any more. We selected "
    "the first valid adapter now!";
const QString FirstTimeNote =
    "ShowInfo: You are using this software the first time. We selected the first valid network adapter now!";

tNetworkInterface adapter(const QString &address, const QString &name = "eth0")
{
    tNetworkInterface a;
    a.Name = name;
    a.Description = name + " (test)";
    a.IpAddress = address;
    return a;
}

QByteArray element(const QByteArray &bytes)
{
    QByteArray out;
    out.append(static_cast<char>(bytes.size() >> 8)).append(static_cast<char>(bytes.size() & 0xFF));
    return out + bytes;
}

QByteArray discovery(const QByteArray &type, const QByteArray &serial, const QByteArray &ip)
{
    const QByteArray block = QByteArray::fromHex(ip) + QByteArray::fromHex("FFFFFF00 02 00 00 00 00 01");
    return tg::Build(0x01, 0xF0,
                     element(type) + element("Unit") + element(serial) + element(block) + element("a") +
                         element("b"));
}

class ConfigUnitLogic : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid());
        // Telegrams could only go to the loopback address, from a port of the system's choice.
        TelegramEndpoints endpoints;
        endpoints.remote = QHostAddress::LocalHost;
        endpoints.remotePort = 9;
        endpoints.localPort = 0;
        comm.setEndpoints(endpoints);
        comm.setInterfaceLookup([](const QString &) { return QString(); });
        QObject::connect(&comm, &TFrm_Communication::warning,
                         [this](const QString &title, const QString &text) {
                             calls << "Warning: " + title + ": " + text;
                         });
        ConfigUnitQuestions host;
        host.SaveSettings = [this] { return calls << "SaveSettings: " + settings.ConfigBindIP, true; };
        host.GetNetworkInterfaces = [this](tNetworkInterfaceList &list) {
            list = adapters;
            return true;
        };
        host.DataFolder = [this] { return data.path() + '/'; };
        unit = std::make_unique<TForm_Config_Unit>(settings, comm, host);
        QObject::connect(unit.get(), &TForm_Config_Unit::errorMessage,
                         [this](const QString &t) { calls << "ShowError: " + t; });
        QObject::connect(unit.get(), &TForm_Config_Unit::infoMessage,
                         [this](const QString &t) { calls << "ShowInfo: " + t; });
        QObject::connect(unit.get(), &TForm_Config_Unit::pageScript,
                         [this](const QString &s) { calls << "Script: " + s; });
        ConfigUnitTiming timing;
        timing.scanTickMs = 10;
        timing.scanEndPauseMs = 10;
        unit->setTiming(timing);
        // What the window does on these requests.
        QObject::connect(unit.get(), &TForm_Config_Unit::showRequested, [this] {
            if (!shown) {
                shown = true;
                unit->FormShow();
            }
        });
        QObject::connect(unit.get(), &TForm_Config_Unit::hideRequested, [this] {
            shown = false;
            unit->FormHide();
        });
        settings.ConfigBindIP = "10.255.0.1"; // not an address of this machine
        adapters = {adapter("10.255.0.1")};
    }

    void file(const QString &name, const QByteArray &content = "cfg")
    {
        QFile f(data.path() + '/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    // A scan whose answers are the given datagrams, handed in as if received.
    void scan(const QList<QByteArray> &answers, const std::function<void()> &start)
    {
        start();
        ASSERT_TRUE(unit->scanning());
        for (const QByteArray &answer : answers)
            comm.UDPRead(answer);
        ASSERT_TRUE(quarvo::test::waitFor([this] { return !unit->scanning(); }, 5s));
    }

    QStringList serialsWhere(bool matching) const
    {
        QStringList out;
        for (const DeviceRow &row : unit->View().devices)
            if (row.matching == matching)
                out << row.unit.Serialnumber;
        return out;
    }

    QTemporaryDir data;
    tGlobal settings;
    QStringList calls;
    tNetworkInterfaceList adapters;
    TFrm_Communication comm;
    std::unique_ptr<TForm_Config_Unit> unit;
    bool shown = false;
};

TEST_F(ConfigUnitLogic, SelectAdapterChoosesStoresAndNotes)
{
    struct Case
    {
        const char *what;
        QString bindIp;
        tNetworkInterfaceList adapters;
        bool result;
        QString chosen;
        QStringList calls;
    } cases[] = {
        {"the stored adapter, not the first",
         "10.0.0.1",
         {adapter("10.0.0.10"), adapter("10.0.0.1", "eth1")},
         true,
         "10.0.0.1",
         {}},
        {"first start: the first that is not the loopback",
         "0.0.0.0",
         {adapter("127.0.0.1", "lo"), adapter("192.168.1.5")},
         true,
         "192.168.1.5",
         {"SaveSettings: 192.168.1.5", FirstTimeNote}},
        {"the stored adapter is gone",
         "10.9.9.9",
         {adapter("0.0.0.0", "eth9"), adapter("127.0.0.1", "lo"), adapter("10.0.0.5")},
         true,
         "10.0.0.5",
         {"SaveSettings: 10.0.0.5", MissingNote}},
        {"only the loopback: the box and the setting agree",
         "0.0.0.0",
         {adapter("127.0.0.1", "lo")},
         true,
         "127.0.0.1",
         {"SaveSettings: 127.0.0.1", FirstTimeNote}},
        {"no adapter with an address", "10.0.0.1", {adapter("0.0.0.0")}, false, "10.0.0.1", {NoAdapter}},
        {"no adapter at all", "0.0.0.0", {}, false, "0.0.0.0", {NoAdapter}},
    };
    for (const Case &c : cases) {
        calls.clear();
        settings.ConfigBindIP = c.bindIp;
        adapters = c.adapters;
        EXPECT_EQ(unit->SelectAdapter(), c.result) << c.what;
        EXPECT_EQ(settings.ConfigBindIP, c.chosen) << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
        const ConfigUnitView &v = unit->View();
        if (c.result) {
            EXPECT_TRUE(v.adapterEntries.value(v.adapterIndex).startsWith(c.chosen + "|")) << c.what;
        }
        for (const QString &entry : v.adapterEntries)
            EXPECT_FALSE(entry.startsWith("0.0.0.0|")) << c.what;
    }

    // Choosing another adapter stores it.
    settings.ConfigBindIP = "10.0.0.10";
    adapters = {adapter("10.0.0.10"), adapter("10.0.0.1", "eth1")};
    ASSERT_TRUE(unit->SelectAdapter());
    calls.clear();
    unit->ChooseAdapter(1);
    EXPECT_EQ(settings.ConfigBindIP, "10.0.0.1");
    EXPECT_EQ(unit->View().adapterEntries[1], "10.0.0.1|eth1 (test)");
    EXPECT_EQ(calls, QStringList{"SaveSettings: 10.0.0.1"});
}

TEST_F(ConfigUnitLogic, NoAdapterMeansNoScanAndNoWindow)
{
    adapters = {adapter("0.0.0.0")};
    unit->ShowConfigUnit();
    EXPECT_FALSE(shown);
    EXPECT_FALSE(unit->scanning());
    EXPECT_EQ(calls, QStringList{NoAdapter});
}

// A flood of answers (anyone on the local network may send them) does not grow the device list without
// bound: one scan takes 1024 answers and notes once that it dropped the rest.
TEST_F(ConfigUnitLogic, ScanTakesAtMost1024Answers)
{
    QList<QByteArray> answers;
    for (int i = 0; i < 1100; ++i)
        answers << discovery("T", "S" + QByteArray::number(i),
                             QByteArray::number(0x0A000000 + i, 16).rightJustified(8, '0'));
    scan(answers, [this] { unit->ShowConfigUnit(); });
    EXPECT_EQ(unit->View().devices.size(), 1024);
    EXPECT_EQ(unit->View().devices.last().unit.Serialnumber, "S1023");
    EXPECT_EQ(comm.Memo_Debug().filter("more than 1024 devices answered").size(), 1);
    EXPECT_TRUE(calls.filter("Warning:").isEmpty());
}

// A flood of telegrams (anyone on the local network may send them) is taken a bounded turn per wake-up
// of the socket, so the windows and timers run between the turns; every telegram is still taken.
TEST(TelegramEngine, AFloodIsTakenInTurns)
{
    QUdpSocket probe;
    ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
    TelegramEndpoints endpoints;
    endpoints.localPort = probe.localPort();
    endpoints.remote = QHostAddress::LocalHost;
    probe.close();
    TFrm_Communication comm;
    comm.setEndpoints(endpoints);
    comm.setInterfaceLookup([](const QString &) { return QString(); }); // the address alone
    comm.SetTelegramServer(true, "127.0.0.1");
    ASSERT_TRUE(comm.isActive());
    int taken = 0;
    QObject::connect(&comm, &TFrm_Communication::memoAdded,
                     [&](const QString &line) { taken += line.startsWith("UDPRead: CMD2:5"); });
    // Queued in the socket's buffer before the event loop runs (few enough that the kernel keeps all).
    constexpr int sent = 150;
    QUdpSocket sender;
    for (int i = 0; i < sent; ++i)
        ASSERT_GT(sender.writeDatagram(tg::Build(0x02, 0x05, "Version 1 --"), QHostAddress::LocalHost,
                                       endpoints.localPort),
                  0);
    QCoreApplication::processEvents(); // one wake-up of the socket
    EXPECT_GT(taken, 0);
    EXPECT_LE(taken, DatagramsPerWakeUp) << "one wake-up took the whole flood";
    EXPECT_TRUE(quarvo::test::waitFor([&] { return taken == sent; }, 5s)) << taken;
}

TEST_F(ConfigUnitLogic, ScanListsDevicesWarnsOnceAndMarksTheFilesDevice)
{
    file("T.S1.U.vkf");
    file("T..U.vkf");
    file("Q.S9.Z.vkf");
    file("notes.txt");
    scan({discovery("T", "S1", "C0A8000A"), discovery("T", "S2", "C0A8000A"),
          discovery("Q", "S3", "C0A80001"), discovery("T", "S4", "C0A8000A"),
          QByteArray::fromHex("0004 01F0 0000")},
         [this] { unit->ShowConfigUnitFor("U", "S1", "T"); });
    EXPECT_TRUE(shown);
    const ConfigUnitView &v = unit->View();
    EXPECT_EQ(v.fileEntries, QStringList({"Q|S9|Z", "T||U", "T|S1|U"})); // by name
    EXPECT_EQ(v.unit2Transfer, "U, Type = T, Serialnumber = S1");
    EXPECT_EQ(v.configDevice, "U, Type = T, Serialnumber = S1");
    ASSERT_EQ(v.devices.size(), 4);
    EXPECT_EQ(v.devices[0].unit.IPAddress, "192.168.0.10");
    EXPECT_EQ(v.devices[2].unit.IPAddress, "192.168.0.1");
    // Two further devices at 192.168.0.10: one warning each; 192.168.0.1 is another address.
    EXPECT_EQ(calls.filter("Warning:").size(), 2);
    EXPECT_EQ(calls.filter("Warning:").first(),
              "Warning: Attention: Attention: There are Devices with the same IP-Address!");
    EXPECT_EQ(v.status[0], "Ready");
    EXPECT_EQ(v.status[1], "4 Devices found");
    EXPECT_EQ(v.progress1, 0);
    EXPECT_TRUE(v.scanEnabled);
    EXPECT_TRUE(v.adapterBoxEnabled);
    EXPECT_FALSE(v.busy);
    EXPECT_TRUE(calls.contains("Script: makeTransparent();"));

    // The file of the unit is selected and its device marked and chosen.
    EXPECT_EQ(v.fileEntries.value(v.fileIndex), "T|S1|U");
    EXPECT_EQ(serialsWhere(true), QStringList{"S1"});
    EXPECT_EQ(v.devices.value(v.selectedDevice).unit.Serialnumber, "S1");
    EXPECT_TRUE(v.goEnabled);
    EXPECT_EQ(unit->chosenDeviceSerial(), "S1");
    EXPECT_EQ(unit->currentDeviceType(), "T");

    // A file without a serial number marks every device of its type; the last one is chosen.
    unit->ChooseConfigFile(static_cast<int>(v.fileEntries.indexOf("T||U")));
    EXPECT_EQ(serialsWhere(true), QStringList({"S1", "S2", "S4"}));
    EXPECT_EQ(unit->chosenDeviceSerial(), "S4");
    EXPECT_EQ(unit->currentSerialNumber(), "");
    EXPECT_TRUE(v.goEnabled);

    // A file that fits no device leaves none chosen, so the device of the previous file is not used.
    unit->ChooseConfigFile(static_cast<int>(v.fileEntries.indexOf("Q|S9|Z")));
    EXPECT_TRUE(serialsWhere(true).isEmpty());
    EXPECT_EQ(v.selectedDevice, -1);
    EXPECT_FALSE(v.goEnabled);

    // Choosing a row by hand: only a fitting one enables "go >>".
    unit->ChooseConfigFile(static_cast<int>(v.fileEntries.indexOf("T|S1|U")));
    unit->SelectDevice(2);
    EXPECT_FALSE(v.goEnabled);
    unit->SelectDevice(0);
    EXPECT_TRUE(v.goEnabled);
}

TEST_F(ConfigUnitLogic, WithoutAUnitTheFirstFileIsTakenAndNothingFoundIsSaid)
{
    file("B.2.Y.vkf");
    file("A.1.X.vkf");
    scan({}, [this] { unit->ShowConfigUnit(); });
    const ConfigUnitView &v = unit->View();
    EXPECT_EQ(v.unit2Transfer, "all");
    EXPECT_EQ(v.fileEntries.value(v.fileIndex), "A|1|X");
    EXPECT_EQ(v.status[1], "0 Devices found");
    EXPECT_FALSE(v.goEnabled);
    EXPECT_EQ(unit->currentUnitName(), "X");
    EXPECT_EQ(unit->currentSerialNumber(), "1");
}

TEST_F(ConfigUnitLogic, PagesButtonsAndCancel)
{
    file("T.S1.U.vkf");
    scan({discovery("T", "S1", "C0A8000A")}, [this] { unit->ShowConfigUnitFor("U", "S1", "T"); });
    const ConfigUnitView &v = unit->View();
    ASSERT_TRUE(v.goEnabled);
    unit->GoClicked();
    EXPECT_EQ(v.page, 1);
    EXPECT_FALSE(v.fileBoxEnabled);
    EXPECT_FALSE(v.adapterBoxEnabled);
    EXPECT_EQ(v.configDevice, "U, Type = T, Serialnumber = S1");
    unit->BackClicked();
    EXPECT_EQ(v.page, 0);
    EXPECT_TRUE(v.fileBoxEnabled);
    EXPECT_TRUE(v.adapterBoxEnabled);
    unit->BackClicked();
    EXPECT_EQ(v.page, 0);

    // Cancel during a scan ends it and hides the window, which undims the page.
    calls.clear();
    unit->ScanClicked();
    ASSERT_TRUE(unit->scanning());
    unit->CancelClicked();
    EXPECT_FALSE(unit->scanning());
    EXPECT_FALSE(shown);
    EXPECT_EQ(v.status[0], "Ready");
    EXPECT_EQ(calls, QStringList({"Script: makeTransparent();", "Script: clearTransparent();"}));
    EXPECT_FALSE(comm.isActive());
}

TEST_F(ConfigUnitLogic, ConfigFileThatIsNotThereOrNotAPlainNameFailsBeforeSending)
{
    file("T.S1.U.vkf");
    struct Case
    {
        const char *what;
        QString type, serial, unit;
        QString path;
    } cases[] = {
        {"no such file: the last path tried is named", "T", "S2", "U", data.path() + "/T.S2.U.vkfx"},
        {"a device type that leads into another folder", "../" + QFileInfo(data.path()).fileName() + "/T",
         "S1", "U", data.path() + "/../" + QFileInfo(data.path()).fileName() + "/T.S1.U.vkf"},
    };
    settings.ConfigBindIP = "127.0.0.1";
    // The firmware check is passed by a reply handed in right after the request went out.
    QObject::connect(&comm, &TFrm_Communication::memoAdded, &comm, [this](const QString &line) {
        if (line.startsWith("Send CMD"))
            QTimer::singleShot(0, &comm, [this] { comm.UDPRead(tg::Build(0x02, 0x05, "Version 9.9.9 --")); });
    });
    for (const Case &c : cases) {
        calls.clear();
        comm.ClearMemo();
        EXPECT_EQ(unit->TransferConfiguration(c.unit, c.serial, c.serial, c.type), 255) << c.what;
        EXPECT_EQ(calls,
                  QStringList{"ShowError: The config does not exists here.\r\nPlease check file = " + c.path})
            << c.what;
        EXPECT_EQ(unit->View().steps[0], StepPicture::Done) << c.what;
        EXPECT_EQ(unit->View().steps[1], StepPicture::Failed) << c.what;
        EXPECT_TRUE(comm.Memo_Debug().filter("StartFileTransfer").isEmpty()) << c.what;
    }
}

TEST(TelegramWait, OnlyAListedClassAfterTheRequestEndsIt)
{
    TFrm_Communication comm;
    TelegramEndpoints endpoints;
    endpoints.remote = QHostAddress::LocalHost;
    endpoints.remotePort = 9;
    endpoints.localPort = 0;
    comm.setEndpoints(endpoints);
    comm.SetTelegramServer(true, "127.0.0.1");
    ASSERT_TRUE(comm.isActive());

    struct Case
    {
        const char *what;
        QList<QByteArray> during; // handed in while the wait runs
        bool ends;
    } cases[] = {
        {"a 3-byte reply", {QByteArray::fromHex("000201")}, false},
        {"a keep-alive (class 00)", {QByteArray::fromHex("00020000")}, false},
        {"an unknown class", {QByteArray::fromHex("00024401")}, false},
        {"a class 21 answer", {QByteArray::fromHex("000221014F4B")}, true},
        {"a noted class 10 answer", {QByteArray::fromHex("00021004")}, true},
        {"a file transfer answer of any command", {QByteArray::fromHex("00023177")}, true},
        {"a dropped discovery answer still is an answer", {QByteArray::fromHex("000201F0")}, true},
    };
    for (const Case &c : cases) {
        comm.ClearMemo();
        ASSERT_TRUE(
            comm.SendTelegram(endpoints.remote, endpoints.remotePort, 0x02, 0x05, tg::SerialBytes("1")));
        for (const QByteArray &d : c.during)
            QTimer::singleShot(5, &comm, [&comm, d] { comm.UDPRead(d); });
        EXPECT_EQ(comm.WaitForTelegram(150), c.ends) << c.what;
    }

    // A reply from before the request does not count.
    comm.UDPRead(QByteArray::fromHex("00022101"));
    ASSERT_TRUE(comm.SendTelegram(endpoints.remote, endpoints.remotePort, 0x02, 0x05, tg::SerialBytes("1")));
    EXPECT_FALSE(comm.WaitForTelegram(50));

    comm.ClearMemo();
    comm.UDPRead(QByteArray::fromHex("000201"));
    comm.UDPRead(QByteArray::fromHex("0006020531323300"));
    EXPECT_EQ(comm.Memo_Debug(), QStringList({"UDPRead: unrecognized telegram", "UDPRead: CMD2:5"}));
    EXPECT_EQ(comm.LastReply(), QByteArray::fromHex("0006020531323300"));
    comm.SetTelegramServer(false, "127.0.0.1");
}

TEST(TelegramChecks, FileNamesAreCheckedBeforeAnythingIsSent)
{
    QTemporaryDir dir;
    TFrm_Communication comm;
    TelegramEndpoints endpoints;
    endpoints.remote = QHostAddress::LocalHost;
    endpoints.remotePort = 9;
    endpoints.localPort = 0;
    comm.setEndpoints(endpoints);
    for (const char *name : {"a b.vkf", "a;reboot.vkf", "a$(reboot).vkf", "x'y.vkf"}) {
        const QString path = dir.path() + '/' + QString::fromLatin1(name);
        ASSERT_TRUE(quarvo::test::writeFile(path, "cfg"));
        comm.ClearMemo();
        EXPECT_FALSE(comm.TransferFile("1", path)) << name;
        EXPECT_FALSE(comm.ActivateConfiguration("1", 1, path)) << name;
        EXPECT_TRUE(comm.Memo_Debug().filter("Send CMD").isEmpty()) << name;
    }
    comm.ClearMemo();
    EXPECT_FALSE(comm.ActivateConfiguration("1", 1, dir.path() + "/.."));
    EXPECT_FALSE(comm.TransferFile("1", dir.path() + "/missing.vkf"));
    EXPECT_TRUE(comm.Memo_Debug().filter("Send CMD").isEmpty());
}

} // namespace
