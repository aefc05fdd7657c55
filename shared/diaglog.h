#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>
#include <functional>
#include <mutex>

namespace quarvo {

// The diagnostic log: one time-stamped entry per line ("date time: text", CR LF), appended to one file per
// program. The service's copy always writes; the client's copy writes only while its "extended_logging"
// setting is on (asked at every call), only while the file is open, and cuts each text before "password".
// Every entry is on disk when WriteLog returns; the file is closed between entries so other programs can
// read it. No operation reports an error.
class DiagnosticLog
{
public:
    enum class Flavor { Service, Client };

    explicit DiagnosticLog(Flavor flavor);
    ~DiagnosticLog();
    DiagnosticLog(const DiagnosticLog &) = delete;
    DiagnosticLog &operator=(const DiagnosticLog &) = delete;

    // Client only: where the "extended_logging" setting is read from. Unset means off.
    void setEnabledSource(std::function<bool()> enabled);
    // For tests: a fixed clock instead of the current time.
    void setClock(std::function<QDateTime()> clock);

    void OpenLogFile(const QString &path);
    void WriteLog(const QString &text, bool lineEnd = true);
    void CloseLogFile();
    void ReopenLogFile();

    bool isOpen() const;
    QString fileName() const;

    // The client's masking: the text up to the blank before the first "password" (exact case).
    static QString MaskPassword(const QString &text);
    // "date time: text" with the locale's short date and long time formats.
    static QString FormatEntry(const QDateTime &when, const QString &text);
    // The text in the locale's 8-bit encoding (UTF-8 under a UTF-8 locale, else Latin-1).
    static QByteArray EncodeText(const QString &text);

    static inline const QString OpeningText = QStringLiteral("Geöffnet");
    static inline const QString ClosingText = QStringLiteral("Beendet");

private:
    bool enabled() const;
    bool writeRaw(const QString &text, bool lineEnd); // caller holds m_mutex
    void reopenLocked();

    const Flavor m_flavor;
    std::function<bool()> m_enabled;
    std::function<QDateTime()> m_clock;
    mutable std::recursive_mutex m_mutex;
    QString m_path;
    int m_fd = -1;
    bool m_open = false; // client's open flag
};

// The process-wide log of the running program and the four plain operations on it.
DiagnosticLog &ProcessLog();
// Chooses the flavor of the process-wide log; call once at program start before logging.
void ConfigureProcessLog(DiagnosticLog::Flavor flavor, std::function<bool()> enabled = {});

void OpenLogFile(const QString &path);
void WriteLog(const QString &text, bool lineEnd = true);
void CloseLogFile();
void ReopenLogFile();

} // namespace quarvo
