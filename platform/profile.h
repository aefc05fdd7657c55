#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace quarvo {

// The lines of one INI file in memory, read with load() and written with save(), with the semantics of
// the classic profile-string functions rather than QSettings' dialect: section and key names compare
// without regard to case, a value is the raw text after the first '=' (blanks around it trimmed, one pair
// of enclosing quotes removed; commas and quotes inside stay as they are), a missing file, section or key
// gives the default. Each line is read as UTF-8 when it is valid UTF-8, else as Latin-1; a save writes the
// lines it did not change back as the bytes they were and new or changed lines in UTF-8; lines end with
// CR LF. An operation that
// reads or writes many keys (the client's settings) works on one document: one read, at most one write.
class ProfileDocument
{
public:
    explicit ProfileDocument(QString path);

    const QString &path() const { return m_path; }

    // Reads the file (a missing file is an empty document). False (with lastError()) when it exists but
    // cannot be read; the document is then empty.
    bool load();
    // Writes the whole document to a new file that replaces the old one only when complete, so a failed
    // or interrupted write leaves the old file. False (with lastError()) when it cannot be written.
    bool save();
    // True when a change was made since load() or save().
    bool modified() const { return m_modified; }

    QString readString(const QString &section, const QString &key, const QString &defaultValue = {}) const;
    // Decimal, or hexadecimal with "0x"/"$"; anything else (also a corrupt value) gives the default.
    int readInteger(const QString &section, const QString &key, int defaultValue) const;
    // Any non-zero integer is true.
    bool readBool(const QString &section, const QString &key, bool defaultValue) const;
    double readFloat(const QString &section, const QString &key, double defaultValue) const;

    // Creates the section when missing. Line breaks in the value are written as blanks (a value is one line).
    void writeString(const QString &section, const QString &key, const QString &value);

    bool sectionExists(const QString &section) const;
    bool valueExists(const QString &section, const QString &key) const;
    QStringList sectionNames() const;
    QStringList keyNames(const QString &section) const;

    void deleteKey(const QString &section, const QString &key);
    void eraseSection(const QString &section);
    // Adds "[section]" if the section is missing (an empty group), so that it counts as existing.
    void createSection(const QString &section);

    QString lastError() const { return m_lastError; }

private:
    struct Line
    {
        QString text;
        enum Kind
        {
            Other,
            Section,
            Entry
        } kind = Other;
        QString name; // section name or key, trimmed
        QString value;
        QByteArray original;    // the line's bytes in the file, without its line end
        bool unchanged = false; // read from the file and not changed since: written back as `original`
    };
    qsizetype findSection(const QString &section) const;
    qsizetype sectionEnd(qsizetype sectionIndex) const;

    QString m_path;
    QList<Line> m_lines;
    bool m_modified = false;
    QString m_lastError;
};

// An INI file (see ProfileDocument) in which every call opens the file, does its one read or write and
// closes it again; nothing is cached.
class ProfileFile
{
public:
    explicit ProfileFile(QString path);

    const QString &path() const { return m_path; }

    QString readString(const QString &section, const QString &key, const QString &defaultValue = {}) const;
    int readInteger(const QString &section, const QString &key, int defaultValue) const;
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
    // The document as the file holds it now; empty (with m_lastError set) when it cannot be read.
    ProfileDocument read(bool *ok = nullptr) const;
    bool change(const std::function<void(ProfileDocument &)> &edit);

    QString m_path;
    mutable QString m_lastError;
};

} // namespace quarvo
