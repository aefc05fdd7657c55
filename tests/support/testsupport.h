#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <array>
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

// Runs the event loop for a few passes (what should not happen gets its chance).
void runLoopBriefly(std::chrono::milliseconds time = std::chrono::milliseconds(50));

// A connected pair of non-blocking local stream sockets ({-1, -1} when the kernel refused).
std::array<int, 2> localSocketPair();

// True when the process may create network namespaces (root with ip netns working).
bool canUseNetns(QString *why = nullptr);

} // namespace quarvo::test
