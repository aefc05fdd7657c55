#include "shared/diaglog.h"

#include <fcntl.h>
#include <langinfo.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace quarvo {

DiagnosticLog::DiagnosticLog(Flavor flavor) : m_flavor(flavor)
{
    // The time zone is read once; localtime_r does not read it again (QDateTime's local time would, at
    // every call, which is why the entries take their time from the C library).
    ::tzset();
}

DiagnosticLog::~DiagnosticLog()
{
    writeHeld();
    if (m_fd >= 0)
        ::close(m_fd);
}

void DiagnosticLog::setEnabledSource(std::function<bool()> enabled)
{
    std::lock_guard lock(m_mutex);
    m_enabled = std::move(enabled);
}

void DiagnosticLog::setClock(std::function<QDateTime()> clock)
{
    std::lock_guard lock(m_mutex);
    m_clock = std::move(clock);
    m_stampSecond = std::numeric_limits<qint64>::min();
}

bool DiagnosticLog::enabled() const
{
    if (m_flavor == Flavor::Service)
        return true;
    return m_enabled && m_enabled();
}

bool DiagnosticLog::isOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_flavor == Flavor::Client ? m_open : m_fd >= 0;
}

QString DiagnosticLog::fileName() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

QString DiagnosticLog::MaskPassword(const QString &text)
{
    const qsizetype pos = text.indexOf(QLatin1String("password"), 0, Qt::CaseSensitive);
    if (pos < 0)
        return text;
    if (pos == 0)
        return QString();
    return text.left(pos - 1);
}

QString DiagnosticLog::StampText(qint64 secondsSinceEpoch)
{
    // The C library's locale formats: %x is the short date, %X the full time of LC_TIME.
    const time_t t = static_cast<time_t>(secondsSinceEpoch);
    struct tm local
    {
    };
    localtime_r(&t, &local);
    char date[64] = {0};
    char time[64] = {0};
    strftime(date, sizeof date, "%x", &local);
    strftime(time, sizeof time, "%X", &local);
    return QString::fromLocal8Bit(date) + QLatin1Char(' ') + QString::fromLocal8Bit(time) +
           QStringLiteral(": ");
}

QString DiagnosticLog::FormatEntry(const QDateTime &when, const QString &text)
{
    return StampText(when.toSecsSinceEpoch()) + text;
}

bool DiagnosticLog::LocaleIsUtf8()
{
    const char *codeset = nl_langinfo(CODESET);
    return codeset && (::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "UTF8") == 0);
}

QByteArray DiagnosticLog::EncodeText(const QString &text)
{
    return LocaleIsUtf8() ? text.toUtf8() : text.toLatin1();
}

qint64 DiagnosticLog::nowSeconds() const
{
    if (m_clock)
        return m_clock().toSecsSinceEpoch();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

const QByteArray &DiagnosticLog::stampFor(qint64 second)
{
    if (second != m_stampSecond) {
        const QString stamp = StampText(second);
        m_stamp = m_utf8 ? stamp.toUtf8() : stamp.toLatin1();
        m_stampSecond = second;
    }
    return m_stamp;
}

bool DiagnosticLog::openFile()
{
    closeFile();
    // Readable as well, so entries written into a file that was removed can move to its successor.
    m_fd = ::open(m_encodedPath.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0 && errno == EACCES)
        m_fd = ::open(m_encodedPath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        return false;
    struct stat st
    {
    };
    if (::fstat(m_fd, &st) == 0) {
        m_device = st.st_dev;
        m_inode = st.st_ino;
        m_checkedSize = st.st_size;
    }
    return true;
}

void DiagnosticLog::closeFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void DiagnosticLog::followFile(qint64 second)
{
    // Once a second: does the path still name the open file? Two calls, not two per entry.
    if (second == m_checkedSecond)
        return;
    m_checkedSecond = second;
    struct stat atPath
    {
    };
    struct stat own
    {
    };
    const bool ownKnown = m_fd >= 0 && ::fstat(m_fd, &own) == 0;
    if (ownKnown && ::stat(m_encodedPath.constData(), &atPath) == 0 &&
        static_cast<quint64>(atPath.st_dev) == m_device && static_cast<quint64>(atPath.st_ino) == m_inode) {
        m_checkedSize = own.st_size;
        return;
    }
    // Moved away (its entries stay with it) or removed (its newest entries come along), or not open after an
    // earlier failure: continue in a file at the path.
    QByteArray carried;
    if (ownKnown && own.st_nlink == 0 && own.st_size > m_checkedSize) {
        carried.resize(own.st_size - m_checkedSize);
        const ssize_t n = ::pread(m_fd, carried.data(), static_cast<size_t>(carried.size()), m_checkedSize);
        carried.resize(std::max<ssize_t>(n, 0));
    }
    if (openFile() && !carried.isEmpty()) {
        writeAll(carried.constData(), carried.size());
        m_checkedSize += carried.size();
    }
}

bool DiagnosticLog::writeAll(const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

void DiagnosticLog::writeHeld()
{
    if (m_held.isEmpty())
        return;
    if (m_fd >= 0)
        writeAll(m_held.constData(), m_held.size());
    m_held.resize(0);
    if (m_held.capacity() > 256 * 1024)
        m_held = QByteArray();
}

bool DiagnosticLog::writeEntry(qint64 second, QByteArrayView text, bool lineEnd, QByteArrayView more)
{
    followFile(second);
    if (m_fd < 0)
        return false;
    if (m_holdDepth > 0) {
        // Copied in place after one resize (each entry of a busy pass is on a reply's way).
        const QByteArray &stamp = stampFor(second);
        const qsizetype at = m_held.size();
        m_held.resize(at + stamp.size() + text.size() + more.size() + (lineEnd ? 2 : 0));
        char *out = m_held.data() + at;
        for (const QByteArrayView part : {QByteArrayView(stamp), text, more}) {
            if (!part.isEmpty())
                std::memcpy(out, part.data(), static_cast<size_t>(part.size()));
            out += part.size();
        }
        if (lineEnd)
            std::memcpy(out, "\r\n", 2);
        // A long pass does not keep its entries back without bound.
        if (m_held.size() >= 64 * 1024)
            writeHeld();
        return true;
    }
    // One write per entry under the lock: entries of two threads never mix within a line, and another
    // process sees each entry whole.
    m_entry.resize(0);
    m_entry += stampFor(second);
    m_entry += text;
    m_entry += more;
    if (lineEnd)
        m_entry += "\r\n";
    const bool written = writeAll(m_entry.constData(), m_entry.size());
    if (m_entry.capacity() > 65536)
        m_entry = QByteArray(); // an exceptionally long entry does not keep its memory
    return written;
}

void DiagnosticLog::OpenLogFile(const QString &path)
{
    std::lock_guard lock(m_mutex);
    if (!enabled())
        return;
    writeHeld(); // into the file they were made for
    m_path = path;
    m_encodedPath = QFile::encodeName(path);
    m_active = false;
    m_open = false;
    m_utf8 = LocaleIsUtf8();
    m_stampSecond = std::numeric_limits<qint64>::min();
    if (!openFile())
        return;
    const qint64 second = nowSeconds();
    m_checkedSecond = second;
    if (!writeEntry(second, m_utf8 ? OpeningText.toUtf8() : OpeningText.toLatin1(), true)) {
        closeFile();
        return;
    }
    m_active = true;
    if (m_flavor == Flavor::Client)
        m_open = true;
}

void DiagnosticLog::WriteLog(const QString &text, bool lineEnd)
{
    std::lock_guard lock(m_mutex);
    if (!enabled() || !m_active)
        return;
    if (m_flavor == Flavor::Client && !m_open)
        return;
    const QString body = m_flavor == Flavor::Client ? MaskPassword(text) : text;
    writeEntry(nowSeconds(), m_utf8 ? body.toUtf8() : body.toLatin1(), lineEnd);
}

void DiagnosticLog::WriteLogBytes(QByteArrayView tag, QByteArrayView text)
{
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uchar>(c) < 0x80; });
    std::lock_guard lock(m_mutex);
    if (m_flavor == Flavor::Client || (m_utf8 && !ascii)) {
        // Masking works on text, and bytes that are not valid UTF-8 are written as decoding gives them.
        const QString decoded = m_utf8 ? QString::fromUtf8(text) : QString::fromLatin1(text);
        WriteLog(QString::fromLatin1(tag) + decoded);
        return;
    }
    if (!m_active)
        return;
    writeEntry(nowSeconds(), tag, true, text);
}

void DiagnosticLog::ReopenLogFile()
{
    std::lock_guard lock(m_mutex);
    if (!enabled() || !m_active)
        return;
    if (m_flavor == Flavor::Client && !m_open)
        return;
    writeHeld();
    openFile();
    if (m_flavor == Flavor::Client)
        m_open = m_fd >= 0;
}

void DiagnosticLog::CloseLogFile()
{
    std::lock_guard lock(m_mutex);
    if (!enabled() || !m_active)
        return;
    if (m_flavor == Flavor::Client && !m_open)
        return;
    writeEntry(nowSeconds(), m_utf8 ? ClosingText.toUtf8() : ClosingText.toLatin1(), true);
    writeHeld();
    closeFile();
    m_active = false;
    m_open = false;
}

void DiagnosticLog::holdWrites()
{
    std::lock_guard lock(m_mutex);
    ++m_holdDepth;
}

void DiagnosticLog::releaseWrites()
{
    std::lock_guard lock(m_mutex);
    if (m_holdDepth > 0 && --m_holdDepth == 0)
        writeHeld();
}

void DiagnosticLog::writeHeldNow()
{
    std::lock_guard lock(m_mutex);
    writeHeld();
}

namespace {
std::unique_ptr<DiagnosticLog> &processLogSlot()
{
    static std::unique_ptr<DiagnosticLog> log =
        std::make_unique<DiagnosticLog>(DiagnosticLog::Flavor::Service);
    return log;
}
} // namespace

DiagnosticLog &ProcessLog()
{
    return *processLogSlot();
}

void ConfigureProcessLog(DiagnosticLog::Flavor flavor, std::function<bool()> enabled)
{
    auto log = std::make_unique<DiagnosticLog>(flavor);
    log->setEnabledSource(std::move(enabled));
    processLogSlot() = std::move(log);
}

void OpenLogFile(const QString &path)
{
    ProcessLog().OpenLogFile(path);
}
void WriteLog(const QString &text, bool lineEnd)
{
    ProcessLog().WriteLog(text, lineEnd);
}
void WriteLogBytes(QByteArrayView tag, QByteArrayView text)
{
    ProcessLog().WriteLogBytes(tag, text);
}
void CloseLogFile()
{
    ProcessLog().CloseLogFile();
}
void ReopenLogFile()
{
    ProcessLog().ReopenLogFile();
}

QByteArray ReadLogTail(QFile &file, qint64 limit)
{
    const qint64 size = file.size();
    const bool cut = size > limit;
    if (cut)
        file.seek(size - limit);
    QByteArray tail = file.read(limit);
    if (cut) {
        const qsizetype lineEnd = tail.indexOf('\n');
        tail = lineEnd < 0 ? QByteArray() : tail.mid(lineEnd + 1);
    }
    return tail;
}

void HoldLogWrites()
{
    ProcessLog().holdWrites();
}
void ReleaseLogWrites()
{
    ProcessLog().releaseWrites();
}

} // namespace quarvo
