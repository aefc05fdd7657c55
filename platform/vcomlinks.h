#pragma once

#include <QString>

// The client's virtual serial ports are pseudo-terminals that applications reach through a link named
// after the port ("COM5") in one folder. A link counts as a port while its owner lives: the owner holds an
// exclusive lock on the companion file ".COM5.lock" for as long as the port exists, so a link left behind
// by a program that ended is recognised as stale and removed.
namespace quarvo {

// $QUARVO_VCOM_FOLDER when set, else <runtime folder>/vcom (/run/quarvo/vcom). No trailing slash.
QString VirtualPortFolder();
// The link of a port: VirtualPortFolder() + "/" + name.
QString VirtualPortPath(const QString &name);

// True when the port "COM" followed by n (n taken modulo 256) is held by a running program, this one
// included.
bool VirtualPortExists(int n);

// Removes the links and lock files of the folder whose owners have ended.
void RemoveStaleVirtualPorts();

// One registered port of this process: the lock, then the link to the pseudo-terminal's slave device.
class TPortLink
{
public:
    TPortLink() = default;
    ~TPortLink();
    TPortLink(const TPortLink &) = delete;
    TPortLink &operator=(const TPortLink &) = delete;

    // Takes the name ("COMn") and points its link at target. False with the reason when the name is held
    // by another program or the folder cannot be written; FolderFailed() then tells the two apart.
    bool Create(const QString &name, const QString &target, QString *error);
    // The last Create failed because the folder could not be made or written (not because of the name).
    bool FolderFailed() const { return m_folderFailed; }
    // Removes the link and the lock file; the name is free again.
    void Remove();
    bool Active() const { return m_lockFd >= 0; }
    QString Path() const { return m_path; }

private:
    int m_lockFd = -1;
    bool m_folderFailed = false;
    QString m_path;
    QString m_lockPath;
    QString m_target;
};

} // namespace quarvo
