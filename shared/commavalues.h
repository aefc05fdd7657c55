#pragma once

#include <QString>
#include <QStringList>

namespace quarvo {

// Splits a line of comma-separated values, the one rule the service's start command, the portal's answers
// and the devices' configuration answers share. Values are separated by a comma (with blanks around it)
// or by blanks alone; blanks are the characters up to and including the space. A value that starts with
// a double quote runs to the closing quote (or the end), two quotes inside standing for one, so a quoted
// value may hold commas and blanks. Two commas in a row give an empty value between them, and a comma at
// the very end a final empty value; blanks alone give no value.
QStringList SplitCommaValues(const QString &text);

} // namespace quarvo
