/*
 * Renders a table report as fixed-width plain text and writes it to a file. FormatLine parses the
 * printf-like line format on every call, and FormatWidth and ReportText are built on it.
 * ReportFileName turns a name chosen in a dialog into the file to use, and WriteReport stores the
 * finished bytes there.
 */
#include "client/netinfo/netinforeport.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace quarvo::client::netinfo {

namespace {

struct Field
{
    QString before; // literal text before the field
    int width = 0;
    bool left = false;
};

// Splits the format at each "%[-][digits]s". The literal text before a field goes into that field,
// and the text after the last field goes into `tail`. Other % sequences stay literal text. A
// missing width reads as 0, so that cell is not padded.
QList<Field> fieldsOf(const QString &format, QString &tail)
{
    static const QRegularExpression spec(QStringLiteral("%(-?)(\\d*)s"));
    QList<Field> fields;
    qsizetype at = 0;
    for (auto it = spec.globalMatch(format); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        Field f;
        f.before = format.mid(at, m.capturedStart() - at);
        f.left = !m.captured(1).isEmpty();
        f.width = m.captured(2).toInt();
        fields.append(f);
        at = m.capturedEnd();
    }
    tail = format.mid(at);
    return fields;
}

} // namespace

// Cells beyond the number of fields are dropped. Example: "%-8s %5s" with {"IPv4", "42"} gives
// "IPv4    ", then " ", then "   42".
QString FormatLine(const QString &format, const QStringList &cells)
{
    QString tail;
    const QList<Field> fields = fieldsOf(format, tail);
    QString line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        const Field &f = fields[i];
        const QString cell = cells.value(i);
        line += f.before;
        line += f.left ? cell.leftJustified(f.width, QLatin1Char(' '))
                       : cell.rightJustified(f.width, QLatin1Char(' '));
    }
    return line + tail;
}

// With no cells, every field becomes spaces of its width, so the result is the widths plus the
// literals: "%-8s %25s" gives 8 + 1 + 25 = 34.
int FormatWidth(const QString &format)
{
    return static_cast<int>(FormatLine(format, {}).size());
}

QByteArray ReportText(const TReport &report, const QDateTime &when, const QLocale &locale)
{
    const QString stamp = locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                          locale.toString(when.time(), QLocale::LongFormat);
    QStringList lines;
    lines << QString() << QStringLiteral("*** %1 (%2) ***").arg(report.title, stamp) << QString();
    lines << FormatLine(report.format, report.captions);
    lines << QString(FormatWidth(report.format), QLatin1Char('='));
    for (const QStringList &row : report.rows)
        lines << FormatLine(report.format, row);
    // Every line gets CR LF, the last one too.
    QString text;
    for (const QString &l : lines)
        text += l + QStringLiteral("\r\n");
    return text.toLocal8Bit();
}

QString ReportFileName(const QString &chosen)
{
    const QFileInfo info(chosen);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString folder = chosen.left(chosen.size() - name.size());
    // The test dot > 0 leaves a leading dot alone, so ".profile" counts as having no extension and
    // becomes ".profile.txt". "out.csv" becomes "out.txt", and "OUT.TXT" is kept as chosen.
    if (dot > 0 && name.mid(dot).compare(QLatin1String(".txt"), Qt::CaseInsensitive) == 0)
        return chosen;
    const QString base = dot > 0 ? name.left(dot) : name;
    return folder + base + QStringLiteral(".txt");
}

bool WriteReport(const QString &path, const QByteArray &text, bool append, QString *error)
{
    QFile file(path);
    // When the file does not exist, appending falls back to creating it with truncation.
    const bool appending = append && file.exists();
    if (!file.open(appending ? QIODevice::WriteOnly | QIODevice::Append
                             : QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // A short write or a failed flush reports failure; what was already written stays in the file.
    if (file.write(text) != text.size() || !file.flush()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    file.close();
    return true;
}

} // namespace quarvo::client::netinfo
