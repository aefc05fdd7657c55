#pragma once

#include "client/core/vcomports.h"
#include "client/vcom/vcomchannel.h"
#include "client/vcom/vcomclaim.h"
#include "client/vcom/vcomdebuglist.h"

#include <QObject>
#include <functional>
#include <memory>

namespace quarvo::client {

struct tGlobal;

// The two virtual serial ports, VCOM1 and VCOM2: creating and deleting the ports, claiming the router's
// serial servers and connecting the channels to them, releasing them again, and the debug lists of the
// "Communication" window. Settings are read from the record given; messages are its signal, the take-over
// question one of its questions.
class TVcomPorts : public QObject, public IVcomPorts
{
    Q_OBJECT
public:
    // What the ports ask of the rest of the client.
    struct Questions
    {
        // A warning with the buttons Yes and No; true for Yes. Without it the answer is No.
        std::function<bool(const QString &)> askYesNo;
        // Whether "COM" + n exists on the system; the default asks ComPortExists.
        std::function<bool(int)> portExists;
        // Makes the virtual port of a channel (1 or 2); the default is a pseudo-terminal.
        std::function<std::unique_ptr<TVirtualPort>(int)> makePort;
    };
    // Waits and endpoints; tests shorten the waits and move the claim ports.
    struct Timing
    {
        int requestTimeoutMs = 5000; // a claim request's answer
        int takeOverPauseMs = 3000;  // after releasing an interface another computer held
        int recreatePauseMs = 2000;  // after deleting the ports in CreateVcomPorts
        int createSettleMs = 1000;   // after creating them
        int portRetryMs = 1000;      // before looking again at a port number that is present
        quint16 udpPort1 = 25400;
        quint16 udpPort2 = 25401;
    };

    TVcomPorts(const tGlobal &settings, Questions questions, Timing timing, QObject *parent = nullptr);
    explicit TVcomPorts(const tGlobal &settings, QObject *parent = nullptr);
    ~TVcomPorts() override;

    // IVcomPorts
    void SetVcomParameters(const QString &port1, const QString &name1, const QString &port2,
                           const QString &name2) override;
    void CreateVcomPorts() override;
    void ConnectVcomPorts(const QString &deviceAddress, const QString &vcomFlag) override;
    void DisconnectVcomPorts() override;
    void DeleteVcomPorts() override;
    bool VcomLinkConnected(int channel) const override;
    int VcomPortColour(int channel) const override;

    TVcomChannel &Channel(int number) { return number == 2 ? *m_channel2 : *m_channel1; }
    const TVcomChannel &Channel(int number) const { return number == 2 ? *m_channel2 : *m_channel1; }
    const tGlobal &Settings() const { return m_settings; }
    QString DeviceIP;

    bool CreateVcomPort(TVcomChannel &channel);
    bool DeleteVcomPort(TVcomChannel &channel);
    bool ClaimAndConnect(TVcomChannel &channel);
    void ReleaseVcom(TVcomChannel &channel);
    // One claim request on the channel's UDP port; stores the reply as the request's kind says.
    bool SendVcomRequest(TVcomRequest request, TVcomChannel &channel);
    bool ParseDeviceDescription(TVcomChannel &channel);
    QByteArray D01Reply; // stored, not used
    quint16 UdpPort(const TVcomChannel &channel) const;
    // The port number a channel's port is made under: the digits of ComName, or 8.
    static int PortNumber(const QString &comName);

    // Debug lists: index 2 writes to the second list, 0 and 1 to the first. Only while ApplDebug is on.
    void AddDebugLine(int index, const QString &text);
    TVcomDebugList &DebugList(int list) { return list == 2 ? m_list2 : m_list1; }
    bool DebugEnabled() const;

    TVcomClaim &Claim() { return m_claim; }

Q_SIGNALS:
    // A channel's counters, lines, port or link changed; the window refreshes.
    void changed();
    // A message for the user.
    void errorMessage(const QString &text);

private:
    void wireChannel(TVcomChannel &channel);
    void showError(const QString &text);
    bool portExists(int n) const;
    TVcomClaim::Result sendRequest(TVcomRequest request, TVcomChannel &channel);

    const tGlobal &m_settings;
    Questions m_questions;
    Timing m_timing;
    TVcomDebugList m_list1, m_list2;
    TVcomClaim m_claim;
    std::unique_ptr<TVcomChannel> m_channel1, m_channel2;
    // Raised by a disconnect or deletion: a claim running in a wait ends when it sees the change.
    int m_generation = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_releaseQueued[3] = {false, false, false};
    bool m_folderErrorShown = false; // the message on the folder of port links comes once
};

} // namespace quarvo::client
