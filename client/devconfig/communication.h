#pragma once

#include "client/devconfig/telegrams.h"

#include <QHostAddress>
#include <QObject>
#include <QStringList>
#include <functional>

class QUdpSocket;

namespace quarvo::client {

// Where telegrams go and come from. The defaults are the product's; tests inside a network namespace of
// their own use them as they are.
struct TelegramEndpoints
{
    QHostAddress remote = QHostAddress(QStringLiteral("255.255.255.255")); // every telegram is broadcast
    quint16 remotePort = 25353;                                            // the devices' port
    quint16 localPort = 25352;                                             // the client's port
};

// Time limits of the telegram operations; tests shorten them.
struct TelegramTiming
{
    int replyWaitMs = 2000;       // every request but the activation
    int keepAliveMs = 3000;       // keep-alive interval while a wait runs
    int activationWaitMs = 60000; // ActivateConfiguration's command
};

// The telegram engine: one UDP socket for the configuration telegrams, the requests with their waits, the
// discovery with its found-device handler, the block-wise file transfer and the activation. Everything
// runs on the event thread: datagrams arrive through the socket's readyRead, and a wait is a nested event
// loop that a reply, its time-out or nothing else ends (a keep-alive goes out every few seconds meanwhile).
// Other handlers, also other calls of this class, may run during a wait.
//
// Its diagnostics go to a list of memo lines (the debug window shows them), not into the log.
class TFrm_Communication : public QObject
{
    Q_OBJECT
public:
    using DeviceFoundHandler = std::function<void(const tunitdata &)>;

    explicit TFrm_Communication(QObject *parent = nullptr);
    ~TFrm_Communication() override;

    void setEndpoints(const TelegramEndpoints &endpoints) { m_endpoints = endpoints; }
    const TelegramEndpoints &endpoints() const { return m_endpoints; }
    void setTiming(const TelegramTiming &timing) { m_timing = timing; }
    const TelegramTiming &timing() const { return m_timing; }
    // The network interface that holds a local address ("" when none does); the system's adapter list
    // unless a test sets another.
    void setInterfaceLookup(std::function<QString(const QString &address)> lookup);

    // Binds the socket to the local address (port localPort) and activates it, or deactivates it. The
    // socket hears the broadcasts of the address's interface and sends from the address. Clears the
    // device-found handler.
    void SetTelegramServer(bool active, const QString &localAddress);
    bool isActive() const;
    // The address the socket is (or will be) bound to.
    QString bindAddress() const { return m_bindAddress; }

    // Sends one telegram (activating the socket if needed) after clearing the reply state; the target
    // becomes the keep-alive target. False when it could not be sent.
    bool SendTelegram(const QHostAddress &host, quint16 port, quint8 telegramClass, quint8 command,
                      const QByteArray &data);
    bool SendKeepAlive(const QHostAddress &host, quint16 port);
    // Waits until a reply arrives or `timeoutMs` pass; true when a reply arrived.
    bool WaitForTelegram(int timeoutMs);
    // Ends every running wait at once as unanswered (the user cancelled).
    void AbortWaits();

    // Discovery: every answer is handed to the handler until the socket is deactivated.
    void CMD_ReadAll(DeviceFoundHandler handler);
    // Requests to one device; true when answered in time. The reads and the command also give the reply
    // text. Each activates the socket, sends, waits and deactivates the socket again.
    bool CMD_GetSerialNumber(const QString &serial, QString *text = nullptr);
    bool CMD_GetIPAddress(const QString &serial, QString *text = nullptr);
    bool CMD_GetFirmwareVersion(const QString &serial, QString *text = nullptr);
    void CMD_Reboot(const QString &serial);
    bool CMD_ExecCommand(const QString &serial, const QString &commandLine, int timeoutMs,
                         QString *output = nullptr);
    bool CMD_StartFileTransfer(const QString &serial, const QString &fileName);
    bool CMD_ContFileTransfer(const QString &serial, const QByteArray &block);
    bool CMD_EndFileTransfer(const QString &serial);

    // Copies a file onto the device in blocks of 1000 bytes. Fails without sending anything when the
    // file cannot be read or its name is not a valid device file name.
    bool TransferFile(const QString &serial, const QString &path);
    // Runs the activation command of the firmware family for the file (by its name, in the device's
    // /var/tmp/); fails without sending anything for a name that is not a valid device file name.
    bool ActivateConfiguration(const QString &serial, int family, const QString &path,
                               QString *output = nullptr);
    static QString ActivationCommandLine(int family, const QString &fileName);

    // One ICMP echo request (56 bytes, TTL 64) to an address; the answer is not waited for.
    bool Ping(const QString &address);

    // One received datagram (the socket's handler; tests may feed datagrams directly).
    void UDPRead(const QByteArray &datagram);

    // The debug window was closed: the socket is deactivated and the handler cleared.
    void FormClose();

    const QStringList &Memo_Debug() const { return m_memo; }
    void ClearMemo() { m_memo.clear(); }
    // The last stored reply (a read's or a command's answer), whole.
    QByteArray LastReply() const { return m_lastReply; }

Q_SIGNALS:
    void memoAdded(const QString &line);
    void telegramArrived();
    void waitsAborted();
    // A warning for the user (title, text): two devices answered with the same address.
    void warning(const QString &title, const QString &text);

private:
    bool activate();
    void deactivate();
    void readPending();
    void memo(const QString &line);
    bool request(const QString &serial, quint8 telegramClass, quint8 command, const QByteArray &extra,
                 int waitMs, bool withText, QString *text);
    QString activeText() const;

    TelegramEndpoints m_endpoints;
    TelegramTiming m_timing;
    QUdpSocket *m_socket;
    QString m_bindAddress = QStringLiteral("0.0.0.0");
    QHostAddress m_sendFrom; // source address of sent telegrams when the socket is on an interface
    std::function<QString(const QString &)> m_interfaceLookup;

    // Reply state
    bool m_arrived = false;
    int m_abortCount = 0;
    QByteArray m_lastReply;
    QHostAddress m_keepAliveHost;
    quint16 m_keepAlivePort = 0;

    DeviceFoundHandler m_deviceFound;
    QStringList m_seenAddresses;
    QStringList m_memo;
};

} // namespace quarvo::client
