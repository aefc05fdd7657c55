#include "shared/diaglog.h"

#include <fcntl.h>
#include <langinfo.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace quarvo {

DiagnosticLog::DiagnosticLog(Flavor flavor) : m_flavor(flavor) {}

DiagnosticLog::~DiagnosticLog()
{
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

QString DiagnosticLog::FormatEntry(const QDateTime &when, const QString &text)
{
    // The C library's locale formats: %x is the short date, %X the full time of LC_TIME.
    const time_t t = static_cast<time_t>(when.toSecsSinceEpoch());
    struct tm local {};
    localtime_r(&t, &local);
    char date[64] = {0};
    char time[64] = {0};
    strftime(date, sizeof date, "%x", &local);
    strftime(time, sizeof time, "%X", &local);
    return QString::fromLocal8Bit(date) + QLatin1Char(' ') + QString::fromLocal8Bit(time) +
           QStringLiteral(": ") + text;
}

QByteArray DiagnosticLog::EncodeText(const QString &text)
{
    const char *codeset = nl_langinfo(CODESET);
    const QByteArray cs = QByteArray(codeset ? codeset : "").toUpper();
    if (cs == "UTF-8" || cs == "UTF8")
        return text.toUtf8();
    return text.toLatin1();
}

bool DiagnosticLog::writeRaw(const QString &text, bool lineEnd)
{
    if (m_fd < 0)
        return false;
    QByteArray bytes = EncodeText(text);
    if (lineEnd)
        bytes += "\r\n";
    // One write per entry under the lock: entries of two threads never mix within a line.
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

void DiagnosticLog::OpenLogFile(const QString &path)
{
    std::lock_guard lock(m_mutex);
    if (!enabled())
        return;
    m_path = path;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        return;
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    if (!writeRaw(FormatEntry(now, OpeningText), true)) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    if (m_flavor == Flavor::Client)
        m_open = true;
}

void DiagnosticLog::WriteLog(const QString &text, bool lineEnd)
{
    std::lock_guard lock(m_mutex);
    if (!enabled())
        return;
    const QString body = m_flavor == Flavor::Client ? MaskPassword(text) : text;
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    const QString entry = FormatEntry(now, body);
    if (m_flavor == Flavor::Client && !m_open)
        return;
    if (!writeRaw(entry, lineEnd))
        return;
    reopenLocked();
}

void DiagnosticLog::reopenLocked()
{
    if (m_flavor == Flavor::Client && !m_open)
        return;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (m_flavor == Flavor::Client)
        m_open = m_fd >= 0;
}

void DiagnosticLog::ReopenLogFile()
{
    std::lock_guard lock(m_mutex);
    if (!enabled())
        return;
    reopenLocked();
}

void DiagnosticLog::CloseLogFile()
{
    std::lock_guard lock(m_mutex);
    if (!enabled())
        return;
    if (m_flavor == Flavor::Client && !m_open)
        return;
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    writeRaw(FormatEntry(now, ClosingText), true);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_open = false;
}

namespace {
std::unique_ptr<DiagnosticLog> &processLogSlot()
{
    static std::unique_ptr<DiagnosticLog> log = std::make_unique<DiagnosticLog>(DiagnosticLog::Flavor::Service);
    return log;
}
} // namespace

DiagnosticLog &ProcessLog() { return *processLogSlot(); }

void ConfigureProcessLog(DiagnosticLog::Flavor flavor, std::function<bool()> enabled)
{
    auto log = std::make_unique<DiagnosticLog>(flavor);
    log->setEnabledSource(std::move(enabled));
    processLogSlot() = std::move(log);
}

void OpenLogFile(const QString &path) { ProcessLog().OpenLogFile(path); }
void WriteLog(const QString &text, bool lineEnd) { ProcessLog().WriteLog(text, lineEnd); }
void CloseLogFile() { ProcessLog().CloseLogFile(); }
void ReopenLogFile() { ProcessLog().ReopenLogFile(); }

} // namespace quarvo
