#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace quarvo::service {

// The service runs inside a sandbox (its systemd unit): a read-only system except a few folders, and of
// root's capabilities only network administration and nice levels. An OpenVPN configuration that asks for
// more would fail half-way or run code nobody vetted inside the service, so it is refused before OpenVPN
// starts, with the reason:
// - programs and libraries it runs: script hooks (up, down, route-up, ...), plugins, another ip command;
// - changes of user, group or root folder, and locked memory, unless `capabilities` (a bit mask of the
//   capability numbers; what the service's processes may hold) has what they need;
// - files it writes (log, status, writepid, ...) in a folder the service cannot write.
// Nested configuration files ("config") and "cd" are followed. A file that cannot be read is not judged:
// OpenVPN reports it. `extraWritten` names files written besides the configuration's own (relative to the
// working folder). Returns "" when nothing is refused.
QString CheckOvpnConfig(const QString &workingFolder, const QString &configFile, quint64 capabilities,
                        const QStringList &extraWritten = {});

// The capabilities this process and what it starts may hold (its bounding set).
quint64 BoundingCapabilities();

// One line of an OpenVPN configuration split into its words (quotes and backslash escapes as OpenVPN reads
// them; a leading "--" of the option dropped). Empty for blank lines and comments.
QStringList SplitOvpnConfigLine(const QString &line);

} // namespace quarvo::service
