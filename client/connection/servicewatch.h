#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace quarvo::client {

// Whether the service runs, for a question asked every second: the service manager is asked once, and
// again only after something changed. Two kernel events tell that: the service's pid file in the runtime
// folder was created, replaced or removed (inotify; the service writes it at its start, under systemd
// too), and the process it names ended (a pidfd turns readable). Where a watch cannot be set (no inotify,
// no pidfd, a running service without a pid file) every question asks the service manager, as before.
class TServiceWatch : public QObject
{
    Q_OBJECT
public:
    explicit TServiceWatch(const QString &service, QObject *parent = nullptr);
    ~TServiceWatch() override;
    TServiceWatch(const TServiceWatch &) = delete;
    TServiceWatch &operator=(const TServiceWatch &) = delete;

    bool running();
    // How often the service manager was asked so far.
    int asks() const { return m_asks; }

    // The program's watch of a service (of its pid file under the current root), made on first use.
    static TServiceWatch &of(const QString &service);

private:
    void watchFolder();
    void folderEvents();
    void closeProcess();
    void forget() { m_known = false; }

    QString m_service;
    QString m_folder;  // the runtime folder, where the pid file is
    QString m_pidName; // the pid file's name
    int m_inotify = -1;
    int m_watch = -1;
    bool m_watchingFolder = false; // false: an ancestor, until the folder exists
    QSocketNotifier *m_folderNotifier = nullptr;
    int m_pidfd = -1;
    QSocketNotifier *m_processNotifier = nullptr;
    bool m_known = false;
    bool m_running = false;
    int m_asks = 0;
};

} // namespace quarvo::client
