#include "client/support/servicequery.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <optional>

namespace quarvo::client::support {

namespace {
class Conversation
{
public:
    Conversation(int timeLimitMs) : m_deadline(timeLimitMs) {}

    QTcpSocket socket;
    QString error;

    // Runs the event loop until `done` holds, the connection ends or the time is up.
    bool waitUntil(const std::function<bool()> &done)
    {
        while (!done()) {
            if (m_deadline.hasExpired()) {
                error = QStringLiteral("the service did not answer in time");
                return false;
            }
            if (socket.state() == QAbstractSocket::UnconnectedState) {
                error = socket.error() == QAbstractSocket::UnknownSocketError
                            ? QStringLiteral("the service closed the connection")
                            : socket.errorString();
                return false;
            }
            QEventLoop loop;
            QTimer limit;
            limit.setSingleShot(true);
            QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
            QObject::connect(&socket, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
            QObject::connect(&socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
            QObject::connect(&socket, &QTcpSocket::stateChanged, &loop, &QEventLoop::quit);
            QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
            limit.start(std::max<qint64>(1, m_deadline.remainingTime()));
            loop.exec(QEventLoop::ExcludeUserInputEvents);
            take();
        }
        return true;
    }

    // The next reply line, leaving out relayed console lines.
    std::optional<QByteArray> line()
    {
        std::optional<QByteArray> found;
        const bool ok = waitUntil([&] {
            for (;;) {
                const qsizetype end = m_buffer.indexOf("\r\n");
                if (end < 0)
                    return false;
                QByteArray l = m_buffer.left(end);
                m_buffer.remove(0, end + 2);
                if (!l.startsWith("MANAGEMENT ")) {
                    found = l;
                    return true;
                }
            }
        });
        if (!ok && error.isEmpty())
            error = QStringLiteral("no answer");
        return ok ? found : std::nullopt;
    }

    // An answer "OK, <n> bytes", n bytes and an empty line; or the service's "FAIL, ..." line as error.
    std::optional<QByteArray> framed()
    {
        const std::optional<QByteArray> header = line();
        if (!header)
            return std::nullopt;
        if (!header->startsWith("OK, ") || !header->endsWith(" bytes")) {
            error = QString::fromUtf8(*header);
            return std::nullopt;
        }
        bool ok = false;
        const qint64 size = header->mid(4, header->size() - 10).toLongLong(&ok);
        if (!ok || size < 0 || size > TServiceQuery::MaxAnswerBytes) {
            error = QStringLiteral("the service's answer is not understood: ") + QString::fromUtf8(*header);
            return std::nullopt;
        }
        if (!waitUntil([&] { return m_buffer.size() >= size + 2; }))
            return std::nullopt;
        QByteArray data = m_buffer.left(size);
        m_buffer.remove(0, size + 2);
        return data;
    }

    void send(const QByteArray &command) { socket.write(command + "\r\n"); }

private:
    void take()
    {
        // More than the largest answer waiting unread is no answer of this service.
        const qint64 room = TServiceQuery::MaxAnswerBytes + 4096 - m_buffer.size();
        if (room <= 0) {
            error = QStringLiteral("the service sent more than expected");
            socket.abort();
            return;
        }
        m_buffer += socket.read(room);
    }

    QDeadlineTimer m_deadline;
    QByteArray m_buffer;
};
} // namespace

TServiceQuery::TServiceQuery(QHostAddress address, quint16 port, int timeLimitMs)
    : m_address(std::move(address)), m_port(port), m_timeLimitMs(timeLimitMs)
{
}

TServiceAnswers TServiceQuery::Ask(qint64 logBytes) const
{
    TServiceAnswers a;
    Conversation c(m_timeLimitMs);
    c.socket.connectToHost(m_address, m_port);
    const auto unanswered = [&a](const QString &why) {
        a.versionError = a.openvpnError = a.logError = why;
        return a;
    };
    if (!c.waitUntil([&] { return c.socket.state() == QAbstractSocket::ConnectedState; }))
        return unanswered(QStringLiteral("no connection to the service at %1:%2: %3")
                              .arg(m_address.toString())
                              .arg(m_port)
                              .arg(c.error));
    // The log query goes first, at once: with it the service hands its relay of OpenVPN's console back to
    // the client's own link, which had it before this connection took it over.
    c.send("log " + QByteArray::number(logBytes));
    c.send("version");
    c.send("openvpn version");
    const std::optional<QByteArray> banner = c.line();
    if (!banner || !banner->startsWith("Welcome"))
        return unanswered(QStringLiteral("the service did not take the connection: ") +
                          (banner ? QString::fromUtf8(*banner) : c.error));

    if (const auto l = c.framed())
        a.log = *l;
    else
        a.logError = c.error;
    // An older service does not know the query; said once its version has come.
    const bool logUnknown = a.logError.startsWith(QLatin1String("Unknown command"));

    c.error.clear();
    if (const auto v = c.line())
        a.version = QString::fromUtf8(*v);
    else
        a.versionError = c.error;

    c.error.clear();
    if (const auto v = c.framed())
        a.openvpnVersion = *v;
    else
        a.openvpnError = c.error;

    // A service that does not know the queries answers "Unknown command: ...".
    if (a.openvpnError.startsWith(QLatin1String("Unknown command")))
        a.openvpnError =
            QStringLiteral("the service (version %1) has no version query for openvpn").arg(a.version);
    if (logUnknown)
        a.logError = QStringLiteral("the service (version %1) cannot hand out its log").arg(a.version);
    c.send("exit");
    c.socket.flush();
    c.socket.disconnectFromHost();
    return a;
}

} // namespace quarvo::client::support
