#pragma once

// The client's folders. The common application data folder is the machine data folder; the program folder
// is the executable's folder. Folders end with '/'.

#include <QString>

namespace quarvo::client {

// "Vanterm" until the main window sets it to the running program's base name.
QString &ProgramName();

// The special folder number of the common application data folder (the machine data folder here).
constexpr int CommonAppDataFolder = 35;

QString SpecialFolder(int csidl);
// [SYSTEM] Path of application.inc in the program folder, with '/' separators; "" when unset.
QString IncludePath();
// <machine data folder>[<include path>]/<ProgramName>/
QString DataFolder();
QString ImagesFolder();

} // namespace quarvo::client
