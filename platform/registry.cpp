/*
 * Keeps registry-style keys and values in an INI store, one file per hive, where each key is a
 * section and each value is a text entry. Key paths pass through normalizeKey before any
 * comparison, and sections are matched without regard to case. A key is opened first with openKey
 * or openKeyReadOnly, which sets m_current. Every value read and write then works on that section,
 * and writes go through writable, which refuses when nothing is open or the key is read-only.
 * Failures leave their text in m_lastError.
 */
#include "platform/registry.h"

#include "platform/paths.h"

namespace quarvo {

RegistryKey::RegistryKey(Hive hive) : m_hive(hive), m_store(storePath(hive)) {}

QString RegistryKey::storePath(Hive hive)
{
    if (hive == Hive::LocalMachine)
        return paths::configFolder() + QStringLiteral("/registry.ini");
    return paths::userConfigFolder() + QStringLiteral("/registry.ini");
}

// Example: " /A/B/ " becomes "A\B", with forward slashes counted as backslashes and outer
// separators dropped.
QString RegistryKey::normalizeKey(const QString &key)
{
    QString k = key.trimmed();
    k.replace(QLatin1Char('/'), QLatin1Char('\\'));
    while (k.startsWith(QLatin1Char('\\')))
        k.remove(0, 1);
    while (k.endsWith(QLatin1Char('\\')))
        k.chop(1);
    return k;
}

bool RegistryKey::keyExists(const QString &key) const
{
    if (m_store.unreadable())
        return false;
    const QString k = normalizeKey(key);
    // The empty path is the root, which always exists while the store can be read.
    if (k.isEmpty())
        return true;
    // The trailing backslash keeps "A\Bx" from counting as a sub-key of "A\B", while a lone
    // section "A\B\C" is enough to make "A\B" exist.
    const QString prefix = k + QLatin1Char('\\');
    for (const QString &s : m_store.sectionNames()) {
        const QString n = normalizeKey(s);
        if (n.compare(k, Qt::CaseInsensitive) == 0 || n.startsWith(prefix, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool RegistryKey::openKey(const QString &key, bool canCreate)
{
    // Closing first means a failed open leaves no key open rather than the previous one.
    closeKey();
    if (m_store.unreadable()) {
        m_lastError = QStringLiteral("cannot read %1").arg(m_store.path());
        return false;
    }
    const QString k = normalizeKey(key);
    if (!keyExists(k)) {
        if (!canCreate || !m_store.createSection(k)) {
            m_lastError = canCreate ? m_store.lastError() : QStringLiteral("key %1 does not exist").arg(k);
            return false;
        }
    }
    // The root is kept as a single backslash because an empty m_current means that no key is open.
    m_current = k.isEmpty() ? QStringLiteral("\\") : k;
    m_readOnly = false;
    return true;
}

bool RegistryKey::openKeyReadOnly(const QString &key)
{
    closeKey();
    const QString k = normalizeKey(key);
    if (!keyExists(k)) {
        m_lastError = QStringLiteral("key %1 does not exist").arg(k);
        return false;
    }
    m_current = k.isEmpty() ? QStringLiteral("\\") : k;
    m_readOnly = true;
    return true;
}

void RegistryKey::closeKey()
{
    m_current.clear();
    m_readOnly = true;
}

bool RegistryKey::deleteKey(const QString &key)
{
    const QString k = normalizeKey(key);
    const QString prefix = k + QLatin1Char('\\');
    for (const QString &s : m_store.sectionNames()) {
        const QString n = normalizeKey(s);
        if (n.compare(k, Qt::CaseInsensitive) == 0 || n.startsWith(prefix, Qt::CaseInsensitive))
            if (!m_store.eraseSection(s)) {
                m_lastError = m_store.lastError();
                return false;
            }
    }
    return true;
}

bool RegistryKey::valueExists(const QString &name) const
{
    return isOpen() && m_store.valueExists(m_current, name);
}

QStringList RegistryKey::valueNames() const
{
    return isOpen() ? m_store.keyNames(m_current) : QStringList();
}

QString RegistryKey::readString(const QString &name) const
{
    return isOpen() ? m_store.readString(m_current, name) : QString();
}

std::optional<qint64> RegistryKey::readInteger(const QString &name) const
{
    if (!valueExists(name))
        return std::nullopt;
    bool ok = false;
    // Example: " 42 " reads as 42, while "4x" gives nullopt; a missing value was already turned
    // away above.
    const qint64 v = readString(name).trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return v;
}

QByteArray RegistryKey::readBinary(const QString &name) const
{
    const QString text = readString(name).trimmed();
    // QByteArray::fromHex skips characters that are not hexadecimal, so without this check
    // "12zz34" would quietly become two bytes instead of being refused.
    for (QChar c : text)
        if (!isxdigit(c.toLatin1()))
            return {};
    return QByteArray::fromHex(text.toLatin1());
}

bool RegistryKey::writable() const
{
    if (!isOpen()) {
        // The reason goes to m_lastError, which is mutable so this const check can set it.
        m_lastError = QStringLiteral("no key open");
        return false;
    }
    if (m_readOnly) {
        m_lastError = QStringLiteral("key %1 is open for reading only").arg(m_current);
        return false;
    }
    return true;
}

bool RegistryKey::writeString(const QString &name, const QString &value)
{
    if (!writable())
        return false;
    if (!m_store.writeString(m_current, name, value)) {
        m_lastError = m_store.lastError();
        return false;
    }
    return true;
}

bool RegistryKey::writeInteger(const QString &name, qint64 value)
{
    return writeString(name, QString::number(value));
}

bool RegistryKey::writeBinary(const QString &name, const QByteArray &value)
{
    // Binary data is stored as lowercase hexadecimal text, the form readBinary accepts back.
    return writeString(name, QString::fromLatin1(value.toHex()));
}

bool RegistryKey::deleteValue(const QString &name)
{
    if (!writable())
        return false;
    if (!m_store.deleteKey(m_current, name)) {
        m_lastError = m_store.lastError();
        return false;
    }
    return true;
}

} // namespace quarvo
