#pragma once

// The network information window's view settings in the user's registry store, under a fixed key (not
// the setting RegPath). Read when the window is created (each value only when present), all written when
// it is destroyed.

#include <QRect>
#include <QString>

namespace quarvo::client::netinfo {

inline const QString ViewSettingsKey = QStringLiteral("\\Software\\Veltrana\\Vanterm");
inline const QString RegistryErrorText =
    QStringLiteral("Could not open the Registry.\r\nYou need Administrator rights for this program!");

struct TNetInfoViewSettings
{
    bool hasPosition = false;
    QRect Position;      // window bounds
    int WindowState = 0; // 0 normal, 1 minimised, 2 maximised
    bool ShowToolBar = true;
    bool ShowStatusBar = true;
    bool ShowByName = true;
    bool ShowAllEndpoints = true;
    bool AutoRefresh = false;
    bool AppendStatistics = false;
    bool AutoSave = false;
    bool CloseToTray = false;
    int StatType = 3;
    int Interval = 1000; // ms
    QString LastFile;
};

// The shortest automatic refresh interval: a smaller stored value would keep the event loop busy.
constexpr int MinimumInterval = 100;

// False when the store cannot be read (the settings keep their defaults); a missing key is no error.
bool ReadViewSettings(TNetInfoViewSettings &settings);
// False when the store cannot be written. `Position` is written only when `writePosition` is true (the
// window is in its normal state).
bool WriteViewSettings(const TNetInfoViewSettings &settings, bool writePosition);

// Position as stored: left, top, right, bottom as 32-bit little-endian integers.
QByteArray PositionBytes(const QRect &bounds);
bool PositionFromBytes(const QByteArray &bytes, QRect &bounds);

} // namespace quarvo::client::netinfo
