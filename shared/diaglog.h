#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>
#include <functional>
#include <limits>
#include <mutex>

namespace quarvo {

// The diagnostic log: one time-stamped entry per line ("date time: text", CR LF), appended to one file per
// program. The service's copy always writes; the client's copy writes only while its "extended_logging"
// setting is on (asked at every call), only while the file is open, and cuts each text before "password".
// Each entry is one write to the file, opened for appending, so other programs see it as soon as WriteLog
// returns, unless writes are held: entries made between holdWrites and releaseWrites are written together,
// in one write, at the release (a program that answers many peers in one pass of its event loop writes its
// log once per pass, and before it answers them). The file stays open between entries; once a second (at the
// first entry of a new second) the log checks that its path still names that file and, when the file was
// moved or removed, continues in a new file at the path (entries written into a removed file since the last
// check move along). The time zone is read once. No operation reports an error.
class DiagnosticLog
{
public:
    enum class Flavor
    {
        Service,
        Client
    };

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
    // An entry whose text is `tag` (ASCII) followed by `text` given as bytes in the log's 8-bit encoding,
    // such as a line received from a peer: the same entry as WriteLog of the decoded text.
    void WriteLogBytes(QByteArrayView tag, QByteArrayView text);
    void CloseLogFile();
    void ReopenLogFile();
    // Holds entries back until the matching release (holds nest); the release writes them in one write.
    void holdWrites();
    void releaseWrites();
    // Writes the entries held so far now; the hold goes on (a reader of the file needs them on disk).
    void writeHeldNow();

    bool isOpen() const;
    QString fileName() const;

    // The client's masking: the text up to the blank before the first "password" (exact case).
    static QString MaskPassword(const QString &text);
    // "date time: text" with the locale's short date and long time formats.
    static QString FormatEntry(const QDateTime &when, const QString &text);
    // "date time: " for a time in seconds since the epoch.
    static QString StampText(qint64 secondsSinceEpoch);
    // The text in the locale's 8-bit encoding (UTF-8 under a UTF-8 locale, else Latin-1).
    static QByteArray EncodeText(const QString &text);
    static bool LocaleIsUtf8();

    static inline const QString OpeningText = QStringLiteral("Geöffnet");
    static inline const QString ClosingText = QStringLiteral("Beendet");

private:
    // The caller holds m_mutex in all of these.
    bool enabled() const;
    qint64 nowSeconds() const;
    const QByteArray &stampFor(qint64 second);
    bool openFile();
    void closeFile();
    void followFile(qint64 second);
    // The entry's text is `text` followed by `more`.
    bool writeEntry(qint64 second, QByteArrayView text, bool lineEnd, QByteArrayView more = {});
    bool writeAll(const char *data, qsizetype size);
    void writeHeld();

    const Flavor m_flavor;
    std::function<bool()> m_enabled;
    std::function<QDateTime()> m_clock;
    mutable std::recursive_mutex m_mutex;
    QString m_path;
    QByteArray m_encodedPath;
    int m_fd = -1;
    bool m_active = false; // opened by OpenLogFile and not closed since
    bool m_open = false;   // client's open flag
    bool m_utf8 = true;    // the locale's 8-bit encoding, taken when the log is opened
    quint64 m_device = 0;  // the open file, to notice when the path names another one
    quint64 m_inode = 0;
    qint64 m_checkedSize = 0; // the file's size at the last check
    qint64 m_checkedSecond = std::numeric_limits<qint64>::min();
    qint64 m_stampSecond = std::numeric_limits<qint64>::min();
    QByteArray m_stamp; // "date time: " of m_stampSecond, encoded
    QByteArray m_entry; // the entry being written (kept to reuse its memory)
    int m_holdDepth = 0;
    QByteArray m_held; // entries held back, in order
};

// The process-wide log of the running program and the four plain operations on it.
DiagnosticLog &ProcessLog();

// The last `limit` bytes at most of an open log file, beginning with its first whole entry when cut.
QByteArray ReadLogTail(QFile &file, qint64 limit);
// Chooses the flavor of the process-wide log; call once at program start before logging.
void ConfigureProcessLog(DiagnosticLog::Flavor flavor, std::function<bool()> enabled = {});

void OpenLogFile(const QString &path);
void WriteLog(const QString &text, bool lineEnd = true);
void WriteLogBytes(QByteArrayView tag, QByteArrayView text);
void CloseLogFile();
void ReopenLogFile();
void HoldLogWrites();
void ReleaseLogWrites();

} // namespace quarvo
