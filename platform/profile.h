#pragma once

#include <QString>
#include <QStringList>

namespace quarvo {

// An INI file read and written with the semantics of the classic profile-string functions rather than
// QSettings' dialect: section and key names compare without regard to case, a value is the raw text after
// the first '=' (blanks around it trimmed, one pair of enclosing quotes removed; commas and quotes inside
// stay as they are), a missing file, section or key gives the default. Every call opens the file, does
// its one read or write and closes it again; nothing is cached. Writes keep every other line of the file
// as it was and end lines with CR LF.
class ProfileFile
{
public:
    explicit ProfileFile(QString path);

    const QString &path() const { return m_path; }

    QString readString(const QString &section, const QString &key, const QString &defaultValue = {}) const;
    // Decimal, or hexadecimal with "0x"/"$"; anything else (also a corrupt value) gives the default.
    int readInteger(const QString &section, const QString &key, int defaultValue) const;
    // Any non-zero integer is true.
    bool readBool(const QString &section, const QString &key, bool defaultValue) const;
    double readFloat(const QString &section, const QString &key, double defaultValue) const;

    // Creates the file and the section when missing. False (with lastError()) when the file cannot be
    // written; the file is then unchanged.
    bool writeString(const QString &section, const QString &key, const QString &value);
    bool writeInteger(const QString &section, const QString &key, int value);
    bool writeBool(const QString &section, const QString &key, bool value);

    bool sectionExists(const QString &section) const;
    bool valueExists(const QString &section, const QString &key) const;
    QStringList sectionNames() const;
    QStringList keyNames(const QString &section) const;

    bool deleteKey(const QString &section, const QString &key);
    bool eraseSection(const QString &section);
    // Writes "[section]" if the section is missing (an empty group), so that it counts as existing.
    bool createSection(const QString &section);

    // True when the file exists but cannot be read.
    bool unreadable() const;
    QString lastError() const { return m_lastError; }

private:
    struct Line
    {
        QString text;
        enum Kind { Other, Section, Entry } kind = Other;
        QString name; // section name or key, trimmed
        QString value;
    };
    bool load(QList<Line> &lines) const;
    bool store(const QList<Line> &lines);
    static qsizetype findSection(const QList<Line> &lines, const QString &section);
    static qsizetype sectionEnd(const QList<Line> &lines, qsizetype sectionIndex);

    QString m_path;
    mutable QString m_lastError;
};

} // namespace quarvo
