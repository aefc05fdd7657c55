// The INI reader behind the settings file and the registry stand-in, and the client's settings loader on
// a file edited by hand. Checked for every input: a loaded file saved unchanged gives its lines back byte
// for byte (line ends made CR LF); a value written reads back as written and changes no other key; the
// settings loaded, saved and loaded again are the same settings.
#include "client/core/settings.h"
#include "fuzz/fuzzcheck.h"
#include "platform/profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>

using namespace quarvo;
using namespace quarvo::client;
using quarvo::fuzz::Input;

namespace {

QTemporaryDir *root = nullptr;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    f.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What a save of the unchanged document must write.
QByteArray normalized(const QByteArray &bytes)
{
    QList<QByteArray> lines = bytes.split('\n');
    for (QByteArray &l : lines)
        if (l.endsWith('\r'))
            l.chop(1);
    // After the last line end only a line with something in it counts (a lone CR there is the end).
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    QByteArray out;
    for (const QByteArray &l : std::as_const(lines))
        out += l + "\r\n";
    return out;
}

// Every (section, key) of the document with its value.
QList<std::tuple<QString, QString, QString>> entries(const ProfileDocument &doc)
{
    QList<std::tuple<QString, QString, QString>> out;
    for (const QString &s : doc.sectionNames())
        for (const QString &k : doc.keyNames(s))
            out.append({s, k, doc.readString(s, k)});
    return out;
}

// The loaded settings as text; a CR inside a value (a line of the file with a lone CR) is written back as a
// blank, so it counts as one.
QString describe(const tGlobal &g, const tServerList &list)
{
    QString s = QStringList{g.proxy_name,     g.use_proxy,      g.proxy_port,
                            g.proxy_username, g.proxy_password, g.login_username,
                            g.login_password, g.vpnServerDNSIP, g.lastSelectedServer,
                            g.VCOM1_name,     g.VCOM1_port,     g.ConfigBindIP,
                            g.RegPath}
                    .join(QLatin1Char('|'));
    s += QStringLiteral(" %1 %2 %3 %4")
             .arg(g.port)
             .arg(g.port_choice)
             .arg(g.ErrorCountConnqvo)
             .arg(g.remember_me);
    for (const tServer &v : list)
        s += QLatin1Char('\n') + QStringList{v.name,     v.servername, v.checkip, v.username,
                                             v.password, v.serverfile, v.webport, v.version}
                                     .join(QLatin1Char('|'));
    return s.replace(QLatin1Char('\r'), QLatin1Char(' '));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    // Each input writes files: a folder in memory where there is one keeps the runs fast.
    const QString base =
        QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    root = new QTemporaryDir(base + QStringLiteral("/quarvo-fuzz-profile-XXXXXX"));
    std::atexit([] { delete root; }); // the folder goes when the run ends
    qputenv("QUARVO_ROOT", root->path().toUtf8());
    SetSettingsErrorHandler([](const QString &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t mode = in.byte();
    const QString value = QString::fromUtf8(in.piece(64));
    const QByteArray file = in.rest();
    const QString path = root->path() + QStringLiteral("/doc.ini");

    if (!(mode & 1)) {
        writeFile(path, file);
        ProfileDocument doc(path);
        FUZZ_CHECK(doc.load(), doc.lastError());
        FUZZ_CHECK(doc.save(), doc.lastError());
        const QByteArray saved = readFile(path);
        FUZZ_CHECK(saved == normalized(file), QString::fromLatin1(file.toHex()) + QStringLiteral("\n") +
                                                  QString::fromLatin1(saved.toHex()));

        // A value written into the file reads back as written (blanks and quotes around a value are not
        // kept by the format) and leaves every other key as it was.
        const QList<std::tuple<QString, QString, QString>> before = entries(doc);
        QString section = QStringLiteral("GENERAL"), key = QStringLiteral("login_username");
        if (!before.isEmpty() && (mode & 2)) {
            const auto &pick = before[(mode >> 2) % before.size()];
            section = std::get<0>(pick);
            key = std::get<1>(pick);
        }
        doc.writeString(section, key, value);
        FUZZ_CHECK(doc.save(), doc.lastError());
        ProfileDocument again(path);
        FUZZ_CHECK(again.load(), again.lastError());
        // Line breaks are written as blanks.
        QString written = value;
        written.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        const QString plain = written.trimmed();
        const bool keepsAsIs =
            plain == written && !(plain.size() >= 2 &&
                                  (plain.front() == QLatin1Char('"') || plain.front() == QLatin1Char('\'')) &&
                                  plain.back() == plain.front());
        if (keepsAsIs && !section.trimmed().isEmpty() && !key.isEmpty()) {
            FUZZ_CHECK(again.readString(section, key) == written,
                       QStringLiteral("[%1] %2 = %3 read back as %4")
                           .arg(section, key, value, again.readString(section, key)));
        }
        for (const auto &[s, k, v] : before) {
            if (s.compare(section.trimmed(), Qt::CaseInsensitive) == 0 &&
                k.compare(key, Qt::CaseInsensitive) == 0)
                continue;
            FUZZ_CHECK(again.readString(s, k) == doc.readString(s, k),
                       QStringLiteral("writing [%1] %2 = %3 changed [%4] %5").arg(section, key, value, s, k));
        }
        QFile::remove(path);
        return 0;
    }

    // The settings file as a user left it: loaded, saved, loaded again.
    const QString settingsPath = SettingsFilePath();
    writeFile(settingsPath, file);
    tGlobal first;
    tServerList firstList;
    LoadSettings(first, firstList);
    if (SaveSettings(first, firstList)) {
        tGlobal second;
        tServerList secondList;
        LoadSettings(second, secondList);
        // An unreadable enciphered password loads as empty and is saved as empty; a plain password beside
        // it is then taken the next time (the enciphered key wins only while it holds something).
        if (first.login_password.isEmpty())
            second.login_password.clear();
        if (first.proxy_password.isEmpty())
            second.proxy_password.clear();
        FUZZ_CHECK(describe(first, firstList) == describe(second, secondList),
                   describe(first, firstList) + QStringLiteral("\n---\n") + describe(second, secondList));
    }
    QFile::remove(settingsPath);
    return 0;
}
