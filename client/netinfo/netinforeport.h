#pragma once

// The plain-text report of the shown table: a titled block with a heading, a rule and one line per row,
// laid out with the table's line format ("%-8s %25s": left- or right-aligned fields of a minimum width;
// longer texts are not cut).

#include <QByteArray>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

namespace quarvo::client::netinfo {

// One line: each "%[-]<width>s" of the format takes the next cell (missing cells are empty).
QString FormatLine(const QString &format, const QStringList &cells);
// The width of a line with empty cells: the length of the rule.
int FormatWidth(const QString &format);

struct TReport
{
    QString title;  // the table's title
    QString format; // the table's line format
    QStringList captions;
    QList<QStringList> rows; // in the list's order
};

// "<empty line>*** <title> (<date> <time>) ***<empty line>", heading, rule, rows; lines end with CR LF,
// in the system's encoding. The date is in the locale's short format, the time in its long format.
QByteArray ReportText(const TReport &report, const QDateTime &when, const QLocale &locale);

// The report file for a name chosen in the file dialog: the extension (of the file name, not of a folder)
// becomes ".txt"; a name without one gets it.
QString ReportFileName(const QString &chosen);

// Writes the report: appended when `append` and the file exists, else the file is created or replaced.
// False with the system's text in `error` when the file cannot be written.
bool WriteReport(const QString &path, const QByteArray &text, bool append, QString *error);

} // namespace quarvo::client::netinfo
