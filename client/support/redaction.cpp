#include "client/support/redaction.h"

#include <QRegularExpression>

namespace quarvo::client::support {

namespace {
bool quotedOrSet(QStringView value)
{
    QStringView v = value.trimmed();
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    return !v.isEmpty();
}

// Replaces group `valueGroup` of every match whose group `nameGroup` is a secret's name (or of every
// match when nameGroup is 0).
QString replaceValues(const QString &text, const QRegularExpression &re, int nameGroup, int valueGroup)
{
    QString out;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (nameGroup && !TRedactor::IsSecretName(m.capturedView(nameGroup)))
            continue;
        const qsizetype start = m.capturedStart(valueGroup);
        if (start < last)
            continue;
        out += QStringView(text).mid(last, start - last);
        out += TRedactor::Marker(quotedOrSet(m.capturedView(valueGroup)));
        last = m.capturedEnd(valueGroup);
    }
    if (last == 0)
        return text;
    out += QStringView(text).mid(last);
    return out;
}
} // namespace

bool TRedactor::IsSecretName(QStringView name)
{
    const QString n = name.trimmed().toString().toLower();
    if (n.isEmpty())
        return false;
    static const char *const parts[] = {"pass", "pwd", "secret", "token", "crypt", "credential"};
    for (const char *p : parts)
        if (n.contains(QLatin1String(p)))
            return true;
    return n.startsWith(QLatin1String("key")) || n.endsWith(QLatin1String("key"));
}

QString TRedactor::Marker(bool wasSet)
{
    return wasSet ? QStringLiteral("<removed, was set>") : QStringLiteral("<removed, was empty>");
}

void TRedactor::AddSecret(const QString &value)
{
    if (value.size() < MinSecretLength || m_secrets.contains(value))
        return;
    m_secrets.append(value);
    // Longer secrets first, so that one containing another is removed whole.
    std::stable_sort(m_secrets.begin(), m_secrets.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });
}

QString TRedactor::RedactLine(const QString &line) const
{
    // A whole "name = value" line (settings files, stores): the value runs to the end of the line.
    static const QRegularExpression wholeLine(QStringLiteral(R"re(^(\s*)([\w.\-\\/]+)(\s*=\s*)(.*)$)re"));
    // Pairs inside a line: log texts, URL queries ("?a=1&password=x"), form bodies ("a=1&password=x&b=2").
    static const QRegularExpression pair(
        QStringLiteral(R"re(([\w.\-\[\]]+)\s*=\s*("[^"]*"|'[^']*'|[^&\s;,"'<>]*))re"));
    // "name": "value" in JSON-like texts.
    static const QRegularExpression json(QStringLiteral(R"re("([\w.\-]+)"\s*:\s*("(?:[^"\\]|\\.)*"))re"));
    // The console's credential command: password "Auth" "secret" (quoted type, then the value).
    static const QRegularExpression console(QStringLiteral(R"re(\bpassword\s+"[^"]*"\s+(.+)$)re"),
                                            QRegularExpression::CaseInsensitiveOption);
    // A URL's user part with a password.
    static const QRegularExpression userInfo(QStringLiteral(R"re(://[^/\s:@]*:([^@\s/]*)@)re"));
    // The client's command-line password parameter.
    static const QRegularExpression passwordParameter(QStringLiteral(R"re((?:^|\s)[pP]:(\S+))re"));

    QString text = line;
    if (const QRegularExpressionMatch m = wholeLine.match(text);
        m.hasMatch() && IsSecretName(m.capturedView(2)))
        return m.captured(1) + m.captured(2) + m.captured(3) + Marker(quotedOrSet(m.capturedView(4)));
    text = replaceValues(text, pair, 1, 2);
    text = replaceValues(text, json, 1, 2);
    text = replaceValues(text, console, 0, 1);
    text = replaceValues(text, userInfo, 0, 1);
    text = replaceValues(text, passwordParameter, 0, 1);
    for (const QString &secret : m_secrets)
        text.replace(secret, Marker(true));
    return text;
}

QString TRedactor::RedactText(const QString &text) const
{
    QString out;
    out.reserve(text.size());
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        const qsizetype next = end < 0 ? text.size() : end + 1;
        if (end < 0)
            end = text.size();
        qsizetype contentEnd = end;
        if (contentEnd > start && text.at(contentEnd - 1) == QLatin1Char('\r'))
            --contentEnd;
        out += RedactLine(text.mid(start, contentEnd - start));
        out += QStringView(text).mid(contentEnd, next - contentEnd);
        start = next;
    }
    return out;
}

} // namespace quarvo::client::support
