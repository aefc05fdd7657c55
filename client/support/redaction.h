#pragma once

// Removes secrets from texts that leave the machine in a support report: settings files, the registry
// stand-in's stores, log lines and traces. One set of rules for all of them:
// - a value whose name says it is a secret (password, enciphered password, proxy password, key, token)
//   in "name=value" (a whole INI line, or a pair in a log line, a URL's query or a form body), in
//   "name": "value" and in the console's 'password "<type>" <value>' is replaced by a marker that says
//   whether a value was set;
// - the password of a URL's user part ("scheme://user:secret@host") and of the command line's "p:" parameter;
// - every known secret text (the settings' passwords and keys) wherever else it appears.

#include <QString>
#include <QStringList>

namespace quarvo::client::support {

class TRedactor
{
public:
    // A secret text to remove wherever it appears (texts shorter than MinSecretLength are left to the
    // name rules: removing them everywhere would wreck the report).
    void AddSecret(const QString &value);
    static constexpr int MinSecretLength = 4;

    QString RedactLine(const QString &line) const;
    // Every line of a text; line ends are kept.
    QString RedactText(const QString &text) const;

    // Whether a setting's or parameter's name names a secret.
    static bool IsSecretName(QStringView name);
    // "<removed, was set>" or "<removed, was empty>".
    static QString Marker(bool wasSet);

private:
    QStringList m_secrets; // longest first
};

} // namespace quarvo::client::support
