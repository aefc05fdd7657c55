/*
 * Stores the view settings as one binary value plus integer and string values under a single
 * registry key of the current user. PositionBytes and PositionFromBytes convert the window bounds
 * to and from four little-endian 32-bit numbers, so the stored layout does not depend on the
 * host's byte order. ReadViewSettings overwrites only the fields whose value is present, then
 * clamps the interval. WriteViewSettings writes every field, and writes the position only when
 * asked.
 */
#include "client/netinfo/netinfosettings.h"

#include "platform/registry.h"

#include <QtEndian>

namespace quarvo::client::netinfo {

QByteArray PositionBytes(const QRect &bounds)
{
    QByteArray bytes(16, '\0');
    // Right and bottom are stored as left plus width and top plus height, so PositionFromBytes
    // gets the size back by subtraction. For example, bounds at 10,20 sized 300x200 are stored as
    // 10, 20, 310, 220 and read back as the same rectangle.
    const qint32 values[4] = {bounds.left(), bounds.top(), bounds.left() + bounds.width(),
                              bounds.top() + bounds.height()};
    for (int i = 0; i < 4; ++i)
        qToLittleEndian<qint32>(values[i], bytes.data() + 4 * i);
    return bytes;
}

bool PositionFromBytes(const QByteArray &bytes, QRect &bounds)
{
    if (bytes.size() != 16)
        return false;
    qint32 v[4];
    for (int i = 0; i < 4; ++i)
        v[i] = qFromLittleEndian<qint32>(bytes.constData() + 4 * i);
    // A value of the wrong length, or one with a zero or negative size, is rejected and leaves
    // `bounds` untouched, so hasPosition becomes false.
    if (v[2] <= v[0] || v[3] <= v[1])
        return false;
    bounds = QRect(v[0], v[1], v[2] - v[0], v[3] - v[1]);
    return true;
}

bool ReadViewSettings(TNetInfoViewSettings &s)
{
    RegistryKey reg(Hive::CurrentUser);
    if (!reg.openKeyReadOnly(ViewSettingsKey))
        return reg.keyExists(QString()); // false only when the store cannot be read
    auto flag = [&](const QString &name, bool &value) {
        if (const auto v = reg.readInteger(name))
            value = *v != 0;
    };
    auto number = [&](const QString &name, int &value) {
        if (const auto v = reg.readInteger(name))
            value = static_cast<int>(*v);
    };
    if (reg.valueExists(QStringLiteral("Position")))
        s.hasPosition = PositionFromBytes(reg.readBinary(QStringLiteral("Position")), s.Position);
    number(QStringLiteral("WindowState"), s.WindowState);
    flag(QStringLiteral("ShowToolBar"), s.ShowToolBar);
    flag(QStringLiteral("ShowStatusBar"), s.ShowStatusBar);
    flag(QStringLiteral("ShowByName"), s.ShowByName);
    flag(QStringLiteral("ShowAllEndpoints"), s.ShowAllEndpoints);
    flag(QStringLiteral("AutoRefresh"), s.AutoRefresh);
    flag(QStringLiteral("AppendStatistics"), s.AppendStatistics);
    flag(QStringLiteral("AutoSave"), s.AutoSave);
    flag(QStringLiteral("CloseToTray"), s.CloseToTray);
    number(QStringLiteral("StatType"), s.StatType);
    number(QStringLiteral("Interval"), s.Interval);
    if (reg.valueExists(QStringLiteral("LastFile")))
        s.LastFile = reg.readString(QStringLiteral("LastFile"));
    // The clamp runs after all reads, so a stored interval of 50 becomes MinimumInterval (100),
    // while the default 1000 passes unchanged.
    s.Interval = std::max(s.Interval, MinimumInterval);
    return true;
}

bool WriteViewSettings(const TNetInfoViewSettings &s, bool writePosition)
{
    RegistryKey reg(Hive::CurrentUser);
    if (!reg.openKey(ViewSettingsKey, true))
        return false;
    // Each write is tried even after an earlier one fails; `ok` only reports whether all of them
    // succeeded.
    bool ok = true;
    if (writePosition)
        ok &= reg.writeBinary(QStringLiteral("Position"), PositionBytes(s.Position));
    ok &= reg.writeInteger(QStringLiteral("WindowState"), s.WindowState);
    ok &= reg.writeInteger(QStringLiteral("ShowToolBar"), s.ShowToolBar);
    ok &= reg.writeInteger(QStringLiteral("ShowStatusBar"), s.ShowStatusBar);
    ok &= reg.writeInteger(QStringLiteral("ShowByName"), s.ShowByName);
    ok &= reg.writeInteger(QStringLiteral("ShowAllEndpoints"), s.ShowAllEndpoints);
    ok &= reg.writeInteger(QStringLiteral("AutoRefresh"), s.AutoRefresh);
    ok &= reg.writeInteger(QStringLiteral("AppendStatistics"), s.AppendStatistics);
    ok &= reg.writeInteger(QStringLiteral("AutoSave"), s.AutoSave);
    ok &= reg.writeInteger(QStringLiteral("CloseToTray"), s.CloseToTray);
    ok &= reg.writeInteger(QStringLiteral("StatType"), s.StatType);
    ok &= reg.writeInteger(QStringLiteral("Interval"), s.Interval);
    ok &= reg.writeString(QStringLiteral("LastFile"), s.LastFile);
    return ok;
}

} // namespace quarvo::client::netinfo
