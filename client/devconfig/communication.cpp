/*
 * Drives one UDP socket that sends configuration telegrams and collects the devices' replies.
 * Replies come in through readPending and UDPRead, which sort each datagram, keep the last stored
 * reply and set m_arrived, which ends WaitForTelegram's nested wait. request is the common path
 * for one device: activate, send, wait, copy the reply, deactivate, then read the reply text.
 * TransferFile chains the start, block and end requests. Each SendTelegram clears the reply state,
 * so a wait can only be ended by a reply that came after the last send.
 */
#include "client/devconfig/communication.h"

#include "client/core/datagrams.h"
#include "client/core/netadapters.h"
#include "client/core/waits.h"
#include "platform/lansocket.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QTimer>
#include <QUdpSocket>

namespace quarvo::client {

namespace {

constexpr int MemoLimit = 5000; // lines kept for the debug window
// Discovery answers one scan takes: far more routers than any local network holds. Further answers (a
// flood from the network) are dropped, so the device list and the memory it takes stay bounded.
constexpr int DiscoveryLimit = 1024;

// Returns the name of the first adapter whose IP text equals `address`, or "" when the adapter
// list cannot be read or no adapter matches.
QString defaultInterfaceLookup(const QString &address)
{
    tNetworkInterfaceList list;
    if (GetNetworkInterfaces(list))
        for (const tNetworkInterface &adapter : list)
            if (adapter.IpAddress == address)
                return adapter.Name;
    return {};
}

} // namespace

// The lookup starts as the system adapter list, and readyRead is connected once here, so every
// datagram on the socket reaches UDPRead whatever address it is bound to later.
TFrm_Communication::TFrm_Communication(QObject *parent)
    : QObject(parent), m_socket(new QUdpSocket(this)), m_interfaceLookup(defaultInterfaceLookup)
{
    // Telegrams go straight to the local network: the browser's proxy, set for the whole program, must not
    // apply (Qt refuses to bind a UDP socket behind an HTTP proxy).
    m_socket->setProxy(QNetworkProxy::NoProxy);
    connect(m_socket, &QUdpSocket::readyRead, this, &TFrm_Communication::readPending);
}

TFrm_Communication::~TFrm_Communication()
{
    m_deviceFound = nullptr;
    m_socket->close();
}

void TFrm_Communication::setInterfaceLookup(std::function<QString(const QString &)> lookup)
{
    // An empty function falls back to the default, so m_interfaceLookup can always be called;
    // activate calls it without checking.
    m_interfaceLookup = lookup ? std::move(lookup) : defaultInterfaceLookup;
}

bool TFrm_Communication::isActive() const
{
    return m_socket->state() == QAbstractSocket::BoundState;
}

QString TFrm_Communication::activeText() const
{
    // "1" or "0", used only in memo lines.
    return isActive() ? QStringLiteral("1") : QStringLiteral("0");
}

void TFrm_Communication::memo(const QString &line)
{
    m_memo << line;
    // Trims the oldest lines: when the 5001st line arrives, the first one is removed, so the list
    // holds at most MemoLimit lines.
    if (m_memo.size() > MemoLimit)
        m_memo.remove(0, m_memo.size() - MemoLimit);
    Q_EMIT memoAdded(line);
}

void TFrm_Communication::SetTelegramServer(bool active, const QString &localAddress)
{
    if (active) {
        // Always closes first, because activate returns at once when the socket is already bound,
        // even to another address.
        deactivate();
        // An empty address means the any-address.
        m_bindAddress = localAddress.isEmpty() ? QStringLiteral("0.0.0.0") : localAddress;
        activate();
    } else {
        deactivate();
    }
    // When deactivating, `localAddress` is not stored: m_bindAddress keeps the last address set,
    // and a later activate binds to that one again.
    memo(QStringLiteral("Server: Active = %1, IP = %2").arg(activeText(), m_bindAddress));
    // Every call clears the found-device handler, so CMD_ReadAll must come after
    // SetTelegramServer(true, ...), or its handler is dropped at once.
    m_deviceFound = nullptr;
}

// Devices answer by broadcast, and Linux gives a broadcast only to sockets bound to the any-address: the
// socket is bound to the any-address on the adapter's interface, and sends from the adapter's address.
bool TFrm_Communication::activate()
{
    // Keeps the current binding whatever m_bindAddress now holds.
    if (isActive())
        return true;
    // Sending from a fixed address only applies when the interface socket below succeeds; on every
    // other path it stays null and the system picks the source.
    m_sendFrom = QHostAddress();
    const QHostAddress address(m_bindAddress);
    // Text that does not parse as an address gives a null address and is treated like 0.0.0.0.
    // ShareAddress and ReuseAddressHint let other sockets use the same local port.
    if (address.isNull() || address == QHostAddress::AnyIPv4) {
        m_socket->bind(QHostAddress::AnyIPv4, m_endpoints.localPort,
                       QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
    } else {
        const QString device = m_interfaceLookup(m_bindAddress);
        QString error = QStringLiteral("no interface has this address");
        // -1 stands for "no socket" when no interface holds the address; `error` then keeps the
        // text set just above.
        const int fd =
            device.isEmpty() ? -1 : lansocket::openInterfaceUdpSocket(device, m_endpoints.localPort, &error);
        // The socket opened on the interface is handed to the Qt socket as already bound, so
        // readyRead and writeDatagram work on it as usual.
        if (fd >= 0 && m_socket->setSocketDescriptor(fd, QAbstractSocket::BoundState, QIODevice::ReadWrite)) {
            m_sendFrom = address;
        } else {
            // Without the interface only the address itself can be bound: answers sent by broadcast
            // will not be heard.
            lansocket::closeSocket(fd);
            memo(QStringLiteral("Server: %1 (%2), bound to the address only").arg(error, m_bindAddress));
            m_socket->bind(address, m_endpoints.localPort,
                           QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
        }
    }
    // Covers the any-address bind and the address-only fallback alike; the caller still sees the
    // result through isActive.
    if (!isActive())
        memo(QStringLiteral("Server: cannot bind %1:%2: %3")
                 .arg(m_bindAddress)
                 .arg(m_endpoints.localPort)
                 .arg(m_socket->errorString()));
    return isActive();
}

void TFrm_Communication::deactivate()
{
    m_socket->close();
}

bool TFrm_Communication::SendTelegram(const QHostAddress &host, quint16 port, quint8 telegramClass,
                                      quint8 command, const QByteArray &data)
{
    // Clears the reply before sending, so a reply to an earlier telegram cannot end the coming
    // wait.
    m_arrived = false;
    m_lastReply.clear();
    activate();
    memo(QStringLiteral("Send CMD: Active = %1, IP = %2 to %3:%4")
             .arg(activeText(), m_bindAddress, host.toString())
             .arg(port));
    // The keep-alive target is recorded even when sending fails below.
    m_keepAliveHost = host;
    m_keepAlivePort = port;
    if (!isActive())
        return false;
    QNetworkDatagram datagram(telegram::Build(telegramClass, command, data), host, port);
    // When the socket sits on an interface, the bound address is given as the source of the
    // telegram.
    if (!m_sendFrom.isNull())
        datagram.setSender(m_sendFrom);
    // writeDatagram returns -1 on failure; any other value counts as sent.
    return m_socket->writeDatagram(datagram) >= 0;
}

// Unlike SendTelegram, this leaves m_arrived and m_lastReply alone, so keep-alives sent during a
// wait do not throw away a reply that has arrived.
bool TFrm_Communication::SendKeepAlive(const QHostAddress &host, quint16 port)
{
    activate();
    memo(QStringLiteral("Send KeepAlive: Active = %1, IP = %2 to %3:%4")
             .arg(activeText(), m_bindAddress, host.toString())
             .arg(port));
    if (!isActive())
        return false;
    QNetworkDatagram datagram(telegram::Build(telegram::ClassKeepAlive, telegram::CmdKeepAlive), host, port);
    if (!m_sendFrom.isNull())
        datagram.setSender(m_sendFrom);
    return m_socket->writeDatagram(datagram) >= 0;
}

bool TFrm_Communication::WaitForTelegram(int timeoutMs)
{
    // A reply that arrived before the wait began, for example while another handler ran, counts at
    // once.
    if (m_arrived)
        return true;
    // Long waits keep the path through firewalls and address translators open.
    QTimer keepAlive;
    connect(&keepAlive, &QTimer::timeout, this, [this] { SendKeepAlive(m_keepAliveHost, m_keepAlivePort); });
    // The interval is at least 1 ms, so a zero or negative setting cannot make the timer fire on
    // every turn of the event loop.
    keepAlive.start(std::max(1, m_timing.keepAliveMs));
    // AbortWaits only raises the counter, so every wait running at that moment, including nested
    // ones, sees its snapshot differ and ends.
    const int aborts = m_abortCount;
    WaitUntil([&] { return m_arrived || aborts != m_abortCount; }, timeoutMs,
              {{this, &TFrm_Communication::telegramArrived}, {this, &TFrm_Communication::waitsAborted}});
    // An aborted wait is reported as unanswered even when a reply also arrived.
    return m_arrived && aborts == m_abortCount;
}

void TFrm_Communication::AbortWaits()
{
    ++m_abortCount;
    Q_EMIT waitsAborted();
}

void TFrm_Communication::readPending()
{
    // A turn at a time: a flood of telegrams must not hold the event loop (and the user's windows).
    TakeDatagrams(*m_socket, [this](const QNetworkDatagram &datagram) { UDPRead(datagram.data()); });
}

void TFrm_Communication::UDPRead(const QByteArray &datagram)
{
    using telegram::ReplyKind;
    // Unrecognized datagrams are logged and otherwise ignored: they neither end a wait nor replace
    // the stored reply.
    const ReplyKind kind = telegram::Classify(datagram);
    if (kind == ReplyKind::Unrecognized) {
        memo(QStringLiteral("UDPRead: unrecognized telegram"));
        return;
    }
    memo(QStringLiteral("UDPRead: CMD%1:%2")
             .arg(static_cast<quint8>(datagram[2]))
             .arg(static_cast<quint8>(datagram[3])));
    // Only the kinds IsStored accepts replace m_lastReply; the others can still end a wait.
    if (telegram::IsStored(kind))
        m_lastReply = datagram;
    const bool endsWait = telegram::EndsWait(datagram);
    if (kind == ReplyKind::Discovery) {
        // The list gets one entry per parsed answer. When it reaches 1024, an empty entry is
        // appended, which makes 1025, so the note is logged once and every later answer in this
        // scan is dropped.
        if (m_seenAddresses.size() >= DiscoveryLimit) {
            if (m_seenAddresses.size() == DiscoveryLimit) {
                memo(QStringLiteral("UDPRead: more than %1 devices answered; further answers are dropped")
                         .arg(DiscoveryLimit));
                m_seenAddresses << QString(); // noted once
            }
            return;
        }
        QStringList lines;
        const std::optional<tunitdata> unit = telegram::ParseDiscoveryAnswer(datagram, &lines);
        for (const QString &line : lines)
            memo(line);
        if (unit) {
            // The handler and the warning may run event loops of their own: the reply state is set first.
            if (endsWait) {
                m_arrived = true;
                Q_EMIT telegramArrived();
            }
            if (m_deviceFound) {
                // The handler runs from a copy: if it replaces or clears m_deviceFound, the
                // function that is running is not destroyed.
                const DeviceFoundHandler handler = m_deviceFound;
                handler(*unit);
            }
            // The check runs before the append, so the second device with the same address raises
            // the warning, and so does each one after it.
            const bool duplicate = m_seenAddresses.contains(unit->IPAddress);
            m_seenAddresses << unit->IPAddress;
            if (duplicate)
                Q_EMIT warning(QStringLiteral("Attention"),
                               QStringLiteral("Attention: There are Devices with the same IP-Address!"));
            return;
        }
    }
    // Reached by replies other than discovery answers, and by discovery answers that could not be
    // parsed.
    if (endsWait) {
        m_arrived = true;
        Q_EMIT telegramArrived();
    }
}

void TFrm_Communication::CMD_ReadAll(DeviceFoundHandler handler)
{
    // The seen list is cleared, so duplicate addresses and the limit count within one scan only.
    m_deviceFound = std::move(handler);
    m_seenAddresses.clear();
    // No wait here: answers arrive through UDPRead and go to the handler for as long as the socket
    // stays bound.
    SendTelegram(m_endpoints.remote, m_endpoints.remotePort, telegram::ClassReadAll, telegram::CmdReadAll,
                 {});
}

bool TFrm_Communication::request(const QString &serial, quint8 telegramClass, quint8 command,
                                 const QByteArray &extra, int waitMs, bool withText, QString *text)
{
    activate();
    const bool sent = SendTelegram(m_endpoints.remote, m_endpoints.remotePort, telegramClass, command,
                                   telegram::SerialBytes(serial) + extra);
    // Without a sent telegram there is no wait, and the result is false.
    const bool answered = sent && WaitForTelegram(waitMs);
    // The reply is copied before the socket is deactivated.
    const QByteArray reply = m_lastReply;
    // Every request ends with the socket closed and the found-device handler cleared; a caller
    // that sends again relies on SendTelegram's own activate.
    SetTelegramServer(false, m_bindAddress);
    // The text is read only from an answered reply; otherwise `*text` is left as the caller passed
    // it.
    if (answered && withText) {
        const QString replyText = telegram::ReplyText(reply);
        memo(replyText);
        if (text)
            *text = replyText;
    }
    return answered;
}

bool TFrm_Communication::CMD_GetSerialNumber(const QString &serial, QString *text)
{
    return request(serial, telegram::ClassRead, telegram::CmdGetSerialNumber, {}, m_timing.replyWaitMs, true,
                   text);
}

bool TFrm_Communication::CMD_GetIPAddress(const QString &serial, QString *text)
{
    return request(serial, telegram::ClassRead, telegram::CmdGetIPAddress, {}, m_timing.replyWaitMs, true,
                   text);
}

bool TFrm_Communication::CMD_GetFirmwareVersion(const QString &serial, QString *text)
{
    return request(serial, telegram::ClassRead, telegram::CmdGetFirmwareVersion, {}, m_timing.replyWaitMs,
                   true, text);
}

void TFrm_Communication::CMD_Reboot(const QString &serial)
{
    // The result is discarded, but the call still waits up to replyWaitMs for an answer.
    request(serial, telegram::ClassControl, telegram::CmdReboot, {}, m_timing.replyWaitMs, false, nullptr);
}

bool TFrm_Communication::CMD_ExecCommand(const QString &serial, const QString &commandLine, int timeoutMs,
                                         QString *output)
{
    QString text;
    // Takes the caller's timeout instead of replyWaitMs; `output` is set to "" when the device did
    // not answer.
    const bool answered = request(serial, telegram::ClassControl, telegram::CmdExecCommand,
                                  telegram::TextBytes(commandLine), timeoutMs, true, &text);
    if (output)
        *output = text;
    return answered;
}

bool TFrm_Communication::CMD_StartFileTransfer(const QString &serial, const QString &fileName)
{
    // The file name is encoded with SerialBytes, the same encoding as the serial number in front
    // of it.
    return request(serial, telegram::ClassFileTransfer, telegram::CmdStartFileTransfer,
                   telegram::SerialBytes(fileName), m_timing.replyWaitMs, false, nullptr);
}

bool TFrm_Communication::CMD_ContFileTransfer(const QString &serial, const QByteArray &block)
{
    return request(serial, telegram::ClassFileTransfer, telegram::CmdContFileTransfer, block,
                   m_timing.replyWaitMs, false, nullptr);
}

bool TFrm_Communication::CMD_EndFileTransfer(const QString &serial)
{
    return request(serial, telegram::ClassFileTransfer, telegram::CmdEndFileTransfer, {},
                   m_timing.replyWaitMs, false, nullptr);
}

// Each block is its own request with its own wait, and the first unanswered request stops the
// transfer. An empty file sends only the start and end telegrams.
bool TFrm_Communication::TransferFile(const QString &serial, const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    if (!telegram::IsValidDeviceFileName(name)) {
        memo(QStringLiteral("TransferFile: refused, not a valid device file name: %1").arg(name));
        return false;
    }
    // The file is opened before the device is told of it, so a missing file leaves no transfer open.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        memo(QStringLiteral("TransferFile: cannot read %1: %2").arg(path, file.errorString()));
        return false;
    }
    memo(QStringLiteral("CMD_StartFileTransfer: %1, File :%2").arg(serial, name));
    if (!CMD_StartFileTransfer(serial, name))
        return false;
    for (;;) {
        // read returns an empty block both at the end of the file and on an error; file.error()
        // tells the two apart.
        const QByteArray block = file.read(telegram::MaxBlockSize);
        if (block.isEmpty()) {
            if (file.error() != QFileDevice::NoError) {
                memo(QStringLiteral("TransferFile: read error in %1: %2").arg(path, file.errorString()));
                return false;
            }
            break;
        }
        memo(QStringLiteral("CMD_ContFileTransfer: %1, Bytes :%2").arg(serial).arg(block.size()));
        if (!CMD_ContFileTransfer(serial, block))
            return false;
    }
    memo(QStringLiteral("CMD_EndFileTransfer: %1").arg(serial));
    return CMD_EndFileTransfer(serial);
}

// Family 1 uses the first script and every other family the second. For example, family 2 and
// "a.vkf" give "/etc/rc.d/init.d/cfg cp_cfg /var/tmp/a.vkf".
QString TFrm_Communication::ActivationCommandLine(int family, const QString &fileName)
{
    return (family == 1 ? QStringLiteral("/bin/config_man.sh /var/tmp/")
                        : QStringLiteral("/etc/rc.d/init.d/cfg cp_cfg /var/tmp/")) +
           fileName;
}

bool TFrm_Communication::ActivateConfiguration(const QString &serial, int family, const QString &path,
                                               QString *output)
{
    const QString name = QFileInfo(path).fileName();
    if (!telegram::IsValidDeviceFileName(name)) {
        memo(QStringLiteral("ActivateConfiguration: refused, not a valid device file name: %1").arg(name));
        return false;
    }
    // Uses activationWaitMs, which is much longer by default than the other requests' limit.
    return CMD_ExecCommand(serial, ActivationCommandLine(family, name), m_timing.activationWaitMs, output);
}

bool TFrm_Communication::Ping(const QString &address)
{
    QString error;
    // The address is trimmed first. Only the send result is reported: true means the echo request
    // left, not that the host answered.
    const bool sent = lansocket::sendIcmpEcho(address.trimmed(), 56, 64, &error);
    if (!sent)
        memo(QStringLiteral("Ping: %1").arg(error));
    return sent;
}

void TFrm_Communication::FormClose()
{
    deactivate();
    m_deviceFound = nullptr;
}

} // namespace quarvo::client
