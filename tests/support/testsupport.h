#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <functional>

namespace quarvo::test {

// A temporary QUARVO_ROOT for the lifetime of the object; the previous value comes back afterwards.
class ScopedRoot
{
public:
    ScopedRoot();
    ~ScopedRoot();
    QString path() const { return m_dir.path(); }
    // Absolute path inside the root ("/etc/quarvo/x" -> <root>/etc/quarvo/x).
    QString operator()(const QString &absolute) const { return m_dir.path() + absolute; }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);

// Runs the event loop until the condition holds or the deadline passes; returns the condition.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds deadline);

// True when the process may create network namespaces (root with ip netns working).
bool canUseNetns(QString *why = nullptr);

} // namespace quarvo::test
