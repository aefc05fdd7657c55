#pragma once

#include <QString>

// Every absolute system path of the Linux stand-ins goes through here, so that tests and the demo can
// move the whole system under a folder of their own by setting QUARVO_ROOT.
namespace quarvo::paths {

// The value of QUARVO_ROOT without a trailing slash; empty when unset.
QString root();

// An absolute system path ("/etc/quarvo") with the root put in front when one is set.
QString systemPath(const QString &absolutePath);

QString configFolder();  // machine configuration: /etc/quarvo
QString dataFolder();    // machine data (common application data): /var/lib/quarvo
QString runtimeFolder(); // locks and pid files: /run/quarvo
// The user's own runtime folder, for what holds per user session (the client's one-copy lock):
// $XDG_RUNTIME_DIR, or else <temporary folder>/quarvo-<uid>, created 0700 and used only when it is a
// folder of this user that no one else may enter. Under QUARVO_ROOT always the latter, with <root>/tmp as
// the temporary folder. Empty (with *error set) when there is none.
QString userRuntimeFolder(QString *error = nullptr);
QString unitFolder(); // systemd unit files: /etc/systemd/system
QString
userConfigFolder(); // the user's configuration: $XDG_CONFIG_HOME/quarvo, or <root>/home/.config/quarvo

// Folder of the running executable (the program folder), without trailing slash.
QString programFolder();
// Base name of the running executable without extension.
QString programBaseName();

// Creates the folder and its parents; true when it exists afterwards.
bool ensureFolder(const QString &folder);

} // namespace quarvo::paths
