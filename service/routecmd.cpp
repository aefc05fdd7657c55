/*
 * Turns a `route` command line into arguments for `ip` after checking every word, and runs that
 * program under a time limit. CanonicalIPv4 normalises each dotted address, MaskPrefixLength
 * builds on it to turn a mask into a prefix length, and TranslateRouteLine uses both to return
 * either arguments or a refusal. RouteRun runs the program with output and error merged into one
 * buffer. It reports whichever comes first (a normal end, a failed start or the timer) exactly
 * once through finish, which also schedules the object's deletion.
 */
#include "service/routecmd.h"

#include <QFileInfo>

namespace quarvo::service {

std::optional<QString> CanonicalIPv4(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    QStringList canonical;
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return std::nullopt;
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        const int value = part.toInt();
        if (value > 255)
            return std::nullopt;
        canonical << QString::number(value);
    }
    return canonical.join(QLatin1Char('.'));
}

std::optional<int> MaskPrefixLength(const QString &mask)
{
    const auto canonical = CanonicalIPv4(mask);
    if (!canonical)
        return std::nullopt;
    quint32 bits = 0;
    for (const QString &part : canonical->split(QLatin1Char('.')))
        bits = (bits << 8) | part.toUInt();
    const quint32 inverted = ~bits;
    // Contiguous: the host part is all ones from the bottom, i.e. inverted + 1 is a power of two (or 0).
    if ((inverted & (inverted + 1)) != 0)
        return std::nullopt;
    int length = 0;
    while (length < 32 && (bits & (0x80000000u >> length)))
        ++length;
    return length;
}

RouteInvocation TranslateRouteLine(const QString &line)
{
    // Words are separated by blanks only; any other character stays inside a word and is then refused by
    // the address checks, so no shell or option syntax gets through.
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const auto refuse = [](const QString &why) { return RouteInvocation{{}, why}; };
    if (words.isEmpty() || words[0] != QLatin1String("route"))
        return refuse(QStringLiteral("not a route command"));
    if (words.size() < 2)
        return refuse(QStringLiteral("no route operation given"));
    const QString op = words[1].toLower();

    if (op == QLatin1String("print")) {
        if (words.size() != 2)
            return refuse(QStringLiteral("route print takes no further words"));
        return {{QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show")}, {}};
    }
    const bool add = op == QLatin1String("add");
    if (!add && op != QLatin1String("delete"))
        return refuse(QStringLiteral("unknown route operation '%1'").arg(words[1]));
    const qsizetype expected = add ? 6 : -1;
    // `add` needs exactly six words, while `delete` takes five or six, the sixth being the
    // optional gateway.
    if ((add && words.size() != expected) || (!add && words.size() != 5 && words.size() != 6))
        return refuse(add ? QStringLiteral("expected: route add <network> mask <mask> <gateway>")
                          : QStringLiteral("expected: route delete <network> mask <mask> [<gateway>]"));
    if (words[3].toLower() != QLatin1String("mask"))
        return refuse(QStringLiteral("expected the word 'mask' after the network"));
    const auto network = CanonicalIPv4(words[2]);
    if (!network)
        return refuse(QStringLiteral("network '%1' is not a dotted IPv4 address").arg(words[2]));
    // Checked before the prefix so that a malformed mask gets its own message instead of "not
    // contiguous".
    if (!CanonicalIPv4(words[4]))
        return refuse(QStringLiteral("mask '%1' is not a dotted IPv4 address").arg(words[4]));
    const auto prefix = MaskPrefixLength(words[4]);
    if (!prefix)
        return refuse(QStringLiteral("mask '%1' is not contiguous").arg(words[4]));
    QStringList args{QStringLiteral("route"), add ? QStringLiteral("add") : QStringLiteral("del"),
                     *network + QLatin1Char('/') + QString::number(*prefix)};
    if (words.size() == 6) {
        const auto gateway = CanonicalIPv4(words[5]);
        if (!gateway)
            return refuse(QStringLiteral("gateway '%1' is not a dotted IPv4 address").arg(words[5]));
        args << QStringLiteral("via") << *gateway;
    }
    return {args, {}};
}

QString DefaultRouteProgram()
{
    for (const char *candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (QFileInfo(QString::fromLatin1(candidate)).isExecutable())
            return QString::fromLatin1(candidate);
    // Returned even when no candidate is executable; the run then ends as FailedToStart.
    return QStringLiteral("/usr/sbin/ip");
}

RouteRun::RouteRun(const QString &program, const QStringList &arguments, int timeoutMs, Done done,
                   QObject *parent)
    : QObject(parent), m_done(std::move(done))
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_process.setWorkingDirectory(QStringLiteral("/"));
    // Reads on every readyRead so output never waits in the process buffer; finished reads once
    // more for what is left.
    connect(&m_process, &QProcess::readyRead, this, [this] { m_output += m_process.readAll(); });
    connect(&m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        m_output += m_process.readAll();
        if (status == QProcess::NormalExit && code == 0)
            finish(Outcome::Succeeded, {});
        else
            finish(Outcome::ExitedWithError, status == QProcess::NormalExit
                                                 ? QStringLiteral("exit code %1").arg(code)
                                                 : QStringLiteral("crashed"));
    });
    // Only a failed start is reported here; crashes come through finished and hangs through the
    // timer.
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish(Outcome::FailedToStart, m_process.errorString());
    });
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_process.kill();
        // The finished signal that follows the kill finds m_finished set and reports nothing more.
        finish(Outcome::TimedOut, QStringLiteral("no end after %1 ms, killed").arg(m_timer.interval()));
    });
    // Started before the process, so a start that never completes still ends in TimedOut.
    m_timer.start(timeoutMs);
    m_process.start(program, arguments);
}

RouteRun::~RouteRun()
{
    // Set first so that signals raised while the process is killed and awaited cannot reach finish
    // and the callback.
    m_finished = true;
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(1000);
    }
}

void RouteRun::finish(Outcome outcome, const QString &detail)
{
    if (m_finished)
        return;
    m_finished = true;
    m_timer.stop();
    // The callback may delete this object's owner; take what it needs first.
    Done done = std::move(m_done);
    const QByteArray output = m_output;
    // Deletion waits for the event loop, so the call below still runs while the object exists.
    deleteLater();
    done(outcome, output, detail);
}

} // namespace quarvo::service
