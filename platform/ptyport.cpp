#include "platform/ptyport.h"

#include <QFile>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace quarvo {

namespace {

// Bytes the application wrote that are held for the bridge before the master is read again.
constexpr qsizetype InputLimit = 64 * 1024;

int baudOf(speed_t speed)
{
    struct Pair
    {
        speed_t code;
        int baud;
    };
    static constexpr Pair table[] = {
        {B0, 0},
        {B50, 50},
        {B75, 75},
        {B110, 110},
        {B134, 134},
        {B150, 150},
        {B200, 200},
        {B300, 300},
        {B600, 600},
        {B1200, 1200},
        {B1800, 1800},
        {B2400, 2400},
        {B4800, 4800},
        {B9600, 9600},
        {B19200, 19200},
        {B38400, 38400},
        {B57600, 57600},
        {B115200, 115200},
        {B230400, 230400},
        {B460800, 460800},
        {B500000, 500000},
        {B576000, 576000},
        {B921600, 921600},
        {B1000000, 1000000},
        {B1152000, 1152000},
        {B1500000, 1500000},
        {B2000000, 2000000},
        {B2500000, 2500000},
        {B3000000, 3000000},
        {B3500000, 3500000},
        {B4000000, 4000000},
    };
    for (const Pair &p : table)
        if (p.code == speed)
            return p.baud;
    return int(speed);
}

int stopBitsOf(const termios &t)
{
    return (t.c_cflag & CSTOPB) ? 2 : 0;
}

int parityOf(const termios &t)
{
    if (!(t.c_cflag & PARENB))
        return 0;
    if (t.c_cflag & CMSPAR)
        return (t.c_cflag & PARODD) ? 3 : 4;
    return (t.c_cflag & PARODD) ? 1 : 2;
}

int wordLengthOf(const termios &t)
{
    switch (t.c_cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

// Flow control in the numbers a serial driver's handshake settings use: control handshake bit 0 DTR on,
// bit 3 CTS handshake; flow replace bit 0 XON/XOFF on output, bit 1 on input, bit 6 RTS on, bit 7 RTS
// handshake. A pseudo-terminal has no XON/XOFF limits: they read 0.
void handflowOf(const termios &t, int &controlHandShake, int &flowReplace)
{
    const bool rtscts = t.c_cflag & CRTSCTS;
    controlHandShake = 0x01 | (rtscts ? 0x08 : 0);
    flowReplace = ((t.c_iflag & IXON) ? 0x01 : 0) | ((t.c_iflag & IXOFF) ? 0x02 : 0) | (rtscts ? 0x80 : 0x40);
}

} // namespace

TPtyPort::TPtyPort(QObject *parent)
    : TVirtualPort(parent), m_delivery(
                                this, [this] { return pendingInput(); }, [this] { return m_paused; })
{
}

TPtyPort::~TPtyPort()
{
    DeletePort();
}

bool TPtyPort::CreatePort(const QString &name)
{
    DeletePort();
    m_error.clear();
    m_folderError.clear();
    static const QRegularExpression pattern(QStringLiteral("^COM([0-9]{1,3})$"));
    const auto match = pattern.match(name);
    const int number = match.hasMatch() ? match.captured(1).toInt() : 0;
    if (number < 1 || number > 255) {
        m_error = QStringLiteral("not a port name: ") + name;
        return false;
    }
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char device[128] = {};
    int packet = 1;
    termios t{};
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, device, sizeof device) != 0 || ::ioctl(master, TIOCPKT, &packet) != 0 ||
        ::tcgetattr(master, &t) != 0) {
        m_error = QStringLiteral("pseudo-terminal: ") + QString::fromLocal8Bit(std::strerror(errno));
        if (master >= 0)
            ::close(master);
        return false;
    }
    // A serial port's line at rest: raw, 9600 baud, 8N1; EXTPROC so that setting changes are reported.
    ::cfmakeraw(&t);
    t.c_cflag = CS8 | CREAD | CLOCAL | HUPCL;
    t.c_lflag |= EXTPROC;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (::tcsetattr(master, TCSANOW, &t) != 0 || ::tcgetattr(master, &m_termios) != 0 || watch < 0 ||
        ::inotify_add_watch(watch, device, IN_OPEN | IN_CLOSE) < 0) {
        m_error = QStringLiteral("pseudo-terminal: ") + QString::fromLocal8Bit(std::strerror(errno));
        if (watch >= 0)
            ::close(watch);
        ::close(master);
        return false;
    }
    m_device = QFile::decodeName(device);
    if (!m_link.Create(name, m_device, &m_error)) {
        if (m_link.FolderFailed())
            m_folderError = m_error;
        ::close(watch);
        ::close(master);
        m_device.clear();
        return false;
    }
    m_master = master;
    m_inotify = watch;
    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    m_inotifyNotifier = new QSocketNotifier(m_inotify, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TPtyPort::masterReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TPtyPort::masterWritable);
    connect(m_inotifyNotifier, &QSocketNotifier::activated, this, &TPtyPort::inotifyReadable);
    m_writeNotifier->setEnabled(false);
    updateReadNotifier();
    return true;
}

bool TPtyPort::DeletePort()
{
    if (m_master < 0)
        return false;
    delete m_readNotifier;
    delete m_writeNotifier;
    delete m_inotifyNotifier;
    m_readNotifier = m_writeNotifier = m_inotifyNotifier = nullptr;
    ::close(m_inotify);
    ::close(m_master);
    m_inotify = m_master = -1;
    m_link.Remove();
    m_device.clear();
    m_rx.clear();
    m_rxPos = 0;
    m_tx.clear();
    m_txPos = 0;
    m_txRefused = false;
    m_open = false;
    m_dtr = m_rts = false;
    return true;
}

void TPtyPort::CleanUp()
{
    RemoveStaleVirtualPorts();
}

void TPtyPort::SetWiring(int dtr, int rts, int out1, int out2)
{
    m_wiring = {dtr, rts, out1, out2};
}

int TPtyPort::Write(const char *data, int count)
{
    if (m_master < 0 || count <= 0)
        return 0;
    if (!m_open)
        return count; // nobody listens on the line: the bytes are gone, as on a real one
    const int take = int(std::min<qint64>(count, WriteRoom()));
    if (take < count)
        m_txRefused = true;
    int written = 0;
    if (m_txPos == m_tx.size()) {
        // Nothing queued: straight into the pseudo-terminal as far as it takes.
        while (written < take) {
            const ssize_t n = ::write(m_master, data + written, size_t(take - written));
            if (n > 0)
                written += int(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
    }
    if (written < take) {
        m_tx.append(data + written, take - written);
        m_writeNotifier->setEnabled(true);
    }
    return take;
}

qint64 TPtyPort::WriteRoom() const
{
    if (m_master < 0)
        return 0;
    if (!m_open)
        return OutputLimit;
    return OutputLimit - (m_tx.size() - m_txPos);
}

void TPtyPort::flushOutput()
{
    while (m_txPos < m_tx.size()) {
        const ssize_t n = ::write(m_master, m_tx.constData() + m_txPos, size_t(m_tx.size() - m_txPos));
        if (n > 0)
            m_txPos += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    if (m_txPos == m_tx.size()) {
        m_tx.clear();
        m_txPos = 0;
        m_writeNotifier->setEnabled(false);
    } else if (m_txPos > OutputLimit / 2) {
        m_tx.remove(0, m_txPos);
        m_txPos = 0;
    }
}

void TPtyPort::masterWritable()
{
    flushOutput();
    if (m_txRefused && WriteRoom() >= OutputLimit / 2) {
        m_txRefused = false;
        emit WriteDrained();
    } else if (m_tx.isEmpty()) {
        emit WriteDrained();
    }
}

int TPtyPort::Read(char *buffer, int count)
{
    const int take = int(std::min<qint64>(std::max(count, 0), pendingInput()));
    if (take > 0) {
        std::memcpy(buffer, m_rx.constData() + m_rxPos, size_t(take));
        m_rxPos += take;
        if (m_rxPos == m_rx.size()) {
            m_rx.clear();
            m_rxPos = 0;
        }
        updateReadNotifier();
    }
    return take;
}

void TPtyPort::SetReadPaused(bool paused)
{
    m_paused = paused;
    updateReadNotifier();
    if (!paused && pendingInput() > 0)
        m_delivery.Queue();
}

void TPtyPort::updateReadNotifier()
{
    if (m_readNotifier)
        m_readNotifier->setEnabled(m_open && !m_paused && pendingInput() < InputLimit);
}

bool TPtyPort::drainMaster()
{
    if (m_rxPos > 0) {
        m_rx.remove(0, m_rxPos);
        m_rxPos = 0;
    }
    char buffer[1 + 16384];
    while (pendingInput() < InputLimit) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0) {
            // Packet mode: a leading 0 is followed by data; anything else is a status byte alone.
            if (buffer[0] != TIOCPKT_DATA) {
                if (buffer[0] & TIOCPKT_IOCTL)
                    termiosChanged();
                continue;
            }
            m_rx.append(buffer + 1, n - 1);
            // A short read took what there was. Reading on to EAGAIN would cost a wait for the kernel's
            // buffer work on every call; the notifier says when more is there.
            if (size_t(n) < sizeof buffer)
                return false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return !(n < 0 && errno == EAGAIN); // EIO: no application holds the slave
    }
    return false;
}

void TPtyPort::masterReadable()
{
    if (m_master < 0)
        return;
    const bool hungUp = drainMaster();
    updateReadNotifier();
    m_delivery.Deliver(); // what the application wrote before it closed goes first
    if (hungUp)
        setOpen(false);
}

void TPtyPort::inotifyReadable()
{
    char events[4096];
    while (::read(m_inotify, events, sizeof events) > 0) {
    }
    if (m_open) {
        if (!m_paused)
            masterReadable(); // a last close shows as a hang-up of the master
        return;
    }
    pollfd p{m_master, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0)
        return;
    if (!(p.revents & POLLHUP)) {
        // An application holds the slave now.
        setOpen(true);
        masterReadable();
        return;
    }
    if (p.revents & POLLIN) {
        // Hung up with something queued: an application that opened, wrote and closed before we looked
        // (report it with its data), or only status bytes, such as those of our own flush (nothing to say).
        const qint64 before = pendingInput();
        drainMaster();
        if (pendingInput() > before) {
            setOpen(true);
            m_delivery.Deliver();
            setOpen(false);
        }
    }
}

void TPtyPort::setOpen(bool open)
{
    if (open == m_open)
        return;
    m_open = open;
    updateReadNotifier();
    if (open) {
        emit OnOpenClose(true);
        if (m_open && ::cfgetospeed(&m_termios) != B0)
            setLines(true);
        return;
    }
    // Output the application did not take is not kept for the next one.
    m_tx.clear();
    m_txPos = 0;
    m_writeNotifier->setEnabled(false);
    // Nor is what it left unread in the slave's input queue: only the slave side can flush that.
    const int slave =
        ::open(QFile::encodeName(m_device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave >= 0) {
        ::tcflush(slave, TCIFLUSH);
        ::close(slave);
    }
    setLines(false);
    emit OnOpenClose(false);
    if (m_txRefused) {
        m_txRefused = false;
        emit WriteDrained();
    }
}

void TPtyPort::setLines(bool on)
{
    if (m_dtr != on) {
        m_dtr = on;
        emit OnDTR(on);
    }
    if (m_rts != on) {
        m_rts = on;
        emit OnRTS(on);
    }
}

void TPtyPort::termiosChanged()
{
    termios now{};
    if (::tcgetattr(m_master, &now) != 0)
        return;
    if (!(now.c_lflag & EXTPROC)) {
        // The application cleared it: set it again, or its next changes would not be reported.
        termios again = now;
        again.c_lflag |= EXTPROC;
        ::tcsetattr(m_master, TCSANOW, &again);
        now.c_lflag |= EXTPROC;
    }
    const termios old = m_termios;
    m_termios = now;

    const speed_t oldSpeed = ::cfgetospeed(&old), newSpeed = ::cfgetospeed(&now);
    if (m_open && oldSpeed != newSpeed && (oldSpeed == B0 || newSpeed == B0))
        setLines(newSpeed != B0); // baud rate 0 hangs the line up, any other raises it again
    if (old.c_cc[VMIN] != now.c_cc[VMIN] || old.c_cc[VTIME] != now.c_cc[VTIME]) {
        const int interval = now.c_cc[VTIME] * 100;
        emit OnTimeouts(interval, 0, now.c_cc[VMIN] == 0 ? interval : 0, 0, 0);
    }
    // The pseudo-terminal keeps 8 data bits without parity whatever is asked, so of the line control
    // mostly the stop bits change.
    if (stopBitsOf(old) != stopBitsOf(now) || parityOf(old) != parityOf(now) ||
        wordLengthOf(old) != wordLengthOf(now))
        emit OnLineControl(stopBitsOf(now), parityOf(now), wordLengthOf(now));
    if ((old.c_cflag & CRTSCTS) != (now.c_cflag & CRTSCTS) ||
        (old.c_iflag & (IXON | IXOFF)) != (now.c_iflag & (IXON | IXOFF))) {
        int controlHandShake = 0, flowReplace = 0;
        handflowOf(now, controlHandShake, flowReplace);
        emit OnHandflow(controlHandShake, flowReplace, 0, 0);
    }
    if (old.c_cc[VEOF] != now.c_cc[VEOF] || old.c_cc[VSTART] != now.c_cc[VSTART] ||
        old.c_cc[VSTOP] != now.c_cc[VSTOP])
        emit OnSpecialChars(now.c_cc[VEOF], 0, 0, 0, now.c_cc[VSTART], now.c_cc[VSTOP]);
    if (oldSpeed != newSpeed)
        emit OnBaudRate(baudOf(newSpeed));
}

} // namespace quarvo
