/*
 * Reads the kernel's protocol counter files of the calling thread's network namespace and turns
 * their text into a name-to-value table. readFile collects a whole file with plain read calls and
 * returns an errno; parseSnmp and parseSnmp6 then add entries to the caller's Counters, so both
 * files can be merged into one table by parsing them one after the other into the same hash.
 */
#include "platform/netstats.h"

#include <QList>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quarvo::netstats {

int readFile(const char *name, QByteArray &content)
{
    content.clear();
    // thread-self: the namespace of this thread, which may differ from the process's.
    const QByteArray path = QByteArray("/proc/thread-self/net/") + name;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buffer[16384];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read cut by a signal is retried; zero ends the file, and a failure keeps its errno and
        // ends the loop with what was read so far left in content.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        content.append(buffer, n);
    }
    ::close(fd);
    return error;
}

bool parseSnmp(QByteArrayView text, Counters &out)
{
    // Pairs of lines: "Proto: Name1 Name2 ..." then "Proto: value1 value2 ...".
    const QList<QByteArray> lines = text.toByteArray().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); i += 2) {
        const QList<QByteArray> names = lines[i].simplified().split(' ');
        const QList<QByteArray> values = lines[i + 1].simplified().split(' ');
        // An empty line, such as the one after the text's final newline, ends the table; before
        // that, the heading and value lines must start with the same "Proto:" and have as many
        // fields.
        if (names.isEmpty() || names.first().isEmpty())
            break;
        if (!names.first().endsWith(':') || names.first() != values.first() || names.size() != values.size())
            return false;
        // The colon is cut: "Udp: InDatagrams" over "Udp: 42" gives the key "Udp.InDatagrams" with
        // 42.
        const QString protocol = QString::fromLatin1(names.first().chopped(1));
        for (qsizetype k = 1; k < names.size(); ++k) {
            bool ok = false;
            const qint64 v = values[k].toLongLong(&ok);
            if (!ok)
                return false;
            out.insert(protocol + QLatin1Char('.') + QString::fromLatin1(names[k]), v);
        }
    }
    return true;
}

bool parseSnmp6(QByteArrayView text, Counters &out)
{
    // One counter per line: "Ip6InReceives   123".
    const QList<QByteArray> lines = text.toByteArray().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() == 1 && fields.first().isEmpty())
            continue;
        bool ok = false;
        // A line with other than two fields leaves ok false, so it rejects the text just as a
        // value that is not a number does.
        const qint64 v = fields.size() == 2 ? fields[1].toLongLong(&ok) : 0;
        if (!ok)
            return false;
        out.insert(QString::fromLatin1(fields[0]), v);
    }
    return true;
}

} // namespace quarvo::netstats
