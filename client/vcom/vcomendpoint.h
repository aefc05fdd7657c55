#pragma once

#include "client/vcom/rfc2217codec.h"
#include "client/vcom/vcomtrace.h"
#include "platform/virtualport.h"

#include <QPointer>
#include <QTcpSocket>
#include <memory>

class QTcpServer;

namespace quarvo::client {

struct tGlobal;

// A virtual port that applications reach two ways: through the inner port (the pseudo-terminal) and
// through a Telnet COM-PORT-OPTION endpoint on 127.0.0.1 (VCOMn_rfc2217_port, 0 for none), which carries
// what a pseudo-terminal cannot: DTR and RTS switched by the application, CTS, DSR, DCD and RI reported to
// it. The channel sees one port either way. One application at a time: the endpoint refuses a client while
// the pseudo-terminal is open, and while its client is connected the port's data goes to that client (what
// an application writes into the pseudo-terminal meanwhile is dropped). Only the user who runs this program
// may connect. Serial settings the tunnel cannot carry are kept here and answered from what is kept; the
// channel shows them as it shows the pseudo-terminal's settings.
class TVcomEndpoint : public TVirtualPort
{
    Q_OBJECT
public:
    // Bytes held for the endpoint's client, and bytes from it waiting for the channel, at most.
    static constexpr qint64 OutputLimit = 1 << 20;
    static constexpr qint64 InputLimit = 64 * 1024;

    TVcomEndpoint(std::unique_ptr<TVirtualPort> inner, const tGlobal &settings, int number,
                  QObject *parent = nullptr);
    ~TVcomEndpoint() override;

    TVirtualPort &Inner() { return *m_inner; }
    // The port the endpoint listens on (0 while it does not), and whether a client holds the port.
    quint16 ListeningPort() const;
    bool ClientConnected() const { return m_client != nullptr; }
    // Why the endpoint does not listen although its setting asks for it (empty otherwise).
    QString ListenError() const { return m_listenError; }

    struct Lines
    {
        bool dtr = false, rts = false, cts = false, dsr = false, dcd = false, ri = false;
    };
    Lines LineStates() const { return m_lines; }
    TVcomTrace &Trace() { return m_trace; }
    const TComPortSettings *ClientSettings() const { return m_session ? &m_session->Settings : nullptr; }

    // TVirtualPort
    bool CreatePort(const QString &name) override;
    bool DeletePort() override;
    void CleanUp() override;
    bool Created() const override;
    QString FolderError() const override;
    bool PortOpen() const override;
    int Write(const char *data, int count) override;
    qint64 WriteRoom() const override;
    int Read(char *buffer, int count) override;
    void SetReadPaused(bool paused) override;
    void SetCTS(bool on) override;
    void SetDSR(bool on) override;
    void SetDCD(bool on) override;
    void SetWiring(int dtr, int rts, int out1, int out2) override;

Q_SIGNALS:
    // A line for the channel's debug list.
    void debugLine(const QString &text);
    // A line state, the endpoint's state or its client changed.
    void stateChanged();

private:
    void listen();
    void accept();
    void refuse(QTcpSocket *socket, const QString &why);
    void clientReadable();
    void clientGone();
    void closeClient(const QString &why);
    void releaseClient();
    void apply(const TComPortAction &action);
    void flushHeld();
    void sendToClient(const QByteArray &bytes);
    void queueModemNotice();
    void setLine(bool &line, bool on, const char *name);
    void clientWritten();
    void debug(const QString &text);
    qint64 pendingInput() const { return m_in.size() - m_inPos; }

    std::unique_ptr<TVirtualPort> m_inner;
    const tGlobal &m_settings;
    int m_number;
    QString m_name;
    QTcpServer *m_server = nullptr;
    QPointer<QTcpSocket> m_client;
    std::unique_ptr<TComPortSession> m_session;
    QString m_listenError;
    QByteArray m_in; // decoded bytes from the client for the channel, from m_inPos on
    qsizetype m_inPos = 0;
    QByteArray m_held; // bytes for the client while it has asked to suspend
    bool m_paused = false;
    bool m_readQueued = false;
    mutable bool m_refusedWrite = false; // the channel was refused or found too little room
    bool m_noticeQueued = false;
    bool m_initialNoticeSent = false;
    quint8 m_notifiedLines = 0;
    Lines m_lines;
    TVcomTrace m_trace;
    TRxCharDelivery m_delivery;
};

} // namespace quarvo::client
