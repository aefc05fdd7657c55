/*
 * Checks an OpenVPN configuration against what the service's sandbox allows, and returns the first
 * refusal as text or an empty string. CheckOvpnConfig gives a Checker the working folder and a
 * capability mask. Checker::file reads each line, skips inline data blocks, splits the rest with
 * SplitOvpnConfigLine and passes the words to Checker::option. Checker::option refuses options
 * that run programs or load plugins, options that need capabilities missing from the mask, and
 * written files the service cannot write; it follows "cd" for later relative paths and recurses
 * into "config". BoundingCapabilities reads the mask from the process status.
 */
#include "service/ovpnconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarvo::service {

namespace {

// OpenVPN's own limit of nested configuration files.
constexpr int MaxConfigDepth = 10;
// A larger file is treated like an unreadable one: checking it produces no refusal.
constexpr qint64 MaxConfigBytes = 4 * 1024 * 1024;

const QStringList &programOptions()
{
    // These options are refused outright; they are matched against the first word after a leading
    // "--" has been removed.
    static const QStringList options = {"up",
                                        "down",
                                        "ipchange",
                                        "route-up",
                                        "route-pre-down",
                                        "tls-verify",
                                        "learn-address",
                                        "client-connect",
                                        "client-disconnect",
                                        "auth-user-pass-verify",
                                        "tls-crypt-v2-verify",
                                        "iproute"};
    return options;
}

// Options whose first argument is a file that OpenVPN writes.
const QStringList &writtenFileOptions()
{
    static const QStringList options = {"log",      "log-append",     "status",
                                        "writepid", "replay-persist", "ifconfig-pool-persist"};
    return options;
}

// Options that need capabilities the unit leaves out, with their names and numbers. Changing the user
// also needs CAP_KILL: the service must still be able to end that OpenVPN.
struct NeededCapabilities
{
    QString names;
    quint64 mask = 0;
};
NeededCapabilities neededCapabilities(const QString &option)
{
    // These are the bit positions in the CapBnd mask; for example, "user" needs bits 7, 6 and 5,
    // giving mask 0x80 | 0x40 | 0x20 = 0xE0.
    constexpr int kill = 5, setgid = 6, setuid = 7, ipcLock = 14, sysChroot = 18;
    const auto bits = [](std::initializer_list<int> numbers) {
        quint64 mask = 0;
        for (const int n : numbers)
            mask |= quint64(1) << n;
        return mask;
    };
    if (option == QLatin1String("user"))
        return {QStringLiteral("CAP_SETUID, CAP_SETGID and CAP_KILL"), bits({setuid, setgid, kill})};
    if (option == QLatin1String("group"))
        return {QStringLiteral("CAP_SETGID and CAP_KILL"), bits({setgid, kill})};
    if (option == QLatin1String("chroot"))
        return {QStringLiteral("CAP_SYS_CHROOT"), bits({sysChroot})};
    if (option == QLatin1String("mlock"))
        return {QStringLiteral("CAP_IPC_LOCK"), bits({ipcLock})};
    // An empty mask means no requirement, and option() skips the capability test.
    return {};
}

QString absolutePath(const QString &folder, const QString &path)
{
    // Relative paths resolve against the current folder, and cleanPath folds "..": folder
    // /etc/openvpn with ../keys/a.key gives /etc/keys/a.key.
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : folder + QLatin1Char('/') + path);
}

// Why the file cannot be written, or "". Judged by its folder, where access() answers EROFS for a folder
// the sandbox mounts read-only; an existing file must be writable itself. A folder that does not exist is
// left to OpenVPN to report, as it is without the sandbox.
QString notWritable(const QString &file)
{
    const auto denied = [](const QString &path) {
        const QByteArray name = QFile::encodeName(path);
        // errno is read straight after access(), before any other call can change it.
        if (::access(name.constData(), W_OK) == 0 || errno == ENOENT)
            return QString();
        return QString::fromLocal8Bit(std::strerror(errno));
    };
    const QString folder = denied(QFileInfo(file).absolutePath());
    // The folder is judged first; only a writable folder leads to checking the file, so a file
    // that does not yet exist in a writable folder passes.
    return folder.isEmpty() ? denied(file) : folder;
}

QString writtenFileRefusal(const QString &where, const QString &option, const QString &file)
{
    const QString why = notWritable(file);
    if (why.isEmpty())
        return {};
    return QStringLiteral("%1'%2' writes %3, which the service cannot write (%4): give the service that "
                          "folder with a drop-in of its unit, or write elsewhere")
        .arg(where, option, file, why);
}

struct Checker
{
    QString folder; // OpenVPN's working folder; "cd" changes it
    // The mask that the options' needs are compared with, one bit per capability number.
    quint64 capabilities;

    QString file(const QString &path, int depth)
    {
        QFile f(absolutePath(folder, path));
        // A missing, unreadable or oversized file gives no refusal, so the check passes for that
        // file.
        if (f.size() > MaxConfigBytes || !f.open(QIODevice::ReadOnly))
            return {};
        // Splitting on LF alone is enough, because trimmed() below also removes a trailing CR.
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        const QString name = QFileInfo(path).fileName();
        QString inlineTag;
        for (qsizetype n = 0; n < lines.size(); ++n) {
            const QString line = lines[n].trimmed();
            // Inline files (<ca> ... </ca>) hold data, except <connection> blocks, which hold options.
            if (!inlineTag.isEmpty()) {
                // Only the exact closing tag ends a block, so lines inside <ca> ... </ca> are
                // never read as options.
                if (line == QStringLiteral("</%1>").arg(inlineTag))
                    inlineTag.clear();
                continue;
            }
            if (line.startsWith(QLatin1Char('<')) && line.endsWith(QLatin1Char('>'))) {
                const QString tag = line.mid(1, line.size() - 2);
                // <connection> and </connection> leave inlineTag empty, so the options inside a
                // connection block are still checked.
                if (tag != QLatin1String("connection") && tag != QLatin1String("/connection"))
                    inlineTag = tag;
                continue;
            }
            const QStringList words = SplitOvpnConfigLine(line);
            if (words.isEmpty())
                continue;
            const QString where = QStringLiteral("%1 line %2: ").arg(name).arg(n + 1);
            // The first refusal ends the scan, including one returned from a nested file.
            if (const QString refusal = option(where, words, depth); !refusal.isEmpty())
                return refusal;
        }
        return {};
    }

    QString option(const QString &where, const QStringList &words, int depth)
    {
        const QString &name = words[0];
        const QString argument = words.value(1);
        if (programOptions().contains(name))
            return QStringLiteral("%1'%2' runs a program, which the service's sandbox does not allow")
                .arg(where, name);
        if (name == QLatin1String("plugin"))
            return QStringLiteral("%1'plugin' loads a library into OpenVPN, which the service's sandbox does "
                                  "not allow")
                .arg(where);
        // The option is refused when any needed bit is missing: for "user" with bits 6 and 7 but
        // not 5, 0xC0 differs from 0xE0.
        if (const NeededCapabilities needed = neededCapabilities(name);
            needed.mask && (capabilities & needed.mask) != needed.mask)
            return QStringLiteral("%1'%2' needs %3, which the service's sandbox does not give")
                .arg(where, name, needed.names);
        // The writability result is returned as it is, so a written-file option is never checked
        // further.
        if (writtenFileOptions().contains(name) && !argument.isEmpty())
            return writtenFileRefusal(where, name, absolutePath(folder, argument));
        if (name == QLatin1String("cd") && !argument.isEmpty())
            folder = absolutePath(folder, argument);
        if (name == QLatin1String("config") && !argument.isEmpty()) {
            // The top file has depth 1 and each nested "config" adds one, so a chain holds at most
            // 10 files.
            if (depth >= MaxConfigDepth)
                return QStringLiteral("%1configuration files nested too deeply").arg(where);
            return file(argument, depth + 1);
        }
        return {};
    }
};

} // namespace

// Whitespace separates words; double or single quotes group them; a backslash escapes the next
// character outside quotes and inside double quotes. A "#" or ";" where a word would begin ends
// the line. For example, up "my script" # x gives [up, my script].
QStringList SplitOvpnConfigLine(const QString &line)
{
    QStringList words;
    QString word;
    bool inWord = false, backslash = false;
    QChar quote;
    for (const QChar c : line) {
        if (backslash) {
            word += c;
            backslash = false;
            // An escaped character starts a word even after whitespace, so a backslash followed by
            // a blank gives a one-blank word.
            inWord = true;
        } else if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else if (c == QLatin1Char('\\') && quote == QLatin1Char('"'))
                backslash = true;
            else
                word += c;
        } else if (c.isSpace()) {
            if (inWord)
                words.append(std::exchange(word, {}));
            inWord = false;
        } else if (!inWord && (c == QLatin1Char('#') || c == QLatin1Char(';'))) {
            break; // a comment begins where a word would
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
            // Opening a quote starts a word, so "" gives an empty word.
            inWord = true;
        } else if (c == QLatin1Char('\\')) {
            backslash = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.append(word);
    // An option written as "--up" on a line counts as "up".
    if (!words.isEmpty() && words[0].startsWith(QLatin1String("--")))
        words[0].remove(0, 2);
    return words;
}

QString CheckOvpnConfig(const QString &workingFolder, const QString &configFile, quint64 capabilities,
                        const QStringList &extraWritten)
{
    Checker checker{workingFolder, capabilities};
    if (const QString refusal = checker.file(configFile, 1); !refusal.isEmpty())
        return refusal;
    // Extra written files are checked as --log-append targets, relative to the starting working
    // folder, not to any folder that "cd" changed.
    for (const QString &written : extraWritten)
        if (const QString refusal =
                writtenFileRefusal(QStringLiteral("logging: "), QStringLiteral("--log-append"),
                                   absolutePath(workingFolder, written));
            !refusal.isEmpty())
            return refusal;
    return {};
}

quint64 BoundingCapabilities()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // CapBnd is hexadecimal. When the file or the line is missing the result is 0, and then every
    // option that needs a capability is refused.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("CapBnd:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16);
    return 0;
}

} // namespace quarvo::service
