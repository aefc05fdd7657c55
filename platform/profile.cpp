/*
 * Reads and writes INI files kept as a list of classified lines (section header, entry, or other),
 * so an edit rewrites only the lines it touches and the rest go back as their original bytes.
 * ProfileDocument parses on load(), answers lookups by scanning from a section header to the next
 * one, and tracks edits in a modified flag that save() clears. ProfileFile loads a fresh document
 * for each read or edit, runs the edit on it, and saves only when the flag is set.
 */
#include "platform/profile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

namespace quarvo {

namespace {

// Section and key names compare without case everywhere, so "Main" and "MAIN" name one section.
bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// After trimming, one pair of matching outer quotes is stripped: 'abc' gives abc, while "abc'
// keeps both marks and a lone quote stays.
QString unquote(QString v)
{
    v = v.trimmed();
    if (v.size() >= 2 && (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\'')) &&
        v.back() == v.front())
        return v.mid(1, v.size() - 2);
    return v;
}

// Hand-edited files may mix UTF-8 lines with lines in an 8-bit code page (an edit in an old editor); each
// line is taken as UTF-8 when its bytes are valid UTF-8, else as Latin-1.
QString decodeLine(const QByteArray &bytes)
{
    // A fresh stateless decoder for each line keeps the result for one line independent of the
    // bytes of any other. Any invalid sequence sends the whole line to Latin-1, which accepts
    // every byte.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes);
}

// Empty text or any parse failure gives the default. For example, "0x1F" and "$1f" give 31, "12"
// gives 12, and "12abc" gives the default.
int parseInteger(const QString &raw, int defaultValue)
{
    const QString text = raw.trimmed();
    if (text.isEmpty())
        return defaultValue;
    bool ok = false;
    int value = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = text.mid(2).toInt(&ok, 16);
    else if (text.startsWith(QLatin1Char('$')))
        value = text.mid(1).toInt(&ok, 16);
    else
        value = text.toInt(&ok, 10);
    return ok ? value : defaultValue;
}

double parseFloat(const QString &raw, double defaultValue)
{
    bool ok = false;
    const double value = raw.trimmed().toDouble(&ok);
    return ok ? value : defaultValue;
}

} // namespace

// ---- ProfileDocument ----

ProfileDocument::ProfileDocument(QString path) : m_path(std::move(path)) {}

bool ProfileDocument::load()
{
    // Cleared before any check, so a missing file leaves an empty document with no changes
    // pending.
    m_lines.clear();
    m_modified = false;
    QFile file(m_path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        m_lastError = QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString());
        return false;
    }
    // Splitting on '\n' and chopping a trailing '\r' reads both LF and CR LF files. A text ending
    // in a line end leaves one empty last piece, which is dropped below.
    const QList<QByteArray> raw = file.readAll().split('\n');
    for (qsizetype i = 0; i < raw.size(); ++i) {
        QByteArray bytes = raw[i];
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        if (i == raw.size() - 1 && bytes.isEmpty())
            break; // the text ended with a line end
        const QString l = decodeLine(bytes);
        Line line;
        line.text = l;
        line.original = bytes;
        // With unchanged set, save() writes the original bytes back, so a Latin-1 line keeps its
        // encoding.
        line.unchanged = true;
        const QString t = l.trimmed();
        // A line starting with '[' is a section even without ']': "[Main" and "[Main] ; c" both
        // name Main. Lines starting with ';' stay Other even when they hold '=', as does any line
        // without '='.
        if (t.startsWith(QLatin1Char('['))) {
            const qsizetype close = t.indexOf(QLatin1Char(']'));
            line.kind = Line::Section;
            line.name = (close < 0 ? t.mid(1) : t.mid(1, close - 1)).trimmed();
        } else if (!t.startsWith(QLatin1Char(';')) && t.contains(QLatin1Char('='))) {
            // The split is at the first '=', so "a=b=c" has key a and value "b=c".
            const qsizetype eq = t.indexOf(QLatin1Char('='));
            line.kind = Line::Entry;
            line.name = t.left(eq).trimmed();
            line.value = unquote(t.mid(eq + 1));
        }
        m_lines.append(line);
    }
    return true;
}

bool ProfileDocument::save()
{
    // Lines read from the file and not changed go back as the bytes they were, whatever their encoding;
    // new and changed lines are written in UTF-8.
    QByteArray text;
    for (const Line &l : std::as_const(m_lines)) {
        // Every line gets CR LF on save, the last one included, whatever the file used before.
        text += l.unchanged ? l.original : l.text.toUtf8();
        text += "\r\n";
    }
    const QFileInfo info(m_path);
    if (!QDir().mkpath(info.absolutePath())) {
        m_lastError = QStringLiteral("cannot create the folder of %1").arg(m_path);
        return false;
    }
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        m_lastError = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
        return false;
    }
    // A failed write is caught by commit(), which then discards the temporary file and returns
    // false.
    file.write(text);
    if (!file.commit()) {
        m_lastError = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
        return false;
    }
    m_modified = false;
    return true;
}

// Only the first matching header is found, so a repeated section further down is unseen by reads
// and writes.
qsizetype ProfileDocument::findSection(const QString &section) const
{
    const QString wanted = section.trimmed();
    for (qsizetype i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].kind == Line::Section && sameName(m_lines[i].name, wanted))
            return i;
    return -1;
}

// Gives the index of the next section header, or m_lines.size(). The section's lines run from
// sectionIndex+1 up to, but not including, this index.
qsizetype ProfileDocument::sectionEnd(qsizetype sectionIndex) const
{
    qsizetype i = sectionIndex + 1;
    while (i < m_lines.size() && m_lines[i].kind != Line::Section)
        ++i;
    return i;
}

QString ProfileDocument::readString(const QString &section, const QString &key,
                                    const QString &defaultValue) const
{
    const qsizetype s = findSection(section);
    if (s < 0)
        return defaultValue;
    const QString wanted = key.trimmed();
    // When a key repeats inside the section, the first one wins.
    for (qsizetype i = s + 1, end = sectionEnd(s); i < end; ++i)
        if (m_lines[i].kind == Line::Entry && sameName(m_lines[i].name, wanted))
            return m_lines[i].value;
    return defaultValue;
}

int ProfileDocument::readInteger(const QString &section, const QString &key, int defaultValue) const
{
    return parseInteger(readString(section, key), defaultValue);
}

bool ProfileDocument::readBool(const QString &section, const QString &key, bool defaultValue) const
{
    // This goes through readInteger, so "1" and "0x10" read true, "0" reads false, and "yes" gives
    // the default.
    return readInteger(section, key, defaultValue ? 1 : 0) != 0;
}

double ProfileDocument::readFloat(const QString &section, const QString &key, double defaultValue) const
{
    return parseFloat(readString(section, key), defaultValue);
}

void ProfileDocument::writeString(const QString &section, const QString &key, const QString &text)
{
    // A value is one line of the file: a line break in it would end the entry there and make the rest lines
    // of their own (other keys, other sections), so line breaks are written as blanks.
    QString value = text;
    value.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    // This is set before the lookup, so change() saves even when the key already holds this value.
    m_modified = true;
    const QString sec = section.trimmed();
    const QString k = key.trimmed();
    Line entry;
    entry.kind = Line::Entry;
    entry.name = k;
    entry.value = value;
    entry.text = k + QLatin1Char('=') + value;

    const qsizetype s = findSection(sec);
    // A new section goes at the end of the document, with the entry right under its header.
    if (s < 0) {
        Line head;
        head.kind = Line::Section;
        head.name = sec;
        head.text = QLatin1Char('[') + sec + QLatin1Char(']');
        m_lines.append(head);
        m_lines.append(entry);
        return;
    }
    const qsizetype end = sectionEnd(s);
    for (qsizetype i = s + 1; i < end; ++i) {
        if (m_lines[i].kind == Line::Entry && sameName(m_lines[i].name, k)) {
            if (m_lines[i].value == value)
                return;                   // the same value: the line keeps its bytes
            entry.name = m_lines[i].name; // keep the spelling the file has
            entry.text = m_lines[i].name + QLatin1Char('=') + value;
            // The replacement Line is not unchanged, so save() writes it in UTF-8 as name=value,
            // without any quotes the old line had.
            m_lines[i] = entry;
            return;
        }
    }
    // New key: after the section's last non-blank line.
    qsizetype at = end;
    // This steps back over trailing blank lines so they stay as the gap before the next section.
    // For lines [A], x=1, blank, [B], at goes from 3 to 2, which puts the new key after x=1. at
    // never goes below s+1.
    while (at > s + 1 && m_lines[at - 1].text.trimmed().isEmpty())
        --at;
    m_lines.insert(at, entry);
}

bool ProfileDocument::sectionExists(const QString &section) const
{
    return findSection(section) >= 0;
}

bool ProfileDocument::valueExists(const QString &section, const QString &key) const
{
    const qsizetype s = findSection(section);
    if (s < 0)
        return false;
    for (qsizetype i = s + 1, end = sectionEnd(s); i < end; ++i)
        if (m_lines[i].kind == Line::Entry && sameName(m_lines[i].name, key.trimmed()))
            return true;
    return false;
}

QStringList ProfileDocument::sectionNames() const
{
    QStringList names;
    // Duplicates are compared without case, and the first spelling of a repeated section name is
    // kept.
    for (const Line &l : m_lines)
        if (l.kind == Line::Section && !names.contains(l.name, Qt::CaseInsensitive))
            names.append(l.name);
    return names;
}

QStringList ProfileDocument::keyNames(const QString &section) const
{
    QStringList names;
    const qsizetype s = findSection(section);
    if (s < 0)
        return names;
    for (qsizetype i = s + 1, end = sectionEnd(s); i < end; ++i)
        if (m_lines[i].kind == Line::Entry && !names.contains(m_lines[i].name, Qt::CaseInsensitive))
            names.append(m_lines[i].name);
    return names;
}

void ProfileDocument::deleteKey(const QString &section, const QString &key)
{
    const qsizetype s = findSection(section);
    if (s < 0)
        return;
    // The loop walks backwards so removeAt never shifts lines not yet visited. Every matching
    // entry in the first such section is removed, and modified stays false when none matched.
    for (qsizetype i = sectionEnd(s) - 1; i > s; --i) {
        if (m_lines[i].kind == Line::Entry && sameName(m_lines[i].name, key.trimmed())) {
            m_lines.removeAt(i);
            m_modified = true;
        }
    }
}

void ProfileDocument::eraseSection(const QString &section)
{
    const qsizetype s = findSection(section);
    if (s < 0)
        return;
    // This removes the header and all lines up to the next header, blanks and comments included. A
    // later section with the same name then becomes the one found.
    m_lines.remove(s, sectionEnd(s) - s);
    m_modified = true;
}

void ProfileDocument::createSection(const QString &section)
{
    // If the section is already there, nothing changes and modified stays false, so
    // ProfileFile::createSection writes nothing.
    if (findSection(section) >= 0)
        return;
    Line head;
    head.kind = Line::Section;
    head.name = section.trimmed();
    head.text = QLatin1Char('[') + head.name + QLatin1Char(']');
    m_lines.append(head);
    m_modified = true;
}

// ---- ProfileFile ----

ProfileFile::ProfileFile(QString path) : m_path(std::move(path)) {}

// A missing file counts as readable, since it reads as empty. A folder at the path counts as
// unreadable; otherwise an open attempt decides.
bool ProfileFile::unreadable() const
{
    const QFileInfo info(m_path);
    if (!info.exists())
        return false;
    if (info.isDir())
        return true;
    QFile file(m_path);
    return !file.open(QIODevice::ReadOnly);
}

ProfileDocument ProfileFile::read(bool *ok) const
{
    // Each call builds a new document from disk. m_lastError is mutable so this const read can
    // record a failure.
    ProfileDocument doc(m_path);
    const bool loaded = doc.load();
    if (!loaded)
        m_lastError = doc.lastError();
    if (ok)
        *ok = loaded;
    return doc;
}

bool ProfileFile::change(const std::function<void(ProfileDocument &)> &edit)
{
    bool ok = false;
    // A read failure stops the edit, so a file that exists but cannot be read is never replaced by
    // a document built from nothing.
    ProfileDocument doc = read(&ok);
    if (!ok)
        return false;
    edit(doc);
    // When nothing changed, the file is left as it is and the call still succeeds.
    if (!doc.modified())
        return true;
    if (!doc.save()) {
        m_lastError = doc.lastError();
        return false;
    }
    return true;
}

QString ProfileFile::readString(const QString &section, const QString &key, const QString &defaultValue) const
{
    return read().readString(section, key, defaultValue);
}

int ProfileFile::readInteger(const QString &section, const QString &key, int defaultValue) const
{
    return read().readInteger(section, key, defaultValue);
}

bool ProfileFile::readBool(const QString &section, const QString &key, bool defaultValue) const
{
    return read().readBool(section, key, defaultValue);
}

double ProfileFile::readFloat(const QString &section, const QString &key, double defaultValue) const
{
    return read().readFloat(section, key, defaultValue);
}

bool ProfileFile::writeString(const QString &section, const QString &key, const QString &value)
{
    return change([&](ProfileDocument &doc) { doc.writeString(section, key, value); });
}

bool ProfileFile::writeInteger(const QString &section, const QString &key, int value)
{
    return writeString(section, key, QString::number(value));
}

bool ProfileFile::writeBool(const QString &section, const QString &key, bool value)
{
    return writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

bool ProfileFile::sectionExists(const QString &section) const
{
    bool ok = false;
    const ProfileDocument doc = read(&ok);
    return ok && doc.sectionExists(section);
}

bool ProfileFile::valueExists(const QString &section, const QString &key) const
{
    bool ok = false;
    const ProfileDocument doc = read(&ok);
    return ok && doc.valueExists(section, key);
}

QStringList ProfileFile::sectionNames() const
{
    return read().sectionNames();
}

QStringList ProfileFile::keyNames(const QString &section) const
{
    return read().keyNames(section);
}

bool ProfileFile::deleteKey(const QString &section, const QString &key)
{
    return change([&](ProfileDocument &doc) { doc.deleteKey(section, key); });
}

bool ProfileFile::eraseSection(const QString &section)
{
    return change([&](ProfileDocument &doc) { doc.eraseSection(section); });
}

bool ProfileFile::createSection(const QString &section)
{
    return change([&](ProfileDocument &doc) { doc.createSection(section); });
}

} // namespace quarvo
