#pragma once

#include <QString>

namespace quarvo::client {

// The single-instance guard: an exclusive lock on the file <runtime folder>/<name>_Twice_Start, held until
// the object is destroyed or the process ends. The lock dies with its process, so a file left behind by a
// crashed copy does not block; a copy under another program name uses another file.
class TSingleInstance
{
public:
    TSingleInstance() = default;
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance &) = delete;
    TSingleInstance &operator=(const TSingleInstance &) = delete;

    enum class Result
    {
        Acquired,
        AlreadyRunning,
        Failed
    };

    // Takes the lock for programName. Failed: the runtime folder or lock file cannot be used (errorText says
    // why); the caller decides whether to go on without the guard.
    Result Acquire(const QString &programName);
    void Release();
    bool held() const { return m_fd >= 0; }
    QString lockFilePath() const { return m_path; }
    QString errorText() const { return m_error; }

    static QString LockFileFor(const QString &programName);
    // The text of the box a second copy shows.
    static QString AlreadyRunningText(const QString &programName);

private:
    int m_fd = -1;
    QString m_path;
    QString m_error;
};

} // namespace quarvo::client
