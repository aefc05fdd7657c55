/*
 * Converts between wire bytes and text, using the same encoding the diagnostic log uses.
 */
#include "service/linemode.h"

#include "shared/diaglog.h"

namespace quarvo::service {

QString wireText(QByteArrayView bytes)
{
    // Probed once: if the log encoding turns "ä" into two bytes, it is UTF-8; otherwise each byte
    // is one Latin-1 character.
    static const bool utf8 = DiagnosticLog::EncodeText(QStringLiteral("\u00e4")).size() == 2;
    return utf8 ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes);
}

QByteArray wireBytes(const QString &text)
{
    return DiagnosticLog::EncodeText(text);
}

} // namespace quarvo::service
