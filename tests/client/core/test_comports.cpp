// Which COM numbers are taken by this machine's serial ports: read from the kernel's description of each
// port, never by opening it (opening a real port raises its modem lines, closing drops them, and the
// equipment on it sees a pulse).
#include "client/core/comports.h"
#include "platform/serialdevices.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

using namespace quarvo;

namespace {

// A copy of the kernel's layout: <class>/ttySn/type and <dev>/ttySn.
TEST(ComPorts, HardwareIsTheKernelsUartType)
{
    test::ScopedRoot root;
    const QString ttyClass = root("/sys/class/tty"), dev = root("/dev");
    const struct
    {
        const char *name;
        const char *type; // nullptr: no type file
        bool node;
    } lines[] = {
        {"ttyS0", "4\n", true},       // a 16550A
        {"ttyS1", "0\n", true},       // a placeholder line of the driver, no hardware
        {"ttyS2", nullptr, true},     // no description
        {"ttyS3", "unknown\n", true}, // unreadable description
        {"ttyS4", "4\n", false},      // described, but no device node
    };
    for (const auto &line : lines) {
        ASSERT_TRUE(QDir().mkpath(ttyClass + "/" + line.name));
        if (line.type) {
            ASSERT_TRUE(test::writeFile(ttyClass + "/" + line.name + "/type", line.type));
        }
        if (line.node) {
            ASSERT_TRUE(test::writeFile(dev + "/" + line.name, ""));
        }
    }
    QList<int> present;
    for (int n = 0; n <= 256; ++n)
        if (serialdevices::comDevicePresent(n, ttyClass, dev))
            present << n;
    EXPECT_EQ(present, QList<int>{1});
}

// The real check over every COM number, as the settings dialog and the port creation make it: no serial
// device of this machine is opened by this process (the kernel reports every open of the device nodes),
// and each port with hardware behind it counts as taken.
TEST(ComPorts, TheCheckOpensNoSerialPort)
{
    QStringList nodes;
    for (const QString &name : QDir("/dev").entryList({"ttyS*"}, QDir::System))
        nodes << "/dev/" + name;
    if (nodes.isEmpty())
        GTEST_SKIP() << "this machine has no serial device nodes";
    // File identifiers instead of event descriptors: the watch itself never opens a port.
    const int watch = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY);
    if (watch < 0)
        GTEST_SKIP() << "no fanotify here (needs root): " << strerror(errno);
    for (const QString &node : nodes)
        ASSERT_EQ(fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, QFile::encodeName(node).constData()),
                  0)
            << node.toStdString() << ": " << strerror(errno);

    test::ScopedRoot root; // registered and virtual ports: none
    client::SetComPortExistsHook({});
    QList<int> taken;
    for (int n = 1; n <= 255; ++n)
        if (client::ComPortExists(n))
            taken << n;

    int ownOpens = 0;
    alignas(fanotify_event_metadata) char buffer[8192];
    for (ssize_t length; (length = read(watch, buffer, sizeof buffer)) > 0;) {
        auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
        for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length))
            if (event->pid == getpid())
                ++ownOpens; // other programs on this machine may open the ports meanwhile
    }
    close(watch);
    EXPECT_EQ(ownOpens, 0);

    for (const QString &node : nodes) {
        const int n = node.mid(int(strlen("/dev/ttyS"))).toInt() + 1;
        QFile type("/sys/class/tty/" + node.mid(5) + "/type");
        if (n <= 255 && type.open(QIODevice::ReadOnly) && type.readAll().trimmed().toInt() > 0) {
            EXPECT_TRUE(taken.contains(n)) << node.toStdString();
        }
    }
}

} // namespace
