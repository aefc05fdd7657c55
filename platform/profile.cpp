#include "platform/profile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

namespace quarvo {

namespace {

bool sameName(const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

QString unquote(QString v)
{
    v = v.trimmed();
    if (v.size() >= 2 && (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\'')) && v.back() == v.front())
        return v.mid(1, v.size() - 2);
    return v;
}

// Hand-edited files may be UTF-8 or an 8-bit code page; take UTF-8 when the bytes are valid UTF-8.
QString decode(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes);
}

} // namespace

ProfileFile::ProfileFile(QString path) : m_path(std::move(path)) {}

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

bool ProfileFile::load(QList<Line> &lines) const
{
    lines.clear();
    QFile file(m_path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        m_lastError = QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString());
        return false;
    }
    const QString text = decode(file.readAll());
    const QStringList raw = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < raw.size(); ++i) {
        QString l = raw[i];
        if (l.endsWith(QLatin1Char('\r')))
            l.chop(1);
        if (i == raw.size() - 1 && l.isEmpty())
            break; // the text ended with a line end
        Line line;
        line.text = l;
        const QString t = l.trimmed();
        if (t.startsWith(QLatin1Char('['))) {
            const qsizetype close = t.indexOf(QLatin1Char(']'));
            line.kind = Line::Section;
            line.name = (close < 0 ? t.mid(1) : t.mid(1, close - 1)).trimmed();
        } else if (!t.startsWith(QLatin1Char(';')) && t.contains(QLatin1Char('='))) {
            const qsizetype eq = t.indexOf(QLatin1Char('='));
            line.kind = Line::Entry;
            line.name = t.left(eq).trimmed();
            line.value = unquote(t.mid(eq + 1));
        }
        lines.append(line);
    }
    return true;
}

bool ProfileFile::store(const QList<Line> &lines)
{
    QString text;
    for (const Line &l : lines) {
        text += l.text;
        text += QStringLiteral("\r\n");
    }
    const QFileInfo info(m_path);
    if (!QDir().mkpath(info.absolutePath())) {
        m_lastError = QStringLiteral("cannot create the folder of %1").arg(m_path);
        return false;
    }
    // Written to a new file that replaces the old one only when complete: a failed write loses nothing.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        m_lastError = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
        return false;
    }
    file.write(text.toUtf8());
    if (!file.commit()) {
        m_lastError = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
        return false;
    }
    return true;
}

qsizetype ProfileFile::findSection(const QList<Line> &lines, const QString &section)
{
    const QString wanted = section.trimmed();
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].kind == Line::Section && sameName(lines[i].name, wanted))
            return i;
    return -1;
}

qsizetype ProfileFile::sectionEnd(const QList<Line> &lines, qsizetype sectionIndex)
{
    qsizetype i = sectionIndex + 1;
    while (i < lines.size() && lines[i].kind != Line::Section)
        ++i;
    return i;
}

QString ProfileFile::readString(const QString &section, const QString &key, const QString &defaultValue) const
{
    QList<Line> lines;
    if (!load(lines))
        return defaultValue;
    const qsizetype s = findSection(lines, section);
    if (s < 0)
        return defaultValue;
    const QString wanted = key.trimmed();
    for (qsizetype i = s + 1; i < sectionEnd(lines, s); ++i)
        if (lines[i].kind == Line::Entry && sameName(lines[i].name, wanted))
            return lines[i].value;
    return defaultValue;
}

int ProfileFile::readInteger(const QString &section, const QString &key, int defaultValue) const
{
    const QString text = readString(section, key).trimmed();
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

bool ProfileFile::readBool(const QString &section, const QString &key, bool defaultValue) const
{
    return readInteger(section, key, defaultValue ? 1 : 0) != 0;
}

double ProfileFile::readFloat(const QString &section, const QString &key, double defaultValue) const
{
    const QString text = readString(section, key).trimmed();
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? value : defaultValue;
}

bool ProfileFile::writeString(const QString &section, const QString &key, const QString &value)
{
    QList<Line> lines;
    if (!load(lines))
        return false;
    const QString sec = section.trimmed();
    const QString k = key.trimmed();
    Line entry;
    entry.kind = Line::Entry;
    entry.name = k;
    entry.value = value;
    entry.text = k + QLatin1Char('=') + value;

    qsizetype s = findSection(lines, sec);
    if (s < 0) {
        Line head;
        head.kind = Line::Section;
        head.name = sec;
        head.text = QLatin1Char('[') + sec + QLatin1Char(']');
        lines.append(head);
        lines.append(entry);
        return store(lines);
    }
    const qsizetype end = sectionEnd(lines, s);
    for (qsizetype i = s + 1; i < end; ++i) {
        if (lines[i].kind == Line::Entry && sameName(lines[i].name, k)) {
            entry.name = lines[i].name; // keep the spelling the file has
            entry.text = lines[i].name + QLatin1Char('=') + value;
            lines[i] = entry;
            return store(lines);
        }
    }
    // New key: after the section's last non-blank line.
    qsizetype at = end;
    while (at > s + 1 && lines[at - 1].text.trimmed().isEmpty())
        --at;
    lines.insert(at, entry);
    return store(lines);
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
    QList<Line> lines;
    return load(lines) && findSection(lines, section) >= 0;
}

bool ProfileFile::valueExists(const QString &section, const QString &key) const
{
    QList<Line> lines;
    if (!load(lines))
        return false;
    const qsizetype s = findSection(lines, section);
    if (s < 0)
        return false;
    for (qsizetype i = s + 1; i < sectionEnd(lines, s); ++i)
        if (lines[i].kind == Line::Entry && sameName(lines[i].name, key.trimmed()))
            return true;
    return false;
}

QStringList ProfileFile::sectionNames() const
{
    QList<Line> lines;
    QStringList names;
    if (!load(lines))
        return names;
    for (const Line &l : lines)
        if (l.kind == Line::Section && !names.contains(l.name, Qt::CaseInsensitive))
            names.append(l.name);
    return names;
}

QStringList ProfileFile::keyNames(const QString &section) const
{
    QList<Line> lines;
    QStringList names;
    if (!load(lines))
        return names;
    const qsizetype s = findSection(lines, section);
    if (s < 0)
        return names;
    for (qsizetype i = s + 1; i < sectionEnd(lines, s); ++i)
        if (lines[i].kind == Line::Entry && !names.contains(lines[i].name, Qt::CaseInsensitive))
            names.append(lines[i].name);
    return names;
}

bool ProfileFile::deleteKey(const QString &section, const QString &key)
{
    QList<Line> lines;
    if (!load(lines))
        return false;
    const qsizetype s = findSection(lines, section);
    if (s < 0)
        return true;
    bool changed = false;
    for (qsizetype i = sectionEnd(lines, s) - 1; i > s; --i) {
        if (lines[i].kind == Line::Entry && sameName(lines[i].name, key.trimmed())) {
            lines.removeAt(i);
            changed = true;
        }
    }
    return !changed || store(lines);
}

bool ProfileFile::eraseSection(const QString &section)
{
    QList<Line> lines;
    if (!load(lines))
        return false;
    const qsizetype s = findSection(lines, section);
    if (s < 0)
        return true;
    lines.remove(s, sectionEnd(lines, s) - s);
    return store(lines);
}

bool ProfileFile::createSection(const QString &section)
{
    QList<Line> lines;
    if (!load(lines))
        return false;
    if (findSection(lines, section) >= 0)
        return true;
    Line head;
    head.kind = Line::Section;
    head.name = section.trimmed();
    head.text = QLatin1Char('[') + head.name + QLatin1Char(']');
    lines.append(head);
    return store(lines);
}

} // namespace quarvo
