// The telegram engine and the wizard against device stand-ins (tools/device_sim.py) on a private network:
// the test runs in a client namespace with two adapters, each a veth pair to a namespace of devices, so
// every broadcast stays between namespaces this test made. The devices answer by broadcast, from a
// network other than the adapter's.
#include "client/devconfig/communication.h"
#include "client/devconfig/configunit.h"
#include "tests/support/labsupport.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <iostream>
#include <list>
#include <memory>
#include <unistd.h>

using namespace quarvo::client;
using namespace quarvo::test;
using namespace std::chrono_literals;

// Lets googletest print a QString in a failed expectation as quoted UTF-8 text rather than as raw
// bytes, so the lists of calls compared below stay readable.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// The two adapters sit in different /24 networks on separate veth pairs, so each pair is its own
// broadcast domain; SetUp binds to AdapterA unless a test changes the setting before scanning.
const QString AdapterA = "10.77.1.2"; // client side of the first pair; its devices are namespace -d
const QString AdapterB = "10.77.2.2"; // client side of the second pair; its devices are namespace -e

// Makes reproducible content in which byte i is (i * 7 + seed) & 0xFF; for example size 3 and seed
// 1 give 1, 8, 15. Different seeds give different bytes, so a test can tell which of two files
// reached the device.
QByteArray pattern(int size, int seed)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return out;
}

// One running device stand-in with its log and the folder of received files.
struct Device
{
    // Also names the log file and the store folder, so each started device needs its own serial
    // within one test.
    QString serial;
    // Path of the device's event log: one line per event, a time first and then the event words.
    QString log;
    // Folder where the device process writes each file it receives; tests look there for the
    // transferred name.
    QString store;
    // Held by pointer so the QProcess keeps its place when the Device is moved into the list in
    // startDevice.
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();

    // Rereads the whole log on each call, drops the leading time field and keeps the events
    // starting with the prefix; an empty prefix keeps all. For example "1.25 BLOCK 1000" gives
    // "BLOCK 1000".
    QStringList events(const QString &startingWith = {}) const
    {
        QStringList out;
        for (const QString &line : QString::fromUtf8(readFile(log)).split('\n', Qt::SkipEmptyParts)) {
            const QString event = line.section(' ', 1);
            if (event.startsWith(startingWith))
                out << event;
        }
        return out;
    }
    // Returns the leading time of each matching line, parsed as a double, so tests can measure
    // gaps between events; a field that is not a number reads as 0.
    QList<double> times(const QString &event) const
    {
        QList<double> out;
        for (const QString &line : QString::fromUtf8(readFile(log)).split('\n', Qt::SkipEmptyParts))
            if (line.section(' ', 1).startsWith(event))
                out << line.section(' ', 0, 0).toDouble();
        return out;
    }
};

// The three namespaces and both veth pairs are built once per suite; each test enters the client
// namespace and builds a fresh engine, wizard and set of devices.
class DeviceNetwork : public ::testing::Test
{
protected:
    // Any failure leaves s_skip set, so every test skips, or leaves s_ready false, so every test's
    // SetUp fails its assertion instead of running against half a network.
    static void SetUpTestSuite()
    {
        QString why;
        if (!canUseNetns(&why)) {
            s_skip = why;
            return;
        }
        // The system's interpreter where there is one: version-manager wrappers take seconds to start.
        s_python = QFileInfo::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3")
                                                         : QStandardPaths::findExecutable("python3");
        // QStandardPaths::findExecutable returns an empty string when python3 is not on the path.
        if (s_python.isEmpty()) {
            s_skip = "python3 is not installed";
            return;
        }
        // The process id makes the names unique per run, so two runs at once do not delete each
        // other's namespaces; the suffixes c, d and e mark client, devices A and devices B.
        const QString base = QStringLiteral("qdev-%1-").arg(getpid());
        s_client = base + "c";
        s_devicesA = base + "d";
        s_devicesB = base + "e";
        // s_made records only the namespaces this run added, so TearDownTestSuite deletes those
        // and nothing else.
        for (const QString &ns : {s_client, s_devicesA, s_devicesB}) {
            ip({"netns", "del", ns}, false); // left over from a crashed run with the same id
            if (!ip({"netns", "add", ns}))
                return;
            s_made << ns;
            // Uses the default mustWork, so a failure here is reported but does not stop the
            // setup.
            ip({"-n", ns, "link", "set", "lo", "up"});
        }
        const bool ok = ip({"link", "add", "qdva", "netns", s_client, "type", "veth", "peer", "name", "qdvd",
                            "netns", s_devicesA}) &&
                        ip({"link", "add", "qdvb", "netns", s_client, "type", "veth", "peer", "name", "qdve",
                            "netns", s_devicesB}) &&
                        ip({"-n", s_client, "addr", "add", AdapterA + "/24", "dev", "qdva"}) &&
                        ip({"-n", s_client, "addr", "add", AdapterB + "/24", "dev", "qdvb"}) &&
                        ip({"-n", s_devicesA, "addr", "add", "192.168.0.50/24", "dev", "qdvd"}) &&
                        ip({"-n", s_devicesA, "addr", "add", "10.77.1.1/24", "dev", "qdvd"}) &&
                        ip({"-n", s_devicesB, "addr", "add", "192.168.0.50/24", "dev", "qdve"}) &&
                        ip({"-n", s_client, "link", "set", "qdva", "up"}) &&
                        ip({"-n", s_client, "link", "set", "qdvb", "up"}) &&
                        ip({"-n", s_devicesA, "link", "set", "qdvd", "up"}) &&
                        ip({"-n", s_devicesB, "link", "set", "qdve", "up"});
        // True only when every link and address step succeeded.
        s_ready = ok;
    }

    static void TearDownTestSuite()
    {
        // mustWork is false because a namespace may already be gone.
        for (const QString &ns : s_made)
            ip({"netns", "del", ns}, false);
        s_made.clear();
    }

    // Runs the ip tool and waits up to 10 s; success means a normal exit with code 0. With
    // mustWork false a failure is silent, which the cleanup calls rely on.
    static bool ip(const QStringList &args, bool mustWork = true)
    {
        QProcess p;
        p.start("ip", args);
        const bool ok =
            p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!ok && mustWork)
            ADD_FAILURE() << "ip " << args.join(' ').toStdString() << ": "
                          << p.readAllStandardError().toStdString();
        return ok;
    }

    // The client namespace is entered before the engine and wizard are made, and TearDown leaves
    // it only after they are destroyed.
    void SetUp() override
    {
        // GTEST_SKIP in SetUp also skips the test body.
        if (!s_skip.isEmpty())
            GTEST_SKIP() << s_skip.toStdString();
        ASSERT_TRUE(s_ready) << "the test network could not be made";
        ASSERT_TRUE(dir.isValid());
        // The wizard reads config files from this folder; DataFolder returns it with a trailing
        // '/'.
        QDir().mkpath(dataFolder());
        m_ns = std::make_unique<NetnsScope>(s_client);
        ASSERT_TRUE(m_ns->ok()) << m_ns->error().toStdString();

        comm = std::make_unique<TFrm_Communication>();
        QObject::connect(comm.get(), &TFrm_Communication::warning,
                         [this](const QString &title, const QString &text) {
                             calls << "Warning: " + title + ": " + text;
                         });
        settings.ConfigBindIP = AdapterA;
        ConfigUnitQuestions host;
        // The comma operator records the call with the adapter being saved and then returns true,
        // so saving never fails here.
        host.SaveSettings = [this] { return calls << "SaveSettings: " + settings.ConfigBindIP, true; };
        host.DataFolder = [this] { return dataFolder() + '/'; };
        unit = std::make_unique<TForm_Config_Unit>(settings, *comm, host);
        QObject::connect(unit.get(), &TForm_Config_Unit::errorMessage,
                         [this](const QString &t) { calls << "ShowError: " + t; });
        QObject::connect(unit.get(), &TForm_Config_Unit::infoMessage,
                         [this](const QString &t) { calls << "ShowInfo: " + t; });
        QObject::connect(unit.get(), &TForm_Config_Unit::pageScript,
                         [this](const QString &s) { calls << "Script: " + s; });
        // Short scan ticks and pauses keep each scan and reboot wait brief;
        // CancelTakesEffectBetweenStates raises the reboot pause again.
        ConfigUnitTiming timing;
        timing.scanTickMs = 200;
        timing.scanEndPauseMs = 100;
        timing.rebootPauseMs = 300;
        unit->setTiming(timing);
        // What the window does: a hidden window is shown (and set up), a shown one stays as it is.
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
    }

    void TearDown() override
    {
        // The wizard was given *comm, so it is destroyed before the engine.
        unit.reset();
        comm.reset();
        for (Device &d : devices) {
            if (d.process->state() == QProcess::NotRunning)
                continue;
            // terminate first, then kill if a device has not ended after 5 s, so no process
            // outlives the test and keeps writing into the temporary folder.
            d.process->terminate();
            if (!d.process->waitForFinished(5000)) {
                d.process->kill();
                d.process->waitForFinished(3000);
            }
        }
        devices.clear();
        // Left last, after every device process has stopped.
        m_ns.reset();
    }

    QString dataFolder() const { return dir.path() + "/data"; }

    // Starts a stand-in in a device namespace; returns its index in `devices`.
    Device &startDevice(const QString &ns, const QString &serial, const QStringList &options)
    {
        // Built locally and moved into the list; the QProcess pointer moves with it, so the
        // started process stays reachable through the list entry.
        Device d;
        d.serial = serial;
        d.log = dir.path() + "/" + serial + ".log";
        d.store = dir.path() + "/store-" + serial;
        // Any namespace other than s_devicesA is taken as devices B and gets interface qdve.
        const QString iface = ns == s_devicesA ? "qdvd" : "qdve";
        d.process->setProcessChannelMode(QProcess::MergedChannels);
        // ip netns exec runs the interpreter inside the device namespace; the test's own options
        // come after the fixed ones.
        d.process->start("ip", QStringList{"netns", "exec", ns, s_python,
                                           sourceDir() + "/tools/device_sim.py", "--interface", iface,
                                           "--serial", serial, "--log", d.log, "--store", d.store} +
                                   options);
        // readAll consumes what it returns, so output accumulates across polls until the ready
        // line appears or the process has exited.
        QByteArray out;
        const bool ready = waitFor(
            [&] {
                out += d.process->readAll();
                return out.contains("ready on port") || d.process->state() == QProcess::NotRunning;
            },
            10s);
        // A device that exits early fails this expectation with its output, yet is still appended
        // to the list.
        EXPECT_TRUE(ready && out.contains("ready on port")) << out.toStdString();
        // std::list keeps the returned reference valid while later devices are added.
        devices.push_back(std::move(d));
        return devices.back();
    }

    void file(const QString &name, const QByteArray &content)
    {
        ASSERT_TRUE(writeFile(dataFolder() + "/" + name, content));
    }

    QStringList serialsFound() const
    {
        QStringList out;
        for (const DeviceRow &row : unit->View().devices)
            out << row.unit.Serialnumber;
        // Sorted so the order in which answers arrive does not matter.
        out.sort();
        return out;
    }

    void scanFor(const QString &unitName, const QString &serial, const QString &type)
    {
        // The ASSERTs return only from this helper; tests then check the devices found.
        unit->ShowConfigUnitFor(unitName, serial, type);
        ASSERT_TRUE(shown);
        ASSERT_TRUE(waitFor([this] { return !unit->scanning(); }, 10s));
    }

    static inline QString s_skip, s_python, s_client, s_devicesA, s_devicesB;
    static inline QStringList s_made;
    static inline bool s_ready = false;

    QTemporaryDir dir;
    std::unique_ptr<NetnsScope> m_ns;
    tGlobal settings;
    QStringList calls;
    std::unique_ptr<TFrm_Communication> comm;
    std::unique_ptr<TForm_Config_Unit> unit;
    // TearDown stops each device here before the namespace scope is released.
    std::list<Device> devices; // stable addresses: tests keep references
    bool shown = false;
};

TEST_F(DeviceNetwork, ScanMatchTransferActivateRebootWaitFinished)
{
    // 2500 bytes go out as blocks of 1000, 1000 and 500, as the device's BLOCK events show.
    const QByteArray config = pattern(2500, 1);
    file("KRV27-SIM.1001.Unit1.vkf", config);
    file("KRV27-SIM.1001.Unit1.vkfx", pattern(300, 2)); // the .vkf file is preferred
    // The --silent-after-reboot option makes the device leave some probes unanswered after its
    // reboot, which the SILENT checks below expect to see at least once.
    Device &target =
        startDevice(s_devicesA, "1001",
                    {"--type", "KRV27-SIM", "--name", "Unit1", "--ip", "192.168.0.1", "--firmware",
                     "Router Version 1.0.7 -- sim", "--silent-after-reboot", "1.5"});
    // Same address as the target, which triggers the one duplicate-address warning; it must never
    // see a START, since the transfer is addressed by serial.
    Device &twin = startDevice(s_devicesA, "1002", {"--type", "KRV27-SIM", "--ip", "192.168.0.1"});
    startDevice(s_devicesA, "1003", {"--type", "R100", "--ip", "192.168.0.2"});
    startDevice(s_devicesB, "2001", {"--type", "KRV27-SIM", "--ip", "192.168.0.9"}); // on the other adapter

    scanFor("Unit1", "1001", "KRV27-SIM");
    // Only the chosen adapter's devices answer; the one after an address already seen is warned about once.
    EXPECT_EQ(serialsFound(), QStringList({"1001", "1002", "1003"}));
    EXPECT_EQ(calls.filter("Warning:"),
              QStringList{"Warning: Attention: Attention: There are Devices with the same IP-Address!"});
    EXPECT_EQ(calls.filter("ShowError").size(), 0) << calls.join('\n').toStdString();
    // The discovery went out from the chosen adapter's address and port.
    EXPECT_EQ(target.events("DISCOVERY"), QStringList{"DISCOVERY from " + AdapterA + ":25352"});
    // A reference, so every later read sees the view as the wizard has updated it.
    const ConfigUnitView &v = unit->View();
    EXPECT_EQ(v.status[1], "3 Devices found");
    ASSERT_GE(v.selectedDevice, 0);
    EXPECT_EQ(v.devices[v.selectedDevice].unit.Serialnumber, "1001");
    ASSERT_TRUE(v.goEnabled);

    unit->GoClicked();
    ASSERT_EQ(v.page, 1);
    // A download handing over another unit while the file goes out changes nothing of the transfer.
    bool handedOver = false;
    // The handedOver flag makes the handover happen once, at the first view change with step 1 in
    // progress; the checks after it show the transfer still ran to its end with the target.
    QObject::connect(unit.get(), &TForm_Config_Unit::viewChanged, [&] {
        if (!handedOver && v.steps[1] == StepPicture::InProgress) {
            handedOver = true;
            unit->ShowConfigUnitFor("Other", "1003", "R100");
        }
    });
    // The whole transfer runs before this call returns, so the results can be checked right after
    // it.
    unit->StartTransferClicked();
    EXPECT_TRUE(handedOver);
    // All six step rows are expected to be done; the step's text is printed when one is not.
    for (int row = 0; row < 6; ++row)
        EXPECT_EQ(v.steps[row], StepPicture::Done) << TForm_Config_Unit::StepTexts[row].toStdString();
    EXPECT_EQ(v.goCaption, "Finished");
    EXPECT_EQ(v.progress2, TForm_Config_Unit::ProgressMaximum);
    EXPECT_EQ(v.status[0], "Transfer..6");
    EXPECT_EQ(calls.filter("ShowError").size(), 0) << calls.join('\n').toStdString();
    EXPECT_FALSE(comm->isActive());

    // At the device: the blocks, the same bytes, the activation line of family 3, the reboot, and
    // probes that went unanswered while it was silent until one was answered.
    EXPECT_EQ(target.events("BLOCK"), QStringList({"BLOCK 1000", "BLOCK 1000", "BLOCK 500"}));
    EXPECT_EQ(readFile(target.store + "/KRV27-SIM.1001.Unit1.vkf"), config);
    EXPECT_EQ(target.events("EXEC"),
              QStringList{"EXEC /etc/rc.d/init.d/cfg cp_cfg /var/tmp/KRV27-SIM.1001.Unit1.vkf"});
    // One reboot and then exactly one serial read, the probe that was answered.
    EXPECT_EQ(target.events("REBOOT").size(), 1);
    EXPECT_GE(target.events("SILENT 02 03").size(), 1);
    EXPECT_EQ(target.events("READ serial").size(), 1);
    EXPECT_TRUE(twin.events("START").isEmpty());

    // "Finished" closes the window, which undims the portal page.
    unit->GoClicked();
    EXPECT_FALSE(shown);
    EXPECT_EQ(calls.last(), "Script: clearTransparent();");
}

TEST_F(DeviceNetwork, AnswersComeFromTheChosenAdaptersNetworkOnly)
{
    // Devices with no options; only their namespace decides which adapter can hear them.
    startDevice(s_devicesA, "1001", {});
    startDevice(s_devicesB, "2001", {});
    // Set before the scan, so the wizard binds to the second adapter.
    settings.ConfigBindIP = AdapterB;
    scanFor("", "", "");
    EXPECT_EQ(serialsFound(), QStringList{"2001"});
    // No info note, because the stored adapter is found.
    EXPECT_TRUE(calls.filter("ShowInfo").isEmpty()) << calls.join('\n').toStdString();

    // A socket bound to the adapter's address alone does not hear the broadcast answers.
    comm->setInterfaceLookup([](const QString &) { return QString(); });
    // With the lookup returning an empty string the engine binds to the address alone, which the
    // memo notes.
    scanFor("", "", "");
    EXPECT_EQ(serialsFound(), QStringList());
    // Noted exactly once over both scans, since the first scan used the real lookup.
    EXPECT_EQ(comm->Memo_Debug().filter("bound to the address only").size(), 1);
}

TEST_F(DeviceNetwork, TransferOutcomes)
{
    struct Case
    {
        const char *what;
        QString type, firmware;
        QStringList options;
        // The value TransferConfiguration returns; the cases expect 6 for a full run and 255 for a
        // failure.
        int endState;
        QString message; // "" when none
        // Expected EXEC events, with ".S." standing for the case's serial.
        QStringList exec;
        bool stored;
    } cases[] = {
        {"family 1, 3.2.1",
         "R100",
         "Version 3.2.1 --",
         {},
         6,
         "",
         {"EXEC /bin/config_man.sh /var/tmp/R100.S.U.vkf"},
         true},
        {"family 1, 3.2.0",
         "R100",
         "Version 3.2.0 --",
         {},
         255,
         "ShowError: The device has an older firmware version. (Version 3.2.0 --)\r\nPlease update the "
         "device to "
         "the newest version first!",
         {},
         false},
        {"family 2, 1.1.0",
         "KRV4-LTE",
         "Version 1.1.0 --",
         {},
         255,
         "ShowError: The device has an older firmware version. (Version 1.1.0 --)\r\nPlease update the "
         "device to "
         "the newest version first!",
         {},
         false},
        {"family 2, 1.1.1",
         "KRV4-LTE",
         "Version 1.1.1 --",
         {},
         6,
         "",
         {"EXEC /etc/rc.d/init.d/cfg cp_cfg /var/tmp/KRV4-LTE.S.U.vkf"},
         true},
        {"the second block is not answered",
         "R100",
         "Version 3.3.0 --",
         {"--fail-transfer", "block:2"},
         255,
         "ShowError: An error occured while transfering the configuration file.\r\nPlease check if the "
         "device is "
         "powered on!",
         {},
         false},
        {"the activation is not answered in time",
         "R100",
         "Version 3.3.0 --",
         {"--exec-delay-ms", "3000"},
         255,
         "ShowError: An error occured while activating the configuration.\r\nPlease check if the device is "
         "powered "
         "on!",
         {"EXEC /bin/config_man.sh /var/tmp/R100.S.U.vkf"},
         true},
    };
    // 1500 ms is less than the 3000 ms exec delay of the last case, so its activation times out
    // while the device still runs the command and stores the file.
    TelegramTiming timing;
    timing.activationWaitMs = 1500;
    comm->setTiming(timing);
    // Serials 5000, 5001, ...; each case has its own device and file, and earlier devices keep
    // running without being addressed.
    int n = 0;
    for (const Case &c : cases) {
        const QString serial = QString::number(5000 + n++);
        const QString fileName = c.type + "." + serial + ".U.vkf";
        file(fileName, pattern(1200, n));
        Device &d = startDevice(s_devicesA, serial,
                                QStringList{"--type", c.type, "--firmware", c.firmware} + c.options);
        calls.clear();
        EXPECT_EQ(unit->TransferConfiguration("U", serial, serial, c.type), c.endState) << c.what;
        EXPECT_EQ(calls, c.message.isEmpty() ? QStringList() : QStringList{c.message}) << c.what;
        QStringList exec;
        // For example "R100.S.U.vkf" with serial 5000 becomes "R100.5000.U.vkf".
        for (const QString &line : c.exec)
            exec << QString(line).replace(".S.", "." + serial + ".");
        EXPECT_EQ(d.events("EXEC"), exec) << c.what;
        EXPECT_EQ(QFile::exists(d.store + "/" + fileName), c.stored) << c.what;
        // Every outcome, success or failure, must leave the telegram server stopped.
        EXPECT_FALSE(comm->isActive()) << c.what;
    }
}

// The device stays silent far longer than the probes last, so the wizard runs out of probes.
TEST_F(DeviceNetwork, SilentAfterRebootGivesUpAfter41Probes)
{
    file("R100.7001.U.vkf", pattern(100, 3));
    Device &d =
        startDevice(s_devicesA, "7001",
                    {"--type", "R100", "--firmware", "Version 3.3.0 --", "--silent-after-reboot", "600"});
    // A short reply wait keeps 41 unanswered probes within the test's time.
    TelegramTiming timing;
    timing.replyWaitMs = 250;
    comm->setTiming(timing);
    EXPECT_EQ(unit->TransferConfiguration("U", "7001", "7001", "R100"), 255);
    EXPECT_EQ(d.events("SILENT 02 03").size(), 41);
    EXPECT_EQ(calls,
              QStringList{"ShowError: An error occured while waiting for the device to come up.\r\nPlease "
                          "check if the device is powered on and plugged to the network!"});
    // Steps up to the reboot are done, the wait for the device failed, and the last step never
    // started.
    const ConfigUnitView &v = unit->View();
    EXPECT_EQ(v.steps[3], StepPicture::Done);
    EXPECT_EQ(v.steps[4], StepPicture::Failed);
    EXPECT_EQ(v.steps[5], StepPicture::None);
}

TEST_F(DeviceNetwork, CancelTakesEffectBetweenStates)
{
    struct Case
    {
        const char *what;
        int row;              // the step row whose picture triggers the cancel
        StepPicture picture;  // ... on reaching this picture
        int endsAfter;        // the state the machine stops before
        QStringList atDevice; // events of these kinds seen at the device
        QStringList options;  // of the device
        int clickAfterMs;     // the click comes this long after the picture (0: at once)
    } cases[] = {
        {"after the transfer", 1, StepPicture::Done, 3, {"READ firmware", "START", "BLOCK", "END"}, {}, 0},
        // The reboot's pause is the product's 20 s here: a click during it ends it early.
        {"during the reboot's pause",
         3,
         StepPicture::InProgress,
         5,
         {"READ firmware", "START", "BLOCK", "END", "EXEC", "READ address", "REBOOT"},
         {},
         1000},
        // A click during the activation's wait (the product's 60 s) ends the wait at once; the failure
        // state it leads to is not carried out.
        {"during the activation's wait",
         2,
         StepPicture::InProgress,
         204,
         {"READ firmware", "START", "BLOCK", "END", "EXEC"},
         {"--exec-delay-ms", "30000"},
         300},
    };
    // Starts from the timing SetUp set and lengthens only the reboot pause, so the click one
    // second in lands inside it.
    ConfigUnitTiming timing = unit->timing();
    timing.rebootPauseMs = 20000;
    unit->setTiming(timing);
    int n = 0;
    for (const Case &c : cases) {
        const QString serial = QString::number(8000 + n++);
        file("R100." + serial + ".U.vkf", pattern(100, n));
        Device &d = startDevice(s_devicesA, serial,
                                QStringList{"--type", "R100", "--firmware", "Version 3.3.0 --"} + c.options);
        calls.clear();
        // TransferConfiguration is called without opening the window; setting the flag lets the
        // test see the cancel hide it.
        shown = true;
        bool clicked = false;
        // Fires on the first view change where the row shows the picture while a transfer runs;
        // the cancel is queued, so with 0 ms it comes on the next turn of the event loop.
        const QMetaObject::Connection trigger =
            QObject::connect(unit.get(), &TForm_Config_Unit::viewChanged, [&] {
                if (!clicked && unit->View().steps[c.row] == c.picture && unit->transferring()) {
                    clicked = true;
                    QTimer::singleShot(c.clickAfterMs, unit.get(), [&] { unit->CancelClicked(); });
                }
            });
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(unit->TransferConfiguration("U", serial, serial, "R100"), c.endsAfter) << c.what;
        // The lambda holds references to this iteration's locals, so it must not outlive the
        // iteration.
        QObject::disconnect(trigger);
        // Well below the 20 s pause and the 30 s exec delay, so each cancel cut its wait short.
        EXPECT_LT(clock.elapsed(), 15000) << c.what;
        EXPECT_FALSE(shown) << c.what;
        EXPECT_TRUE(calls.filter("ShowError").isEmpty()) << c.what;
        QStringList kinds; // "READ firmware", "START", ... in the order first seen
        for (const QString &event : d.events()) {
            // READ events keep two words and others one; for example "READ firmware x" gives "READ
            // firmware" and "BLOCK 1000" gives "BLOCK".
            const QString kind = event.section(' ', 0, event.startsWith("READ") ? 1 : 0);
            if (!kinds.contains(kind))
                kinds << kind;
        }
        EXPECT_EQ(kinds, c.atDevice) << c.what;
        EXPECT_FALSE(comm->isActive()) << c.what;
    }
}

TEST_F(DeviceNetwork, KeepAlivesEveryThreeSecondsDuringALongActivation)
{
    const QString path = dataFolder() + "/R100.9001.U.vkf";
    file("R100.9001.U.vkf", "cfg");
    // A 7 s command with keep-alives every 3 s gives exactly two, near 3 s and 6 s.
    Device &d = startDevice(s_devicesA, "9001", {"--exec-delay-ms", "7000", "--exec-output", "activated"});
    // Started by hand because ActivateConfiguration is called here without the wizard.
    comm->SetTelegramServer(true, AdapterA);
    QString output;
    EXPECT_TRUE(
        comm->ActivateConfiguration("9001", 1, path, &output)); // the product's 60 s limit and 3 s pace
    EXPECT_EQ(output, "activated");
    const QList<double> execAt = d.times("EXEC");
    const QList<double> keepAlives = d.times("KEEPALIVE");
    ASSERT_EQ(execAt.size(), 1);
    ASSERT_EQ(keepAlives.size(), 2) << d.events().join('\n').toStdString();
    // One second of slack on each gap, for process start and logging delays.
    EXPECT_NEAR(keepAlives[0] - execAt[0], 3.0, 1.0);
    EXPECT_NEAR(keepAlives[1] - keepAlives[0], 3.0, 1.0);
    EXPECT_EQ(comm->Memo_Debug().filter("Send KeepAlive").first(),
              "Send KeepAlive: Active = 1, IP = " + AdapterA + " to 255.255.255.255:25353");
}

TEST_F(DeviceNetwork, PingSendsOneEchoRequest)
{
    // Reads the ICMP counters of a namespace from /proc/net/snmp: the "Icmp: InMsgs" line holds
    // the names and the "Icmp: <digits>" line the values, matched by position. A missing InEchos
    // column gives index -1, an empty value and so 0.
    auto echoesIn = [](const QString &ns) {
        QProcess p;
        p.start("ip", {"netns", "exec", ns, "cat", "/proc/net/snmp"});
        p.waitForFinished(5000);
        const QStringList lines = QString::fromLatin1(p.readAllStandardOutput()).split('\n');
        const QStringList names = lines.filter(QRegularExpression("^Icmp: InMsgs")).value(0).split(' ');
        const QStringList values = lines.filter(QRegularExpression("^Icmp: \\d")).value(0).split(' ');
        return values.value(names.indexOf("InEchos")).toInt();
    };
    const int before = echoesIn(s_devicesA);
    EXPECT_TRUE(comm->Ping("10.77.1.1"));
    // Exactly one more echo must arrive; the wait allows for the counter updating late.
    EXPECT_TRUE(waitFor([&] { return echoesIn(s_devicesA) == before + 1; }, 5s));
    // A string that is not an address is refused.
    EXPECT_FALSE(comm->Ping("not an address"));
}

} // namespace
