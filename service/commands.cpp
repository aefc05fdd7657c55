// The command interface: accepting clients (with the access check), line handling and the commands.
#include "service/quarvoservice.h"

#include "platform/peercred.h"
#include "shared/diaglog.h"
#include "shared/osinfo.h"

#include <QVarLengthArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace quarvo::service {

namespace {
const QByteArray CRLF = "\r\n";

QString strftimeText(const QDateTime &when, const char *format)
{
    const time_t t = static_cast<time_t>(when.toSecsSinceEpoch());
    struct tm local
    {
    };
    localtime_r(&t, &local);
    char text[64] = {0};
    strftime(text, sizeof text, format, &local);
    return QString::fromLocal8Bit(text);
}
} // namespace

QString TQuarvoservice::FormatTime(const QDateTime &when)
{
    // The locale's short date, a blank and its long time; the time is left out at exactly midnight.
    const QString date = strftimeText(when, "%x");
    if (when.time().msecsSinceStartOfDay() == 0)
        return date;
    return date + QLatin1Char(' ') + strftimeText(when, "%X");
}

QString TQuarvoservice::HelpText()
{
    return QStringLiteral(
        "Commands are:\r\n"
        "  exit\r\n"
        "  who\r\n"
        "  time\r\n"
        "  version\r\n"
        "  system\r\n"
        "  log [bytes]\r\n"
        "  openvpn version\r\n"
        "  start [configfile,server,port,protocol,proxy-use,proxyport,proxyname,logging]\r\n"
        "  stop \r\n"
        "  ovpn [command for management console]\r\n"
        "  route [command for route]\r\n");
}

namespace {
std::optional<peercred::Endpoint> endpointOf(int descriptor, bool peer)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int result = peer ? ::getpeername(descriptor, reinterpret_cast<sockaddr *>(&address), &length)
                            : ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length);
    if (result != 0 || address.sin_family != AF_INET)
        return std::nullopt;
    return peercred::Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}
} // namespace

const TQuarvoservice::AccessDecision *TQuarvoservice::accessFor(uid_t uid, int *error)
{
    const QString group = uid == 0 ? QString() : allowedGroup(error);
    if (*error)
        return nullptr;
    const qint64 now = m_monotonic.elapsed();
    auto it = m_accessDecisions.find(uid);
    if (it == m_accessDecisions.end() || it->group != group || now - it->decidedAtMs >= 1000) {
        AccessDecision decision;
        decision.group = group;
        decision.allowed = peercred::userAllowed(uid, group, error);
        // A database that could not be read decides nothing, and nothing is kept of it.
        if (peercred::isResourceError(*error))
            return nullptr;
        *error = 0;
        decision.who = QStringLiteral("user %1 (uid %2)").arg(peercred::userName(uid)).arg(uid);
        decision.decidedAtMs = now;
        it = m_accessDecisions.insert(uid, decision);
    }
    return &*it;
}

void TQuarvoservice::logRefusal(std::optional<uid_t> uid, const QString &who, const QString &from,
                                const QString &group)
{
    RefusalLog &entry = m_refusalLog[uid ? qint64(*uid) : qint64(-1)];
    const qint64 now = m_monotonic.elapsed();
    if (entry.loggedAtMs != 0 && now - entry.loggedAtMs < 1000) {
        ++entry.unlogged;
        return;
    }
    const QString more =
        entry.unlogged > 0
            ? QStringLiteral(" (and %1 more refused connections of this user since the last entry)")
                  .arg(entry.unlogged)
            : QString();
    WriteLog(
        QStringLiteral("[CMDIfClientConnect], access denied for %1 from %2, not root and not in group '%3'%4")
            .arg(who, from, group, more));
    entry.loggedAtMs = std::max<qint64>(now, 1);
    entry.unlogged = 0;
}

void TQuarvoservice::CMDIfClientConnect(int descriptor)
{
    // Only root and members of the allowed group may give orders: find the owner of the other end of the
    // connection in the kernel's socket table before anything is sent.
    const auto peer = endpointOf(descriptor, true);
    const auto local = endpointOf(descriptor, false);
    const QString from =
        peer ? QHostAddress(peer->address).toString() + QLatin1Char(':') + QString::number(peer->port)
             : QStringLiteral("an unknown address");
    // A check that could not be made for want of descriptors or memory refuses no one: the client is told
    // the service is busy and accepting pauses, so the next client is checked once there is room again.
    const peercred::OwnerLookup lookup =
        peer && local ? peercred::lookupTcpSocketOwner(*peer, *local) : peercred::OwnerLookup{};
    if (peercred::isResourceError(lookup.error)) {
        turnAwayBusy(descriptor, from, lookup.error);
        return;
    }
    const std::optional<uid_t> owner = lookup.owner;
    int error = 0;
    const AccessDecision *decision = owner ? accessFor(*owner, &error) : nullptr;
    if (error) {
        turnAwayBusy(descriptor, from, error);
        return;
    }
    if (!decision || !decision->allowed) {
        QString group = decision ? decision->group : allowedGroup(&error);
        logRefusal(owner, decision ? decision->who : QStringLiteral("unknown user"), from, group);
        refuseClient(descriptor);
        return;
    }

    auto *client = new TTcpSrvClient(descriptor, m_clientEvents, &m_replyPass, this);
    m_clients.append(client);
    client->PreviousTarget = m_lastCommandClient;
    m_lastCommandClient = client;
    client->setLineHandler([this](TTcpSrvClient *c, QByteArrayView line) { CMDIfDataAvailable(c, line); });
    connect(client, &TTcpSrvClient::closed, this, &TQuarvoservice::onClientClosed);
    connect(client, &TTcpSrvClient::lineLimitExceeded, this, [](TTcpSrvClient *c) {
        WriteLog(QStringLiteral("[ClientLineLimitExceeded], %1:%2 disconnected")
                     .arg(c->peerAddress().toString())
                     .arg(c->peerPort()));
    });
    connect(client, &TTcpSrvClient::outputLimitExceeded, this, [](TTcpSrvClient *c, qint64 queued) {
        WriteLog(
            QStringLiteral("[CMDIfClientConnect], %1:%2 reads nothing: %3 bytes of output waiting (more than "
                           "%4), disconnected")
                .arg(c->peerAddress().toString())
                .arg(c->peerPort())
                .arg(queued)
                .arg(TTcpSrvClient::OutputLimit));
    });
    connect(client, &TTcpSrvClient::outputTaken, this, [this](TTcpSrvClient *c) {
        if (m_relayHeld && c == m_lastCommandClient && c->bytesToWrite() <= RelayResumeBytes)
            resumeRelay();
    });
    client->send(wireBytes(Banner) + CRLF);
    client->start();
    // The relay has a new target, which has taken nothing yet.
    resumeRelay();
}

void TQuarvoservice::turnAwayBusy(int descriptor, const QString &from, int error)
{
    WriteLog(
        QStringLiteral("[CMDIfClientConnect], could not check the client from %1: %2; told it the service "
                       "is busy")
            .arg(from, QString::fromLocal8Bit(std::strerror(error))));
    static const char answer[] = "Sorry, too many clients\r\n";
    ::send(descriptor, answer, sizeof answer - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(descriptor);
    m_cmdIf.backOff(error);
}

void TQuarvoservice::refuseClient(int descriptor)
{
    // The answer, then closed at once: a refused peer keeps no descriptor of the service. Input that has
    // arrived is read first, so closing sends an orderly end after the answer rather than a reset.
    char scratch[4096];
    for (int i = 0; i < 16 && ::recv(descriptor, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
    static const char answer[] = "FAIL, access denied\r\n";
    ::send(descriptor, answer, sizeof answer - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(descriptor, SHUT_WR);
    ::close(descriptor);
}

void TQuarvoservice::onClientClosed(TTcpSrvClient *client)
{
    m_clients.removeAll(client);
    if (m_lastCommandClient == client) {
        m_lastCommandClient = nullptr;
        // No one to wait for any more: the lines are only logged now.
        resumeRelay();
    }
}

void TQuarvoservice::handBackRelay(TTcpSrvClient *client)
{
    // A connection that asks a diagnostic query only looks: the relay goes back to the client that had
    // it before this one connected, when that one is still there.
    if (m_lastCommandClient != client || !client->PreviousTarget)
        return;
    m_lastCommandClient = client->PreviousTarget;
    client->PreviousTarget = nullptr;
    resumeRelay();
}

void TQuarvoservice::CMDIfDataAvailable(TTcpSrvClient *client, QByteArrayView line)
{
    // CR and LF are single bytes in every encoding the wire uses, so they come off before decoding.
    while (!line.isEmpty() && (line.back() == '\r' || line.back() == '\n'))
        line.chop(1);
    // The usual command is short ASCII: it is copied into the text the previous line used, without a new
    // string for every line.
    QString &received = client->ReceivedLine;
    if (std::all_of(line.begin(), line.end(), [](char c) { return uchar(c) < 0x80; })) {
        if (!received.isDetached() || received.capacity() < line.size()) {
            received = QString();
            received.reserve(std::max<qsizetype>(line.size(), 64));
        }
        received.resize(line.size());
        QChar *out = received.data();
        for (const char c : line)
            *out++ = QLatin1Char(c);
    } else {
        received = wireText(line);
    }
    ExecuteCommand(client);
}

void TQuarvoservice::logCommandLine(const QString &line)
{
    // The usual command is ASCII, the same bytes in every encoding: logged from a buffer on the stack rather
    // than through a new string and its encoded copy (every command is logged, so this is on every reply's
    // way).
    QVarLengthArray<char, 256> ascii;
    for (const QChar c : line) {
        if (c.unicode() >= 0x80) {
            WriteLog(QStringLiteral("[telnet], ") + line);
            return;
        }
        ascii.append(static_cast<char>(c.unicode()));
    }
    WriteLogBytes("[telnet], ", QByteArrayView(ascii.constData(), ascii.size()));
}

void TQuarvoservice::ExecuteCommand(TTcpSrvClient *client)
{
    const QString line = client->ReceivedLine;
    if (line.startsWith(QLatin1String("ovpn password")))
        WriteLog(QStringLiteral("[telnet], ovpn password Auth ********"));
    else
        logCommandLine(line);

    // Lengths first, then the exact word: most lines are told apart without a case-blind comparison.
    const auto is = [&line](const char *word) {
        const QLatin1String w(word);
        return line.size() == w.size() && (line == w || line.compare(w, Qt::CaseInsensitive) == 0);
    };
    if (is("help")) {
        client->send(wireBytes(HelpText()));
    } else if (is("exit")) {
        client->closeAfterOutput();
    } else if (is("time")) {
        client->send(wireBytes(FormatTime(QDateTime::currentDateTime())) + CRLF);
    } else if (is("version")) {
        client->send(QByteArrayLiteral("2.0.0\r\n"));
    } else if (is("system")) {
        client->send(wireBytes(OsDescription()) + CRLF);
    } else if (is("who")) {
        QByteArray reply = "There are " + QByteArray::number(m_clients.size()) + " connected users:\r\n";
        for (auto it = m_clients.crbegin(); it != m_clients.crend(); ++it)
            reply += wireBytes((*it)->peerAddress().toString() + QLatin1Char(':') +
                               QString::number((*it)->peerPort()) + QLatin1Char(' ') +
                               FormatTime((*it)->ConnectedAt)) +
                     CRLF;
        client->send(reply);
    } else if (line == QLatin1String("log") || line.startsWith(QLatin1String("log "))) {
        handBackRelay(client);
        commandLog(client, line.mid(4));
    } else if (is("openvpn version")) {
        handBackRelay(client);
        commandOpenvpnVersion(client);
    } else if (line.startsWith(QLatin1String("ovpn"))) {
        if (m_ifOvpn.state() != QAbstractSocket::ConnectedState || !m_managementConnected) {
            client->send("FAIL, not connected to openvpn management console\r\n");
        } else {
            m_ifOvpn.write(wireBytes(line.mid(5)) + CRLF);
            m_ifOvpn.flush();
            if (m_ifOvpn.bytesToWrite() > ConsoleHoldBytes) {
                // The console takes nothing for now: this client's further lines wait, unread, until it
                // has taken most of it, instead of piling up here.
                client->hold();
                m_consoleWaiters.append(client);
            }
        }
    } else if (line.startsWith(QLatin1String("start"))) {
        commandStart(client, line.mid(6));
    } else if (line.startsWith(QLatin1String("stop"))) {
        DisconnectManagementConsole();
        client->send(StopOVPNService() ? "OK\r\n" : "FAIL\r\n");
    } else if (line.startsWith(QLatin1String("route"))) {
        commandRoute(client, line);
    } else if (client->isConnected()) {
        client->send("Unknown command: '" + wireBytes(line) + "'\r\n");
    }
}

void TQuarvoservice::commandStart(TTcpSrvClient *client, const QString &rest)
{
    if (IsOVPNRunning()) {
        client->send("FAIL, already running\r\n");
        return;
    }
    if (!StartOVPNService(rest)) {
        client->send("FAIL, could not start\r\n");
        return;
    }
    m_managementFailures = 0;
    m_managementConnected = false;
    // The reply waits for the management connection (or its last failed attempt); meanwhile every other
    // event is handled as usual. A client that goes away in between loses only this reply.
    m_pendingStarts.append(client);
    ConnectManagementConsole();
}

void TQuarvoservice::answerPendingStarts()
{
    const bool done = m_managementConnected || m_managementFailures >= ManagementAttempts;
    if (!done)
        return;
    const QByteArray reply = m_managementConnected
                                 ? QByteArray("OK\r\n")
                                 : QByteArray("FAIL, could not connect to management console\r\n");
    const auto waiting = std::exchange(m_pendingStarts, {});
    for (const QPointer<TTcpSrvClient> &client : waiting)
        if (client)
            client->send(reply);
}

void TQuarvoservice::releaseConsoleWaiters()
{
    const auto waiting = std::exchange(m_consoleWaiters, {});
    for (const QPointer<TTcpSrvClient> &client : waiting)
        if (client)
            client->release();
}

void TQuarvoservice::commandRoute(TTcpSrvClient *client, const QString &line)
{
    // Later lines of this client wait until the route program has answered, so replies stay in order;
    // other clients and the management relay go on meanwhile.
    client->hold();
    QPointer<TTcpSrvClient> guard(client);
    StartRouteCMD(line, [guard](RouteStatus status, const QByteArray &output) {
        if (!guard)
            return;
        if (status == RouteStatus::Ok)
            guard->send("OK, \r\n" + output + "\r\n");
        else if (status == RouteStatus::ProgramFailed)
            guard->send("FAIL, \r\n" + output + "\r\n");
        else
            guard->send("FAIL\r\n");
        guard->release();
    });
}

} // namespace quarvo::service
