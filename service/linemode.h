#pragma once

#include <QByteArray>
#include <QString>

namespace quarvo::service {

// Text on the wire is 8-bit in the system's encoding (UTF-8 under a UTF-8 locale, else Latin-1).
QString wireText(QByteArrayView bytes);
QByteArray wireBytes(const QString &text);

} // namespace quarvo::service
