#pragma once

#include <QString>

namespace quarvo::client {

// The single-instance guard, one per user session: an exclusive lock on the file
// <user's runtime folder>/<name>_Twice_Start (paths::userRuntimeFolder), held until the object is
// destroyed or the process ends. The lock dies with its process, so a file left behind by a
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

    // Takes the lock for programName. Failed: the user's runtime folder or lock file cannot be used
    // (errorText says why); the caller decides whether to go on without the guard.
    Result Acquire(const QString &programName);
    void Release();
    bool held() const { return m_fd >= 0; }
    QString lockFilePath() const { return m_path; }
    QString errorText() const { return m_error; }

    // The lock file's path; empty when the user has no usable runtime folder.
    static QString LockFileFor(const QString &programName);
    // The text of the box a second copy shows.
    static QString AlreadyRunningText(const QString &programName);
    // The text of the box shown when the lock cannot be taken at all (the program runs on unguarded).
    static QString NoLockText(const QString &programName, const QString &why);

private:
    int m_fd = -1;
    QString m_path;
    QString m_error;
};

} // namespace quarvo::client
