// OpenVPN supervision: the process, the management console connection and its relay, route commands.
#include "service/quarvoservice.h"

#include "platform/peercred.h"
#include "service/ovpnconfig.h"
#include "shared/diaglog.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quarvo::service {

qint64 TQuarvoservice::OvpnProcessId() const
{
    return m_ovpnProcess ? m_ovpnProcess->processId() : 0;
}

bool TQuarvoservice::StartOVPNService(const QString &parameterText)
{
    ApplyStartParameters(m_params, SplitStartParameters(parameterText));
    const QString refusal = CheckStartParameters(m_params);
    if (!refusal.isEmpty()) {
        WriteLog(QStringLiteral("[StartOVPNService], refused: ") + refusal);
        return false;
    }
    // What the configuration asks of the system must be possible inside the service's sandbox.
    const QString configRefusal =
        CheckOvpnConfig(m_ovpnConfigPath, m_params.ConfigFile, BoundingCapabilities(),
                        m_params.Logging ? QStringList{OvpnLogFile} : QStringList{});
    if (!configRefusal.isEmpty()) {
        WriteLog(QStringLiteral("[StartOVPNService], refused: ") + configRefusal);
        return false;
    }
    m_lastCommandLine = BuildOvpnCommandLine(m_params, m_ovpnConfigPath);
    WriteLog(QStringLiteral("[StartOVPNService], start ") + m_ovpnExePath + QLatin1Char(',') +
             m_ovpnConfigPath + QLatin1Char(',') + m_lastCommandLine.text);

    auto process = std::make_unique<QProcess>();
    process->setProgram(m_ovpnExePath);
    process->setArguments(m_lastCommandLine.arguments);
    process->setWorkingDirectory(m_ovpnConfigPath + QLatin1Char('/'));
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    const int niceLevel = NiceLevelForPriorityClass(m_priorityClass);
    process->setChildProcessModifier([niceLevel] {
        // OpenVPN must not outlive its supervisor: nobody else could stop it or free its console port.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (niceLevel != 0)
            ::setpriority(PRIO_PROCESS, 0, niceLevel);
    });
    process->start();
    if (!process->waitForStarted(10000)) {
        WriteLog(QStringLiteral("[StartOVPNService], failure :") + process->errorString());
        WriteLog(QStringLiteral("[StartOVPNService], started 0"));
        return false;
    }
    const qint64 pid = process->processId();
    connect(process.get(), &QProcess::finished, this, [pid](int code, QProcess::ExitStatus status) {
        WriteLog(QStringLiteral("[StartOVPNService], openvpn %1 ended (%2)")
                     .arg(pid)
                     .arg(status == QProcess::NormalExit ? QStringLiteral("exit code %1").arg(code)
                                                         : QStringLiteral("killed")));
    });
    m_ovpnProcess = std::move(process);
    WriteLog(QStringLiteral("[StartOVPNService], started ") + QString::number(pid));
    return true;
}

bool TQuarvoservice::IsOVPNRunning()
{
    if (!m_ovpnProcess)
        return false;
    if (m_ovpnProcess->state() != QProcess::NotRunning)
        return true;
    m_ovpnProcess.reset(); // ended: forget it
    return false;
}

bool TQuarvoservice::StopOVPNService()
{
    if (!IsOVPNRunning())
        return false;
    m_ovpnProcess->disconnect(this);
    m_ovpnProcess->kill();
    const bool ended = m_ovpnProcess->waitForFinished(3000);
    m_ovpnProcess.reset();
    if (ended)
        WriteLog(QStringLiteral("[StopOVPNService], openvpn service stopped."));
    return ended;
}

void TQuarvoservice::ConnectManagementConsole()
{
    connectConsole(false);
}

void TQuarvoservice::connectConsole(bool quick)
{
    m_ifOvpn.abort();
    m_quickAttempt = quick;
    m_ifOvpnFramer.clear();
    m_relayHeld = false; // a new console: the first read looks at the target's backlog again
    m_attemptInFlight = true;
    m_connectTimeout.start(m_options.managementConnectTimeoutMs);
    m_ifOvpn.connectToHost(QHostAddress(QHostAddress::LocalHost), m_options.managementPort);
}

void TQuarvoservice::DisconnectManagementConsole()
{
    const bool attemptOpen = m_attemptInFlight || m_timerManagementConsoleReconnect.isActive();
    m_attemptInFlight = false;
    m_quickAttempt = false;
    m_quickRetry.stop();
    m_connectTimeout.stop();
    m_ifOvpn.abort();
    m_ifOvpnFramer.clear();
    WriteLog(QStringLiteral("[IfOVPNClientConnect], disconnected from openvpn management console."));
    if (attemptOpen && !m_pendingStarts.isEmpty()) {
        // A start still waiting for the console gets its answer now; no further attempts follow.
        m_timerManagementConsoleReconnect.stop();
        m_managementFailures = ManagementAttempts;
        answerPendingStarts();
    }
}

void TQuarvoservice::IfOVPNSessionConnected(int error)
{
    if (error != 0 && std::exchange(m_quickAttempt, false)) {
        // Still not open: try again soon while the counted retry is further away. Any other answer than a
        // refusal waits for the counted retry.
        if (error == ECONNREFUSED)
            scheduleQuickRetry();
        return;
    }
    m_quickAttempt = false;
    if (error != 0) {
        WriteLog(
            QStringLiteral("[IfOVPNClientConnect], could not connect to openvpn management console (%1), "
                           "try reconnect")
                .arg(error));
        ++m_managementFailures;
        if (m_managementFailures <= ManagementAttempts - 1) {
            m_timerManagementConsoleReconnect.start();
            // OpenVPN opens its console a few milliseconds after it started: the first attempt, made at
            // once, usually finds it closed, and the start should not wait a whole retry interval for it.
            if (m_managementFailures == 1 && error == ECONNREFUSED)
                scheduleQuickRetry();
        }
    } else {
        // A quick attempt may have got there before the counted retry.
        m_timerManagementConsoleReconnect.stop();
        m_quickRetry.stop();
        m_ifOvpnFramer.clear();
        WriteLog(QStringLiteral("[IfOVPNClientConnect], connect to openvpn management console (0)"));
        m_managementConnected = true;
    }
    answerPendingStarts();
}

void TQuarvoservice::scheduleQuickRetry()
{
    const int quickMs = m_options.managementQuickRetryMs;
    if (quickMs <= 0 || !m_ovpnProcess || m_ovpnProcess->state() == QProcess::NotRunning)
        return;
    if (m_timerManagementConsoleReconnect.remainingTime() > 2 * quickMs)
        m_quickRetry.start(quickMs);
}

void TQuarvoservice::quickConsoleRetry()
{
    if (m_attemptInFlight || m_managementConnected || !m_timerManagementConsoleReconnect.isActive())
        return;
    connectConsole(true);
}

void TQuarvoservice::TimerManagementConsoleReconnectTimer()
{
    m_timerManagementConsoleReconnect.stop();
    DisconnectManagementConsole();
    ConnectManagementConsole();
}

bool TQuarvoservice::consoleBelongsToOpenvpn(QString *owner) const
{
    // A socket counts as OpenVPN's when the service's own user (root in the product) made it or the started
    // OpenVPN holds it. Judged by the listening socket behind the console's port, which always has its
    // maker's uid (the connection's own end has none until the console has accepted it), and by that end
    // too once it is held.
    const qint64 pid = OvpnProcessId();
    const auto ours = [pid](const peercred::SocketEntry &socket) {
        return (socket.held() && socket.uid == ::geteuid()) ||
               (pid > 0 && socket.held() && peercred::processHoldsSocket(pid, socket.inode));
    };
    const auto describe = [](const peercred::SocketEntry &socket) {
        return QStringLiteral("user %1 (uid %2)").arg(peercred::userName(socket.uid)).arg(socket.uid);
    };
    const peercred::Endpoint local{m_ifOvpn.localAddress().toIPv4Address(), m_ifOvpn.localPort()};
    const peercred::Endpoint console{m_ifOvpn.peerAddress().toIPv4Address(), m_ifOvpn.peerPort()};
    const QList<peercred::SocketEntry> listeners = peercred::tcpListeners(console);
    if (listeners.isEmpty()) {
        *owner = QStringLiteral("an unknown user (no listening socket of its own)");
        return false;
    }
    for (const peercred::SocketEntry &listener : listeners)
        if (!ours(listener)) {
            *owner = describe(listener);
            return false;
        }
    if (const auto accepted = peercred::tcpSocketEntry(console, local);
        accepted && accepted->held() && !ours(*accepted)) {
        *owner = describe(*accepted);
        return false;
    }
    return true;
}

void TQuarvoservice::IfOVPNDataAvailable()
{
    relayConsole();
}

void TQuarvoservice::relayConsole()
{
    if (m_attemptInFlight || m_relayHeld || m_relaying)
        return;
    m_relaying = true;
    bool withinLimit = true;
    while (withinLimit && m_ifOvpn.state() == QAbstractSocket::ConnectedState) {
        TTcpSrvClient *target = m_lastCommandClient;
        if (target && target->bytesToWrite() >= RelayHoldBytes) {
            // Back-pressure: the target has not taken what it got; the console waits until it has.
            m_relayHeld = true;
            break;
        }
        const QByteArray data = m_ifOvpn.read(ManagementReadBytes);
        if (data.isEmpty())
            break;
        m_relayBatch.resize(0);
        withinLimit = m_ifOvpnFramer.feed(data, [this](QByteArrayView line) {
            while (line.endsWith('\r') || line.endsWith('\n'))
                line.chop(1);
            m_lastManagementLine.resize(line.size());
            std::memcpy(m_lastManagementLine.data(), line.data(), static_cast<size_t>(line.size()));
            RelayManagementLine(line);
        });
        // One write for the lines of this read; the target may have gone meanwhile (it was dropped).
        if (target && target == m_lastCommandClient && !m_relayBatch.isEmpty())
            target->send(m_relayBatch);
    }
    m_relaying = false;
    if (!withinLimit) {
        m_ifOvpn.abort();
        WriteLog(QStringLiteral(
                     "[IfOVPNClientConnect], line longer than %1 bytes from openvpn management console, "
                     "data dropped and connection closed.")
                     .arg(ManagementLineLimit));
    }
}

void TQuarvoservice::resumeRelay()
{
    if (!m_relayHeld)
        return;
    m_relayHeld = false;
    // Read on in a pass of its own, not inside the socket handler that noticed the room.
    if (!m_resumeQueued) {
        m_resumeQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_resumeQueued = false;
                relayConsole();
            },
            Qt::QueuedConnection);
    }
}

void TQuarvoservice::RelayManagementLine(QByteArrayView line)
{
    WriteLogBytes("[MANAGEMENT], ", line);
    // Collected for the target and sent with the other lines of the same read.
    if (m_lastCommandClient)
        m_relayBatch.append("MANAGEMENT ").append(line).append("\r\n");
}

void TQuarvoservice::StartRouteCMD(const QString &line,
                                   std::function<void(RouteStatus, const QByteArray &)> done)
{
    WriteLog(QStringLiteral("[StartRouteCMD], ") + line);
    const RouteInvocation invocation = TranslateRouteLine(line);
    if (!invocation.ok()) {
        WriteLog(QStringLiteral("[StartRouteCMD], refused: ") + invocation.refusal);
        done(RouteStatus::NotRun, {});
        return;
    }
    const QString program = m_options.routeProgram.isEmpty() ? DefaultRouteProgram() : m_options.routeProgram;
    new RouteRun(
        program, invocation.arguments, m_options.routeTimeoutMs,
        [program, done](RouteRun::Outcome outcome, const QByteArray &raw, const QString &detail) {
            // Every line the service sends ends with CR LF.
            QByteArray output;
            output.reserve(raw.size() + raw.count('\n'));
            for (qsizetype i = 0; i < raw.size(); ++i) {
                if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r'))
                    output += '\r';
                output += raw[i];
            }
            if (outcome == RouteRun::Outcome::FailedToStart || outcome == RouteRun::Outcome::TimedOut) {
                WriteLog(QStringLiteral("[StartRouteCMD], failure :") + detail);
                WriteLog(QStringLiteral("[StartRouteCMD], Systempath :") + program);
                done(RouteStatus::NotRun, {});
                return;
            }
            WriteLog(QStringLiteral("[StartRouteCMD], Result:\r\n") + wireText(output));
            WriteLog(QStringLiteral("[StartRouteCMD], Systempath :") + program);
            if (outcome == RouteRun::Outcome::ExitedWithError) {
                WriteLog(QStringLiteral("[StartRouteCMD], failure :") + detail);
                done(RouteStatus::ProgramFailed, output);
            } else {
                done(RouteStatus::Ok, output);
            }
        },
        this);
}

} // namespace quarvo::service
