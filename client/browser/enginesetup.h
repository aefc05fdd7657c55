#pragma once

// The browser engine's process-wide set-up, made before the application object exists: the engine's
// switches (no GPU, no engine log but its fatal messages; switches the user set stay), the view's drawing
// in software with the large images it makes coming from the system, the scheme "local" and, as root, the
// sandbox switch the engine needs to run at all.

#include <QStringList>

namespace quarvo::client {

// The switches to append to what QTWEBENGINE_CHROMIUM_FLAGS already holds (nothing twice).
QByteArray EngineFlags(const QByteArray &userFlags);

// Sets the engine's switches and sandbox variable and registers the scheme "local" (standard, local, not
// display-isolated). Returns lines for the log (written once the log is open).
QStringList SetUpBrowserEngine();

} // namespace quarvo::client
