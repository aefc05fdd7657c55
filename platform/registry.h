#pragma once

#include "platform/profile.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace quarvo {

// The registry stand-in: two INI stores, one for the machine (HKEY_LOCAL_MACHINE) and one for the user
// (HKEY_CURRENT_USER). A key path such as \Software\Veltrana\Vanterm is a section of the store (leading and
// trailing backslashes do not count, case does not count). A key exists when its section or a section of
// one of its sub-keys exists. Values are raw text: strings as they are, integers in decimal, binary data
// as hexadecimal digits.
enum class Hive { LocalMachine, CurrentUser };

class RegistryKey
{
public:
    explicit RegistryKey(Hive hive);

    // Path of the store file of a hive (under QUARVO_ROOT when set).
    static QString storePath(Hive hive);
    static QString normalizeKey(const QString &key);

    // Opens a key for reading and writing; with canCreate a missing key is created.
    bool openKey(const QString &key, bool canCreate);
    // Opens an existing key for reading only; fails when it does not exist.
    bool openKeyReadOnly(const QString &key);
    void closeKey();
    bool isOpen() const { return !m_current.isEmpty(); }
    QString currentPath() const { return m_current; }

    bool keyExists(const QString &key) const;
    bool deleteKey(const QString &key);

    bool valueExists(const QString &name) const;
    QStringList valueNames() const;
    // Empty text when the value is missing or no key is open.
    QString readString(const QString &name) const;
    std::optional<qint64> readInteger(const QString &name) const;
    // Empty when missing or not hexadecimal.
    QByteArray readBinary(const QString &name) const;

    bool writeString(const QString &name, const QString &value);
    bool writeInteger(const QString &name, qint64 value);
    bool writeBinary(const QString &name, const QByteArray &value);
    bool deleteValue(const QString &name);

    QString lastError() const { return m_lastError; }

private:
    bool writable() const;

    Hive m_hive;
    ProfileFile m_store;
    QString m_current;
    bool m_readOnly = true;
    mutable QString m_lastError;
};

} // namespace quarvo
