/*
 * Provides test tools for the service program. The Qt-based LineClient and FakeConsole talk to the
 * service's command port and play an OpenVPN-style console. The plain-socket RawLineClient and
 * FloodConsole make floods that must block on kernel buffers. Other helpers write scripts and
 * registry settings and read logs. ServiceProgram copies, installs, configures and starts the
 * built Quarvoserv, then waits for its log line or its greeting on port 7800.
 */
#include "tests/support/servicetestkit.h"

#include "platform/registry.h"
#include "platform/servicecontrol.h"

#include <QDeadlineTimer>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quarvo::test {

bool LineClient::connectTo(quint16 port, int timeoutMs)
{
    // Errors are not watched, so a refused connection returns false only after the timeout.
    m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return waitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; },
                   std::chrono::milliseconds(timeoutMs));
}

std::optional<QByteArray> LineClient::nextLine(int timeoutMs)
{
    // Takes one CR LF line from what has been read so far, and the bytes after it stay in m_buffer
    // for the next call.
    const auto takeLine = [this]() -> std::optional<QByteArray> {
        m_buffer += m_socket.readAll();
        const qsizetype end = m_buffer.indexOf("\r\n");
        if (end < 0)
            return std::nullopt;
        QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 2);
        return line;
    };
    std::optional<QByteArray> line;
    waitFor(
        [&] {
            line = takeLine();
            // Ends early with no line once the peer has closed and no bytes remain. A closed
            // socket with unread data still gives its lines.
            return line.has_value() ||
                   (m_socket.state() == QAbstractSocket::UnconnectedState && m_socket.bytesAvailable() == 0);
        },
        std::chrono::milliseconds(timeoutMs));
    return line;
}

QList<QByteArray> LineClient::lines(int count, int timeoutMs)
{
    QList<QByteArray> result;
    // Stops at the first line that does not arrive within timeoutMs, so the list can be shorter
    // than count. Each line gets the full timeout.
    while (result.size() < count) {
        const auto line = nextLine(timeoutMs);
        if (!line)
            break;
        result.append(*line);
    }
    return result;
}

bool LineClient::waitClosed(int timeoutMs)
{
    return waitFor(
        [this] {
            // Data that arrives before the close is kept in m_buffer, so nextLine can still return
            // it afterwards.
            m_buffer += m_socket.readAll();
            return m_socket.state() == QAbstractSocket::UnconnectedState;
        },
        std::chrono::milliseconds(timeoutMs));
}

FakeConsole::FakeConsole()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
        // Each new connection replaces the current one and clears the buffer, and connections
        // counts them so tests can see reconnects.
        while (QTcpSocket *s = m_server.nextPendingConnection()) {
            ++connections;
            m_connection = s;
            m_buffer.clear();
            QObject::connect(s, &QTcpSocket::readyRead, [this, s] { take(s); });
            // Greets with an >INFO line, as an OpenVPN management console does.
            s->write(">INFO:fake console\r\n");
        }
    });
}

void FakeConsole::take(QTcpSocket *s)
{
    // While reading is off, data stays in the socket, which setReading limits to one byte so the
    // sender is held back.
    if (!m_reading)
        return;
    m_buffer += s->readAll();
    qsizetype end;
    while ((end = m_buffer.indexOf("\r\n")) >= 0) {
        received.append(m_buffer.left(end));
        m_buffer.remove(0, end + 2);
    }
}

void FakeConsole::setReading(bool on)
{
    m_reading = on;
    if (!m_connection)
        return;
    // Not reading, the socket keeps only a byte, so the kernel's buffers fill and the sender must wait.
    m_connection->setReadBufferSize(on ? 0 : 1);
    // Turning reading back on drains what the socket already holds at once, instead of waiting for
    // the next readyRead.
    if (on)
        take(m_connection);
}

void FakeConsole::sendLine(const QByteArray &line)
{
    if (m_connection)
        m_connection->write(line + "\r\n");
}

bool writeScript(const QString &path, const QByteArray &body)
{
    // The body gets a /bin/sh first line and a final newline, and the file is then made executable
    // for owner, group and others.
    if (!writeFile(path, "#!/bin/sh\n" + body + "\n"))
        return false;
    return QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup |
                                           QFile::ExeOther);
}

void writeServiceSettings(const QString &imagePath, const QString &exePath, const QString &configPath,
                          const QString &priority)
{
    // One RegistryKey opens two keys in turn, and each value is written under the key opened just
    // before it.
    RegistryKey reg(Hive::LocalMachine);
    reg.openKey(servicecontrol::serviceRegistryKey(QStringLiteral("Quarvoserv")), true);
    reg.writeString(QStringLiteral("ImagePath"), imagePath);
    reg.openKey(QStringLiteral("\\Software\\Veltrana\\Vanterm"), true);
    reg.writeString(QStringLiteral("ovpn_exe_path"), exePath);
    reg.writeString(QStringLiteral("ovpn_config_path"), configPath);
    reg.writeString(QStringLiteral("ovpn_pri"), priority);
}

QList<QByteArray> logLinesWith(const QString &logPath, const QByteArray &needle)
{
    QList<QByteArray> found;
    // Matching lines are trimmed, which drops a trailing CR and surrounding spaces.
    for (const QByteArray &line : readFile(logPath).split('\n'))
        if (line.contains(needle))
            found.append(line.trimmed());
    return found;
}

QString prepareHoldService(const QString &programDir, const QString &configDir)
{
    const QString program = programDir + QStringLiteral("/Quarvoserv");
    // Any failure gives an empty path. QFile::copy does not overwrite an existing file, so the
    // program must not exist in programDir yet.
    if (!QFile::copy(qEnvironmentVariable("QUARVO_BIN_DIR") + QStringLiteral("/Quarvoserv"), program) ||
        !writeFile(configDir + QStringLiteral("/ca.crt"), "not a certificate\n") ||
        !writeFile(configDir + QStringLiteral("/hold.ovpn"), HoldConfig))
        return QString();
    return program;
}

} // namespace quarvo::test

// ---- plain-socket helpers for floods and the service program ----

namespace quarvo::test {

bool RawLineClient::connectTo(quint16 port, int receiveBuffer)
{
    close();
    // A blocking socket, so connect waits, while sendSome uses MSG_DONTWAIT so that writes never
    // block.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // Set before connect so the size applies to the connection from the start; a value of 0 or
    // less keeps the default.
    if (receiveBuffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close();
        return false;
    }
    return true;
}

bool RawLineClient::sendAll(QByteArrayView bytes, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Sends what the socket takes and then polls for room with the time that remains. When the
    // buffer stays full until the deadline, the result is false and the rest is unsent.
    while (!bytes.isEmpty() && m_fd >= 0) {
        const qint64 n = sendSome(bytes);
        if (n < 0)
            return false;
        bytes = bytes.sliced(n);
        if (!bytes.isEmpty()) {
            pollfd p{m_fd, POLLOUT, 0};
            // The poll timeout is at least 1 ms, so under a millisecond left does not turn into a
            // zero-time poll.
            if (deadline.hasExpired() ||
                ::poll(&p, 1, static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
                return false;
        }
    }
    return bytes.isEmpty();
}

qint64 RawLineClient::sendSome(QByteArrayView bytes)
{
    if (m_fd < 0)
        return -1;
    const ssize_t n =
        ::send(m_fd, bytes.data(), static_cast<size_t>(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0)
        return n;
    // A full buffer or an interrupted call counts as 0 bytes sent, and any other error is -1.
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

std::optional<QByteArray> RawLineClient::nextLine(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // m_from marks where unread data starts, so taking a line only advances it. The buffer is
        // compacted only before the next read.
        const qsizetype end = m_buffer.indexOf("\r\n", m_from);
        if (end >= 0) {
            QByteArray line = m_buffer.mid(m_from, end - m_from);
            m_from = end + 2;
            return line;
        }
        // Lines already buffered are still returned after the socket has closed.
        if (m_fd < 0 || deadline.hasExpired())
            return std::nullopt;
        m_buffer.remove(0, m_from);
        m_from = 0;
        pollfd p{m_fd, POLLIN, 0};
        // A poll that times out or is interrupted loops back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
            continue;
        const qsizetype had = m_buffer.size();
        // Reads straight into spare room at the end of the buffer, then trims the buffer to what
        // actually arrived.
        m_buffer.resize(had + 65536);
        const ssize_t n = ::recv(m_fd, m_buffer.data() + had, 65536, 0);
        m_buffer.resize(had + std::max<ssize_t>(n, 0));
        // End of stream or a real error closes the socket, while EINTR leaves it open for another
        // try.
        if (n <= 0 && !(n < 0 && errno == EINTR))
            close();
    }
}

void RawLineClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

FloodConsole::FloodConsole(quint16 port)
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the fixed port be bound again right after an earlier test closed it.
    const int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure m_listen is -1 and no thread starts, so waitConnected returns false after its
    // timeout.
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_listen, 4) != 0) {
        ::close(m_listen);
        m_listen = -1;
        return;
    }
    // The thread accepts one connection only and serves it until it ends.
    m_thread = std::thread([this] { run(); });
}

FloodConsole::~FloodConsole()
{
    {
        // Setting the stop flag under the mutex means run either sees it before keeping the
        // connection, or has already stored the connection where this shutdown reaches it.
        std::lock_guard lock(m_mutex);
        m_stop = true;
        if (m_connection >= 0)
            ::shutdown(m_connection, SHUT_RDWR); // ends a blocked send
    }
    if (m_listen >= 0)
        ::shutdown(m_listen, SHUT_RDWR); // ends a blocked accept
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        ::close(m_listen);
}

QByteArray FloodConsole::floodLine(int i)
{
    // Every line is 58 bytes, 60 with CR LF; e.g. i = 42 gives ">LOG:0000042,I," followed by 43 x
    // characters.
    QByteArray line = ">LOG:" + QByteArray::number(i).rightJustified(7, '0') + ",I,";
    return line + QByteArray(58 - line.size(), 'x');
}

bool FloodConsole::waitConnected(int timeoutMs)
{
    return waitFor([this] { return m_connected.load(); }, std::chrono::milliseconds(timeoutMs));
}

void FloodConsole::flood(int lines)
{
    std::lock_guard lock(m_mutex);
    // The request is a total line count, not an increment: a later, larger request sends only the
    // lines beyond those already sent.
    m_total = qint64(lines) * 60;
    m_requested = lines;
}

void FloodConsole::run()
{
    // Blocks in accept until the service connects or the destructor shuts down the listening
    // socket.
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_connection = fd;
        // The connection is stored before the stop check, so a destructor that runs after this
        // block can shut it down.
        if (m_stop) {
            ::close(fd);
            return;
        }
    }
    const auto sendBlock = [fd](const QByteArray &block) {
        const char *p = block.constData();
        qsizetype left = block.size();
        while (left > 0) {
            const ssize_t n = ::send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return qsizetype(-1);
            p += n;
            left -= n;
        }
        return block.size();
    };
    // A failed greeting leaves m_connected false, so the loop never runs.
    m_connected = sendBlock(">INFO:flood console\r\n") > 0;
    int sent = 0;
    while (m_connected) {
        int requested;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                break;
            requested = m_requested;
        }
        if (sent >= requested) {
            // Waiting for a request; the console reads nothing (the service sends it nothing here).
            pollfd p{fd, POLLRDHUP, 0};
            // Polls 20 ms at a time for the peer's hang-up, so a closed service ends the thread
            // while it waits for a request.
            if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                break;
            continue;
        }
        QByteArray block;
        // Sends at most 1000 lines per block and checks the stop flag and the request between
        // blocks. A block stays in send while the peer is not reading.
        const int upTo = std::min(requested, sent + 1000);
        block.reserve((upTo - sent) * 60);
        for (int i = sent; i < upTo; ++i)
            block += floodLine(i) + "\r\n";
        if (sendBlock(block) < 0)
            break;
        sent = upTo;
        // m_written counts bytes and grows only after a whole block has gone out.
        m_written += block.size();
    }
    std::lock_guard lock(m_mutex);
    // Cleared under the mutex before closing, so the destructor does not shut down a descriptor
    // that is closed.
    m_connection = -1;
    ::close(fd);
}

bool ServiceProgram::start(const QString &openvpnPath, const QString &configFolder, QString *why, Ready ready)
{
    const QString program = m_folder.path() + QStringLiteral("/Quarvoserv");
    // The program is copied into the object's own folder, and QFile::copy fails when a file is
    // already there.
    if (!QFile::copy(qEnvironmentVariable("QUARVO_BIN_DIR") + QStringLiteral("/Quarvoserv"), program)) {
        *why = QStringLiteral("cannot copy the built Quarvoserv");
        return false;
    }
    QProcess install;
    // The copied program installs itself first, and only exit code 0 within 20 s counts as
    // success.
    install.start(program, {QStringLiteral("/INSTALL"), QStringLiteral("/SILENT")});
    if (!install.waitForFinished(20000) || install.exitCode() != 0) {
        *why = QStringLiteral("INSTALL failed");
        return false;
    }
    RegistryKey reg(Hive::LocalMachine);
    reg.openKey(QStringLiteral("\\Software\\Veltrana\\Vanterm"), true);
    reg.writeString(QStringLiteral("ovpn_exe_path"), openvpnPath);
    reg.writeString(QStringLiteral("ovpn_config_path"), configFolder);
    reg.writeString(QStringLiteral("ovpn_pri"), QStringLiteral("NORMAL_PRIORITY_CLASS"));
    m_process.setProgram(program);
    // Forwarded channels send the service's output into the test's own output.
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    m_process.start();
    if (!m_process.waitForStarted(5000)) {
        *why = QStringLiteral("the program did not start");
        return false;
    }
    // Bounded: the service listens within a moment of starting.
    if (ready == Ready::Listening) {
        // Readiness here is the log line "service started (" appearing in the log at logPath().
        if (waitFor([this] { return !logLinesWith(logPath(), "service started (").isEmpty(); },
                    std::chrono::milliseconds(10000)))
            return true;
        *why = QStringLiteral("the service did not start listening");
        return false;
    }
    // Otherwise the code makes up to 50 tries, each a connect of up to 200 ms, a wait of up to 1 s
    // for the greeting and a 100 ms pause. Since a refused connect uses its full 200 ms, the wait
    // lasts about 15 to 65 s.
    for (int attempt = 0; attempt < 50; ++attempt) {
        LineClient probe;
        if (probe.connectTo(7800, 200) && probe.nextLine(1000) == QByteArray("Welcome to Quarvo server"))
            return true;
        // A wait on a condition that never holds serves as a 100 ms pause.
        waitFor([] { return false; }, std::chrono::milliseconds(100));
    }
    *why = QStringLiteral("the service did not answer on 127.0.0.1:7800");
    return false;
}

void ServiceProgram::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

qint64 peakMemoryKiB(qint64 pid)
{
    // VmHWM is the peak resident set size in kB. The result is -1 when no such line is found.
    for (const QByteArray &line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

QByteArray talkAsNobody(quint16 port)
{
    QProcess p;
    // Runs bash as nobody through setpriv, opens a TCP connection on descriptor 3, sends version
    // and exit, then prints up to 5 s of the answer. The trap ignores SIGPIPE, so a closed
    // connection does not kill the shell.
    p.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "bash", "-c",
                        QString("trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/%1 && "
                                "{ printf 'version\\r\\nexit\\r\\n' >&3; timeout 5 cat <&3; }")
                            .arg(port)});
    waitFor([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(10));
    // A process still running after 10 s is killed, and its output so far is returned either way.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(1000);
    }
    return p.readAllStandardOutput();
}

} // namespace quarvo::test
