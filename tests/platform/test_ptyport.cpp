// The pseudo-terminal virtual port with the test as the application on the link: registration of the
// name, data both ways, opening and closing, and the termios changes reported as port events.
#include "platform/ptyport.h"
#include "platform/vcomlinks.h"
#include "tests/support/serialapp.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

using namespace quarvo;
using namespace quarvo::test;
using namespace std::chrono_literals;

namespace {

// Records the port's events as short texts; takes every byte offered.
struct Spy
{
    // Connects before the application opens the link, so the first events of an open are caught;
    // events are kept in arrival order.
    explicit Spy(TPtyPort &port)
    {
        QObject::connect(&port, &TVirtualPort::OnRxChar, [&port, this](int count) {
            QByteArray chunk(count, Qt::Uninitialized);
            // Read may return fewer than count bytes; the chunk is cut to what it returned before
            // appending.
            chunk.resize(port.Read(chunk.data(), count));
            data += chunk;
        });
        QObject::connect(&port, &TVirtualPort::OnOpenClose,
                         [this](bool on) { events << QString("open %1").arg(on); });
        QObject::connect(&port, &TVirtualPort::OnDTR,
                         [this](bool on) { events << QString("dtr %1").arg(on); });
        QObject::connect(&port, &TVirtualPort::OnRTS,
                         [this](bool on) { events << QString("rts %1").arg(on); });
        QObject::connect(&port, &TVirtualPort::OnBaudRate,
                         [this](int b) { events << QString("baud %1").arg(b); });
        QObject::connect(&port, &TVirtualPort::OnLineControl, [this](int s, int p, int w) {
            events << QString("line %1 %2 %3").arg(s).arg(p).arg(w);
        });
        QObject::connect(&port, &TVirtualPort::OnHandflow,
                         [this](int h, int f, int, int) { events << QString("flow %1 %2").arg(h).arg(f); });
        QObject::connect(&port, &TVirtualPort::OnSpecialChars,
                         [this](int eof, int, int, int, int on, int off) {
                             events << QString("chars %1 %2 %3").arg(eof).arg(on).arg(off);
                         });
        QObject::connect(&port, &TVirtualPort::OnTimeouts, [this](int a, int, int c, int, int) {
            events << QString("timeouts %1 %2").arg(a).arg(c);
        });
    }
    // Runs the event loop for up to three seconds until the text has been recorded; false on
    // time-out.
    bool waitEvent(const QString &e)
    {
        return waitFor([&] { return events.contains(e); }, 3s);
    }
    QStringList events;
    QByteArray data;
};

// Deterministic bytes that vary position by position, so a lost, doubled or swapped chunk shows up
// in the comparison.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 256) & 0xFF);
    return bytes;
}

class PtyPortTest : public ::testing::Test
{
protected:
    // The environment variable is set to a ports folder under the temporary folder before each
    // test and removed after it.
    void SetUp() override { qputenv("QUARVO_VCOM_FOLDER", QFile::encodeName(folder.path() + "/ports")); }
    void TearDown() override { qunsetenv("QUARVO_VCOM_FOLDER"); }
    QTemporaryDir folder;
};

TEST_F(PtyPortTest, NameIsRegisteredWhileThePortLives)
{
    TPtyPort port;
    ASSERT_TRUE(port.CreatePort("COM5")) << port.LastError().toStdString();
    // The link is in VirtualPortFolder() under the port's name and points at the pseudo-terminal's
    // device under /dev/pts.
    EXPECT_EQ(port.LinkPath(), VirtualPortFolder() + "/COM5");
    EXPECT_EQ(QFileInfo(port.LinkPath()).symLinkTarget(), port.DevicePath());
    EXPECT_TRUE(port.DevicePath().startsWith("/dev/pts/"));
    EXPECT_TRUE(VirtualPortExists(5));
    EXPECT_TRUE(VirtualPortExists(5 + 256));
    EXPECT_FALSE(VirtualPortExists(6));

    // The name is held: another port cannot take it.
    TPtyPort other;
    EXPECT_FALSE(other.CreatePort("COM5"));
    EXPECT_TRUE(other.LastError().contains("held by another program")) << other.LastError().toStdString();
    EXPECT_TRUE(other.FolderError().isEmpty()); // the name's fault, not the folder's
    // COM0 and COM256, another prefix, lower case, and a missing or negative number are all
    // refused.
    for (const char *bad : {"COM0", "COM256", "LPT1", "COM", "com5", "COM-1"})
        EXPECT_FALSE(other.CreatePort(bad)) << bad;

    EXPECT_TRUE(port.DeletePort());
    // A second DeletePort fails, and once the link is gone the other port can take the freed name.
    EXPECT_FALSE(port.DeletePort());
    EXPECT_FALSE(QFileInfo::exists(VirtualPortFolder() + "/COM5"));
    EXPECT_FALSE(VirtualPortExists(5));
    EXPECT_TRUE(other.CreatePort("COM5"));
}

TEST_F(PtyPortTest, LinksOfEndedProgramsAreStaleAndCleanedUp)
{
    ASSERT_TRUE(QDir().mkpath(VirtualPortFolder()));
    // A program that ended left its link and lock file; nobody holds the lock.
    const QString link = VirtualPortFolder() + "/COM7";
    // Dangling links made by hand, as a program that ended would leave them.
    ASSERT_EQ(::symlink("/dev/pts/9999", QFile::encodeName(link).constData()), 0);
    ASSERT_TRUE(writeFile(VirtualPortFolder() + "/.COM7.lock", {}));
    // And one without even a lock file.
    ASSERT_EQ(::symlink("/dev/pts/9998", QFile::encodeName(VirtualPortFolder() + "/COM8").constData()), 0);
    EXPECT_FALSE(VirtualPortExists(7));
    EXPECT_FALSE(VirtualPortExists(8));

    // A live port of another program holds its lock.
    const QString heldLock = VirtualPortFolder() + "/.COM9.lock";
    ASSERT_TRUE(writeFile(heldLock, {}));
    const int held = ::open(QFile::encodeName(heldLock).constData(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Existence follows the held lock, not the files: COM9 has no link at all, while COM7 has a
    // link and a lock file but counts as absent.
    EXPECT_TRUE(VirtualPortExists(9));

    TPtyPort port;
    // CleanUp removes links and lock files whose lock nobody holds and leaves the held lock file
    // in place.
    port.CleanUp();
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(VirtualPortFolder() + "/.COM7.lock"));
    EXPECT_FALSE(QFileInfo(VirtualPortFolder() + "/COM8").isSymLink());
    EXPECT_TRUE(QFileInfo::exists(heldLock));
    // COM9 is refused while the descriptor holds its lock; COM7 is free once its stale files are
    // gone.
    EXPECT_FALSE(port.CreatePort("COM9"));
    ::close(held);
    EXPECT_TRUE(port.CreatePort("COM7")); // a stale name is free
}

TEST_F(PtyPortTest, OpeningAndClosingRaiseAndDropTheLines)
{
    TPtyPort port;
    ASSERT_TRUE(port.CreatePort("COM3"));
    Spy spy(port);
    EXPECT_FALSE(port.PortOpen());
    {
        SerialApp app(port.LinkPath());
        ASSERT_GE(app.fd, 0);
        ASSERT_TRUE(spy.waitEvent("rts 1")) << spy.events.join(", ").toStdString();
        // Opening the link raises DTR and RTS, reported after the open event and in that order.
        EXPECT_EQ(spy.events, QStringList({"open 1", "dtr 1", "rts 1"}));
        EXPECT_TRUE(port.PortOpen());
        EXPECT_TRUE(port.DTR());
    }
    ASSERT_TRUE(spy.waitEvent("open 0")) << spy.events.join(", ").toStdString();
    // Closing drops DTR and RTS before the close event; mid(3) skips the three events of the open.
    EXPECT_EQ(spy.events.mid(3), QStringList({"dtr 0", "rts 0", "open 0"}));
    EXPECT_FALSE(port.PortOpen());

    // Opened again later: seen again.
    SerialApp again(port.LinkPath());
    ASSERT_TRUE(waitFor([&] { return spy.events.count("open 1") == 2; }, 3s));
}

TEST_F(PtyPortTest, DataPassesBothWaysByteForByte)
{
    TPtyPort port;
    ASSERT_TRUE(port.CreatePort("COM4"));
    Spy spy(port);
    SerialApp app(port.LinkPath());
    ASSERT_TRUE(spy.waitEvent("open 1"));

    // The 200000 bytes from the application may arrive in several OnRxChar chunks; the test waits
    // for the total, then compares every byte.
    const QByteArray out = pattern(200000);
    ASSERT_TRUE(app.write(out));
    ASSERT_TRUE(waitFor([&] { return spy.data.size() >= out.size(); }, 5s)) << spy.data.size();
    EXPECT_EQ(spy.data, out);

    // Towards the application: more than the pseudo-terminal holds at once; the port keeps the rest.
    const QByteArray in = pattern(300000).right(250000);
    // Write takes all 250000 bytes at once, and the application then reads the same bytes back in
    // order.
    EXPECT_EQ(port.Write(in.constData(), int(in.size())), in.size());
    EXPECT_EQ(app.read(in.size()), in);
}

TEST_F(PtyPortTest, SettingsTheApplicationMakesAreReported)
{
    TPtyPort port;
    ASSERT_TRUE(port.CreatePort("COM2"));
    Spy spy(port);
    SerialApp app(port.LinkPath());
    ASSERT_TRUE(spy.waitEvent("rts 1"));
    struct Case
    {
        const char *name;
        std::function<void(termios &)> change;
        QStringList events;
    };
    // Each case changes the application's termios and lists the port events expected, in order; an
    // empty list means no event may come. VTIME counts tenths of a second, so 5 gives 500 ms.
    const Case cases[] = {
        {"baud rate", [](termios &t) { cfsetspeed(&t, B115200); }, {"baud 115200"}},
        // The kernel keeps a pseudo-terminal at 8 data bits without parity: only the stop bits come through.
        {"7E2 asked",
         [](termios &t) { t.c_cflag = (t.c_cflag & ~(CSIZE | PARODD)) | CS7 | PARENB | CSTOPB; },
         {"line 2 0 8"}},
        {"7O1 asked",
         [](termios &t) { t.c_cflag = (t.c_cflag & ~(CSIZE | CSTOPB)) | CS7 | PARENB | PARODD | CMSPAR; },
         {"line 0 0 8"}},
        {"hardware flow control", [](termios &t) { t.c_cflag |= CRTSCTS; }, {"flow 9 128"}},
        {"XON/XOFF instead",
         [](termios &t) {
             // Hardware flow is turned off, so only the XON/XOFF setting is reported.
             t.c_cflag &= ~CRTSCTS;
             t.c_iflag |= IXON | IXOFF;
         },
         {"flow 1 67"}},
        {"special characters",
         [](termios &t) { t.c_cc[VSTART] = 0x01, t.c_cc[VSTOP] = 0x02, t.c_cc[VEOF] = 0x1A; },
         {"chars 26 1 2"}},
        {"time-outs", [](termios &t) { t.c_cc[VMIN] = 0, t.c_cc[VTIME] = 5; }, {"timeouts 500 500"}},
        {"hang-up with baud rate 0", [](termios &t) { cfsetospeed(&t, B0); }, {"dtr 0", "rts 0", "baud 0"}},
        {"and back", [](termios &t) { cfsetospeed(&t, B9600); }, {"dtr 1", "rts 1", "baud 9600"}},
        // A program that builds its local modes from nothing clears EXTPROC; later changes are still seen.
        {"local modes cleared", [](termios &t) { t.c_lflag = 0; }, {}},
        {"after that", [](termios &t) { cfsetspeed(&t, B19200); }, {"baud 19200"}},
    };
    // Events are cleared before each change so that only its own reports are compared.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        spy.events.clear();
        app.set(c.change);
        if (c.events.isEmpty()) {
            // For an empty list the test waits 200 ms for any stray event, which must not come.
            waitFor([&] { return !spy.events.isEmpty(); }, 200ms);
            EXPECT_TRUE(spy.events.isEmpty()) << spy.events.join(", ").toStdString();
            continue;
        }
        // Waiting for the last expected event and then comparing the whole list checks both the
        // order and that nothing else came.
        ASSERT_TRUE(spy.waitEvent(c.events.last())) << spy.events.join(", ").toStdString();
        EXPECT_EQ(spy.events, c.events);
    }
}

TEST_F(PtyPortTest, BytesForAClosedPortAreNotKeptForTheNextApplication)
{
    TPtyPort port;
    ASSERT_TRUE(port.CreatePort("COM6"));
    Spy spy(port);
    // With no application on the link the bytes are accepted and dropped.
    EXPECT_EQ(port.Write("stale", 5), 5); // nobody has it open: gone, as on a line
    {
        SerialApp first(port.LinkPath());
        ASSERT_TRUE(spy.waitEvent("open 1"));
        EXPECT_EQ(port.Write("unread", 6), 6); // the application closes without reading
    }
    ASSERT_TRUE(spy.waitEvent("open 0"));
    // Written after the close and before the next open: these are dropped too.
    EXPECT_EQ(port.Write("lost", 4), 4);
    SerialApp app(port.LinkPath());
    ASSERT_TRUE(waitFor([&] { return spy.events.count("open 1") == 2; }, 3s));
    EXPECT_EQ(port.Write("fresh", 5), 5);
    // The new application reads only fresh, none of stale, unread or lost.
    EXPECT_EQ(app.read(5), "fresh");

    // An application that writes and closes before the port looks: its bytes arrive, then the close.
    spy.data.clear();
    app.write("bye");
    app.close();
    ASSERT_TRUE(waitFor([&] { return spy.events.count("open 0") == 2; }, 3s));
    // All of the bytes written before the close are in data by the time the second close is seen.
    EXPECT_EQ(spy.data, "bye");
}

} // namespace
