/*
 * Decides, before a connection, whether the VPN server can be reached and on which of three ports.
 * CheckReachability first resolves the server name, unless checks are off, a proxy is used or the
 * name is already an IPv4 address. It then probes the fixed port, or each port in turn, either
 * directly with ProbeVpnPort or through a static HTTP proxy with ProbeProxyPort, and reports
 * failures through errorMessage. The socket and lookup handlers only set flags and emit changed,
 * and waitTimerout runs the event loop until the watched flag is set or Timerout fires.
 * OverrideSystemProxyDetection stands apart and edits two binary values under the current user's
 * Internet Settings connections key.
 */
#include "client/connection/reachability.h"

#include "client/core/textcodec.h"
#include "client/core/waits.h"
#include "platform/registry.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <cctype>

namespace quarvo::client {

namespace {

const int kProbeReplyLength = 0x1A; // a server hard-reset without TLS authentication
const int kHttpTimeoutMs = 30000;

void systemLookup(const QString &name, std::function<void(bool)> done)
{
    QHostInfo::lookupHost(name, [done = std::move(done)](const QHostInfo &info) {
        done(info.error() == QHostInfo::NoError && !info.addresses().isEmpty());
    });
}

} // namespace

TReachability::TReachability(const tGlobal &settings, QObject *parent)
    : QObject(parent), m_settings(settings), WSocket(new QTcpSocket(this))
{
    // The port check decides itself whether a proxy is in the way (ProbeProxyPort); the proxy the program
    // sets for the browser must not route its probes.
    WSocket->setProxy(QNetworkProxy::NoProxy);
    // Each of the three VpnPorts texts becomes a port number; a text that is not a number gives
    // port 0.
    for (size_t i = 0; i < m_vpnPorts.size(); ++i)
        m_vpnPorts[i] = VpnPorts[i].toUShort();
    m_questions.lookupHost = systemLookup;
    Timerout.setSingleShot(true);
    Timerout.setTimerType(Qt::PreciseTimer);
    connect(&Timerout, &QTimer::timeout, this, [this] {
        TimedOut = true;
        Q_EMIT changed();
    });
    // The connect-finished event counts whatever its outcome: a refused port is found out by the
    // reply wait's time-out, as with any port that does not answer.
    connect(WSocket, &QTcpSocket::connected, this, [this] {
        ProbeConnected = true;
        Q_EMIT changed();
    });
    connect(WSocket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (WSocket->state() != QAbstractSocket::ConnectedState)
            ProbeConnected = true;
        Q_EMIT changed();
    });
    connect(WSocket, &QTcpSocket::readyRead, this, [this] {
        // Collect the reply until its length prefix is complete: a reply may come in several pieces.
        ProbeBuffer += WSocket->read(1023 - ProbeBuffer.size() > 0 ? 1023 - ProbeBuffer.size() : 0);
        WSocket->readAll();
        ProbeBytes = int(ProbeBuffer.size());
        Q_EMIT changed();
    });
}

TReachability::~TReachability()
{
    WSocket->abort();
}

void TReachability::setQuestions(Questions questions)
{
    // A Questions value without a lookup function keeps the system lookup, so lookupHost is never
    // empty when it is called.
    if (!questions.lookupHost)
        questions.lookupHost = systemLookup;
    m_questions = std::move(questions);
}

bool TReachability::waitTimerout(const std::function<bool()> &done)
{
    // TimedOut is cleared here so that an earlier wait's time-out cannot end this wait.
    TimedOut = false;
    Timerout.start(m_timeroutMs);
    // The WaitUntil limit is one second longer than Timerout, so normally the timer ends the wait
    // by setting TimedOut.
    WaitUntil([&] { return done() || TimedOut; }, m_timeroutMs + 1000, {{this, &TReachability::changed}});
    Timerout.stop();
    // done is asked again after the wait, so a condition that came true together with the time-out
    // still counts as success.
    return done();
}

QByteArray TReachability::ProbePacket()
{
    static const unsigned char bytes[16] = {0x00, 0x0E, 0x38, 0xC9, 0x6B, 0x92, 0xE0, 0x84,
                                            0x98, 0x6C, 0xB6, 0x00, 0x00, 0x00, 0x00, 0x00};
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

int TReachability::portNumber(int index) const
{
    if (index < 0 || index > 2)
        index = 0;
    return m_vpnPorts[size_t(index)];
}

bool TReachability::CheckReachability(int &portIndex)
{
    const tGlobal &g = m_settings;
    TimedOut = false;

    const bool viaProxy = g.use_proxy != QLatin1String("none");
    // No lookup is made when checks are off, when a proxy resolves the name, or when
    // vpnServerDNSIP is already an IPv4 address. In those cases NameLookupState 1 lets the probes
    // go ahead.
    if (g.dont_dnscheck || viaProxy || IsIPv4Address(g.vpnServerDNSIP)) {
        NameLookupState = 1;
    } else {
        // -1 means pending, 0 failed and 1 resolved. A lookup still pending when Timerout fires
        // leaves -1 and is reported as an unresolved name.
        NameLookupState = -1;
        QPointer<TReachability> self(this);
        auto *token = new QObject(this); // a lookup that ends after the time-out finds nobody to tell
        m_questions.lookupHost(g.vpnServerDNSIP, [self, token = QPointer<QObject>(token)](bool resolved) {
            if (!self || !token)
                return;
            self->NameLookupState = resolved ? 1 : 0;
            Q_EMIT self->changed();
        });
        waitTimerout([this] { return NameLookupState != -1; });
        // Deleting the token nulls its QPointer in the callback, so a lookup that answers later
        // changes nothing; self covers the case where this object itself is gone.
        delete token;
    }
    if (NameLookupState != 1) {
        Q_EMIT errorMessage(
            QStringLiteral("The name for the ") + g.DisplayName +
            QStringLiteral(".net server could not be resolved.\r\nPlease check your DNS network settings."));
        return false;
    }

    // With name checks off or a proxy in use, the probes go to vpnServerCheckIP; otherwise they go
    // to the name that was just resolved.
    const QString target = (g.dont_dnscheck || viaProxy) ? g.vpnServerCheckIP : g.vpnServerDNSIP;
    // A use_proxy value other than "none" and "static" probes nothing, so the check ends in the
    // failure message.
    const bool direct = g.use_proxy == QLatin1String("none");
    const bool staticProxy = g.use_proxy == QLatin1String("static");
    // ProbeProxyPort returns true only for statuses below 400 and stores that status first. After
    // it succeeds, only 200 passes here, so a 1xx or 3xx answer still fails.
    auto proxyAnswered = [this] { return m_httpStatus == 0 || m_httpStatus == 200; };

    if (g.port_choice == 0) {
        // An out-of-range port setting probes the first port and names that port in the message.
        const int index = (g.port >= 0 && g.port <= 2) ? g.port : 0;
        const int port = portNumber(index);
        if (direct && ProbeVpnPort(port, target)) {
            portIndex = g.port;
            return true;
        }
        if (staticProxy && ProbeProxyPort(port, target) && proxyAnswered()) {
            portIndex = g.port;
            return true;
        }
        Q_EMIT errorMessage(
            QStringLiteral("The selected port ") + VpnPorts[index] +
            QStringLiteral(
                " maybe blocked from your firewall.\r\nPlease do manual settings, for example Port "
                "autodetect or/and HTTP Proxy!"));
        return false;
    }
    if (g.port_choice == 1) {
        // Autodetect tries all three ports directly first, then all three through the proxy, and
        // reports the first index that answers.
        if (direct) {
            for (int i = 0; i < 3; ++i)
                if (ProbeVpnPort(portNumber(i), target)) {
                    portIndex = i;
                    return true;
                }
        }
        if (staticProxy) {
            for (int i = 0; i < 3; ++i)
                if (ProbeProxyPort(portNumber(i), target) && proxyAnswered()) {
                    portIndex = i;
                    return true;
                }
        }
        Q_EMIT errorMessage(QStringLiteral("There is no available port to connect to the ") + g.DisplayName +
                            QStringLiteral(".net server.\r\nPlease check the connectivity with the tool ") +
                            g.ManufacturerCheckTool +
                            QStringLiteral(". You can download\r\nthat tool from ") + g.ManufacturerWEB +
                            QStringLiteral("."));
        return false;
    }
    // Any other port_choice fails without a message.
    return false;
}

bool TReachability::IsProbeReply(const QByteArray &reply)
{
    // The second byte gives the length of what follows the two-byte prefix, so a reply is complete
    // at 2 + 0x1A = 28 bytes; extra bytes are accepted.
    return reply.size() > 2 && quint8(reply.at(1)) == kProbeReplyLength &&
           reply.size() >= 2 + kProbeReplyLength;
}

int TReachability::ProxyAnswerStatus(const QByteArray &answer)
{
    // "HTTP/1.x 200 Connection established"
    const QList<QByteArray> words = answer.left(answer.indexOf("\r\n")).split(' ');
    if (words.size() < 2 || !words[0].startsWith("HTTP/"))
        return -1;
    // A status is three digits, the first of them 1 to 5.
    const QByteArray &code = words[1];
    // Examples: "HTTP/1.1 407 Proxy Authentication Required" gives 407, while "HTTP/1.0 600 x" and
    // "HTTP/1.0 20 x" give -1.
    if (code.size() != 3 || code[0] < '1' || code[0] > '5' || !std::isdigit(uchar(code[1])) ||
        !std::isdigit(uchar(code[2])))
        return -1;
    return code.toInt();
}

bool TReachability::ProbeVpnPort(int port, const QString &target)
{
    // With RetryPortCheck at zero or below, no attempt is made, 0 attempts are reported and the
    // port counts as unreachable.
    const int attempts = m_settings.RetryPortCheck;
    bool success = false;
    int made = 0;
    for (int attempt = 0; attempt < attempts && !success; ++attempt) {
        ProbeBytes = 0;
        ProbeBuffer.clear();
        ProbeConnected = false;
        WSocket->abort();
        WSocket->connectToHost(target, quint16(port));
        // A connect error also sets ProbeConnected, so this wait fails only when nothing at all
        // happened within the time limit.
        if (!waitTimerout([this] { return ProbeConnected; }))
            return false; // no connection at all: give up at once, no count shown
        // The packet is sent only over an established connection. After a refused connect, the
        // reply wait below runs out its time and the attempt fails.
        if (WSocket->state() == QAbstractSocket::ConnectedState)
            WSocket->write(ProbePacket());
        success = waitTimerout([this] { return IsProbeReply(ProbeBuffer.left(ProbeBytes)); });
        WSocket->abort();
        QCoreApplication::processEvents(); // let the close take effect before the next attempt
        ++made;
    }
    Q_EMIT attemptsMade(made);
    return success;
}

bool TReachability::ProbeProxyPort(int port, const QString &target)
{
    const tGlobal &g = m_settings;
    m_httpStatus = 0;
    const QByteArray authority = (target + QLatin1Char(':') + QString::number(port)).toUtf8();
    bool ok = false;
    const quint16 proxyPort = g.proxy_port.trimmed().toUShort(&ok);
    // A proxy port that is not a number from 0 to 65535, or an empty proxy name, fails before any
    // connection is made and leaves m_httpStatus at 0.
    if (!ok || g.proxy_name.isEmpty())
        return false;

    // One CONNECT exchange; the answer's status line is all that matters (no TLS follows).
    auto exchange = [&](const QByteArray &authorization) -> int {
        QTcpSocket socket;
        socket.setProxy(QNetworkProxy::NoProxy); // it speaks to the proxy itself
        bool done = false;
        QByteArray answer;
        QObject::connect(&socket, &QTcpSocket::connected, &socket, [&] {
            QByteArray request = "CONNECT " + authority + " HTTP/1.0\r\nHost: " + authority +
                                 "\r\nConnection: Keep-Alive\r\nAccept-Language: en, de\r\n";
            if (!authorization.isEmpty())
                request += "Proxy-Authorization: Basic " + authorization + "\r\n";
            request += "\r\n";
            socket.write(request);
        });
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] {
            answer += socket.readAll();
            // The answer is judged once its head ends with a blank line or once it passes 16 KiB,
            // whichever comes first; a socket error also ends the wait.
            if (answer.contains("\r\n\r\n") || answer.size() > 16384)
                done = true;
            Q_EMIT changed();
        });
        QObject::connect(&socket, &QAbstractSocket::errorOccurred, &socket,
                         [&](QAbstractSocket::SocketError) {
                             done = true;
                             Q_EMIT changed();
                         });
        socket.connectToHost(g.proxy_name, proxyPort);
        // Each exchange may wait up to 30 seconds. The socket handlers emit changed, which makes
        // the wait check done again.
        WaitUntil([&] { return done; }, kHttpTimeoutMs, {{this, &TReachability::changed}});
        socket.abort();
        // A timed-out or empty answer gives -1 here.
        return ProxyAnswerStatus(answer);
    };

    const auto [user, password] =
        m_questions.proxyCredentials ? m_questions.proxyCredentials() : std::pair<QString, QString>();
    int status = exchange(QByteArray());
    // A second exchange, on a new connection, is made only after a 407 and only when a user name
    // or password is known. The credentials go as Base64 of the UTF-8 text "user:password".
    if (status == 407 && !(user.isEmpty() && password.isEmpty()))
        status = exchange((user + QLatin1Char(':') + password).toUtf8().toBase64());
    // An unreadable answer fails and leaves m_httpStatus at 0; any other status is kept for
    // CheckReachability's proxyAnswered check.
    if (status < 0)
        return false;
    m_httpStatus = status;
    return status < 400;
}

bool TReachability::OverrideSystemProxyDetection()
{
    RegistryKey key(Hive::CurrentUser);
    if (!key.openKey(
            QStringLiteral("\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections"),
            true)) {
        Q_EMIT errorMessage(
            QStringLiteral("Could not open the Registry (6).\r\nYou need Administrator rights for this "
                           "program or this may be an error with 32/64Bit OS."));
        return false;
    }
    auto patch = [&](const QString &name, quint8 andByte4, quint8 orByte4) {
        // A missing value, or one shorter than 9 bytes, is left unchanged, because bytes 4 and 8
        // are written.
        if (!key.valueExists(name))
            return;
        QByteArray value = key.readBinary(name);
        if (value.size() < 9)
            return;
        // Byte 4 is masked with andByte4 and then has orByte4 set. The first call below sets bit
        // 0; the second clears bit 0 and sets bit 2.
        value[4] = char((quint8(value[4]) & andByte4) | orByte4);
        value[8] = char(quint8(value[8]) & 0xF7); // automatic detection of settings off
        key.writeBinary(name, value);
    };
    patch(QStringLiteral("DefaultConnectionSettings"), 0xFF, 0x01);
    patch(QStringLiteral("SavedLegacySettings"), 0xFE, 0x04);
    key.closeKey();
    // true is returned once the key has opened, whether or not either value existed to be patched.
    return true;
}

} // namespace quarvo::client
