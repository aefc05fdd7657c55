/*
 * Owns the two channels and drives them through their life: it builds each channel's virtual port,
 * creates and deletes the system ports, and runs the UDP claim exchange with the device before a
 * channel opens its TCP link. The claim runs one request after another, each waiting for its
 * answer, and its own waits come between them. After every wait the code checks two pieces of
 * shared state. The shared `m_alive` flag turns false in the destructor. `m_generation` is raised
 * by DisconnectVcomPorts and DeleteVcomPorts, so a claim in progress stops at its next check. Each
 * channel reports through signals that end up here: debug lines, error messages, changes, and a
 * closed link, which leads to a queued Release request.
 */
#include "client/vcom/vcombridge.h"

#include "client/core/comports.h"
#include "client/core/settings.h"
#include "client/core/textcodec.h"
#include "client/core/waits.h"
#include "client/vcom/vcomendpoint.h"
#include "platform/ptyport.h"
#include "platform/vcomlinks.h"

#include <QMetaObject>
#include <QTcpSocket>

#include <climits>
#include <cmath>

namespace quarvo::client {

// With empty Questions and the default Timing: the take-over question is answered No, port
// existence comes from ComPortExists, and each port is a pseudo-terminal endpoint.
TVcomPorts::TVcomPorts(const tGlobal &settings, QObject *parent) : TVcomPorts(settings, {}, {}, parent) {}

TVcomPorts::TVcomPorts(const tGlobal &settings, Questions questions, Timing timing, QObject *parent)
    : QObject(parent), m_settings(settings), m_questions(std::move(questions)), m_timing(timing)
{
    // A makePort from the Questions takes precedence over the built-in TVcomEndpoint on a
    // TPtyPort, so another port can be put in its place.
    auto make = [this](int number) -> std::unique_ptr<TVirtualPort> {
        if (m_questions.makePort)
            return m_questions.makePort(number);
        return std::make_unique<TVcomEndpoint>(std::make_unique<TPtyPort>(), m_settings, number);
    };
    // The numbers 1 and 2 given here later choose the debug list, the UDP claim port and the
    // settings that belong to each channel.
    m_channel1 = std::make_unique<TVcomChannel>(1, m_settings, make(1));
    m_channel2 = std::make_unique<TVcomChannel>(2, m_settings, make(2));
    wireChannel(*m_channel1);
    wireChannel(*m_channel2);
    m_claim.SetTimeout(m_timing.requestTimeoutMs);
    m_claim.setDebugEnabled([this] { return DebugEnabled(); });
    connect(&m_claim, &TVcomClaim::debugLine, this, [this](const QString &text) { AddDebugLine(0, text); });
}

// The flag is cleared before the channels go, so any call still inside a wait holds its own copy
// of the pointer, sees false and returns without touching this object.
TVcomPorts::~TVcomPorts()
{
    *m_alive = false;
    m_channel1.reset();
    m_channel2.reset();
}

// Debug lines from channel 2 go to list 2; those from any other number go to list 1.
void TVcomPorts::wireChannel(TVcomChannel &channel)
{
    const int number = channel.Number();
    channel.setDebugEnabled([this] { return DebugEnabled(); });
    connect(&channel, &TVcomChannel::debugLine, this,
            [this, number](const QString &text) { AddDebugLine(number == 2 ? 2 : 1, text); });
    connect(&channel, &TVcomChannel::errorMessage, this, &TVcomPorts::showError);
    // The closed link releases the serial server; on the next event-loop turn, so that the release's
    // wait does not run inside the socket's own signal.
    connect(&channel, &TVcomChannel::linkClosed, this, [this, number] {
        // m_releaseQueued is indexed by channel number (1 or 2; slot 0 is unused). A second
        // linkClosed that arrives before the queued call runs adds nothing, so one close sends one
        // Release.
        if (m_releaseQueued[number])
            return;
        m_releaseQueued[number] = true;
        QMetaObject::invokeMethod(
            this,
            [this, number] {
                m_releaseQueued[number] = false;
                ReleaseVcom(Channel(number));
            },
            Qt::QueuedConnection);
    });
    connect(&channel, &TVcomChannel::changed, this, &TVcomPorts::changed);
    // Debug lines and state changes are forwarded only when the port really is a TVcomEndpoint; a
    // port of another type from makePort is connected for none of them.
    if (auto *endpoint = qobject_cast<TVcomEndpoint *>(&channel.Port())) {
        connect(endpoint, &TVcomEndpoint::debugLine, this,
                [this, number](const QString &text) { AddDebugLine(number == 2 ? 2 : 1, text); });
        connect(endpoint, &TVcomEndpoint::stateChanged, this, &TVcomPorts::changed);
    }
}

bool TVcomPorts::DebugEnabled() const
{
    return m_settings.ApplDebug;
}

// Lines are dropped while ApplDebug is off; the list receives the configured maximum line count
// along with each line.
void TVcomPorts::AddDebugLine(int index, const QString &text)
{
    if (!m_settings.ApplDebug)
        return;
    const int limit = m_settings.ApplDebugMaxLines;
    (index == 2 ? m_list2 : m_list1).Add(text, limit);
}

void TVcomPorts::showError(const QString &text)
{
    Q_EMIT errorMessage(text);
}

bool TVcomPorts::portExists(int n) const
{
    if (m_questions.portExists)
        return m_questions.portExists(n);
    return ComPortExists(n);
}

quint16 TVcomPorts::UdpPort(const TVcomChannel &channel) const
{
    return channel.Number() == 2 ? m_timing.udpPort2 : m_timing.udpPort1;
}

// Falls back to 8 whenever NumericPart gives text that does not convert to an int, including empty
// text.
int TVcomPorts::PortNumber(const QString &comName)
{
    bool ok = false;
    const int n = NumericPart(comName).toInt(&ok);
    return ok ? n : 8;
}

void TVcomPorts::SetVcomParameters(const QString &port1, const QString &name1, const QString &port2,
                                   const QString &name2)
{
    m_channel1->TcpPort = port1;
    m_channel1->ComName = name1;
    m_channel2->TcpPort = port2;
    m_channel2->ComName = name2;
    emit changed();
}

// A port number that is already present might be this channel's own port left from before: it is
// cleaned up, and after portRetryMs (negative values count as 0) the number is checked once more.
// Only if it is still present is the channel marked red.
bool TVcomPorts::CreateVcomPort(TVcomChannel &channel)
{
    const auto alive = m_alive;
    TVirtualPort &port = channel.Port();
    const int n = PortNumber(channel.ComName);
    const int list = channel.Number() == 2 ? 2 : 1;
    if (portExists(n)) {
        port.CleanUp();
        WaitMilliseconds(std::max(m_timing.portRetryMs, 0));
        // The shared flag was copied before the wait; if the object was destroyed during the wait,
        // nothing else is touched.
        if (!*alive)
            return false;
    }
    if (portExists(n)) {
        channel.Colour = TVcomChannel::Red;
        showError(QStringLiteral("The virtual COM port is already in use: ") + channel.ComName);
        AddDebugLine(list, QStringLiteral("VCOM: Portnumber is in use :") + channel.ComName);
        port.CleanUp();
        emit changed();
        return false;
    }
    port.CleanUp();
    if (port.CreatePort(QStringLiteral("COM") + QString::number(n))) {
        channel.Colour = TVcomChannel::Green;
        AddDebugLine(list, QStringLiteral("VCOM: Create Port:") + channel.ComName);
        emit changed();
        return true;
    }
    AddDebugLine(list, QStringLiteral("VCOM: Failed to create Port:") + channel.ComName);
    channel.Colour = TVcomChannel::Red;
    // An error from the folder of port links is written to the debug list every time, but the
    // dialog appears only once per TVcomPorts, because m_folderErrorShown is never reset here.
    if (const QString reason = port.FolderError(); !reason.isEmpty()) {
        // The folder of port links fails every port alike: said once, with what to do about it.
        AddDebugLine(list, QStringLiteral("VCOM: ") + reason);
        if (!m_folderErrorShown) {
            m_folderErrorShown = true;
            showError(QStringLiteral("The virtual COM ports cannot be created, because their links cannot be "
                                     "made in the folder %1 (%2). The folder belongs to the members of the "
                                     "group quarvo: ask the administrator to add you to it (adduser <user> "
                                     "quarvo), then log in again.")
                          .arg(VirtualPortFolder(), reason));
        }
    } else {
        showError(QStringLiteral("The virtual COM port could not be created. Please check if this port is "
                                 "already in use: ") +
                  channel.ComName);
    }
    port.CleanUp();
    emit changed();
    return false;
}

// The colour is reset to -1 whether or not DeletePort succeeded; only the debug line and the
// return value show the result.
bool TVcomPorts::DeleteVcomPort(TVcomChannel &channel)
{
    const int list = channel.Number() == 2 ? 2 : 1;
    const bool deleted = channel.Port().DeletePort();
    AddDebugLine(list, deleted ? QStringLiteral("VCOM: Delete Port")
                               : QStringLiteral("VCOM: Failed to delete Port"));
    channel.Colour = -1;
    emit changed();
    return deleted;
}

// Deletes both ports, pauses, reads the names and inactive flags from the settings again, and
// creates only the active ports. After each step that can wait it checks that the object still
// exists.
void TVcomPorts::CreateVcomPorts()
{
    const auto alive = m_alive;
    DeleteVcomPort(*m_channel1);
    DeleteVcomPort(*m_channel2);
    WaitMilliseconds(std::max(m_timing.recreatePauseMs, 0));
    if (!*alive)
        return;
    m_channel1->ComName = m_settings.VCOM1_name;
    m_channel2->ComName = m_settings.VCOM2_name;
    m_channel1->Inactive = m_settings.VCOM1_inactive;
    m_channel2->Inactive = m_settings.VCOM2_inactive;
    if (!m_channel1->Inactive)
        CreateVcomPort(*m_channel1);
    if (!*alive)
        return;
    if (!m_channel2->Inactive)
        CreateVcomPort(*m_channel2);
    if (!*alive)
        return;
    WaitMilliseconds(std::max(m_timing.createSettleMs, 0));
}

// vcomFlag is trimmed and read as an integer. Text that is not a number, or the value 0, makes
// both channels inactive: "0" and "abc" switch both off, while "1" leaves each channel to its own
// inactive setting.
void TVcomPorts::ConnectVcomPorts(const QString &deviceAddress, const QString &vcomFlag)
{
    const auto alive = m_alive;
    SetVcomParameters(m_settings.VCOM1_port, m_settings.VCOM1_name, m_settings.VCOM2_port,
                      m_settings.VCOM2_name);
    DeviceIP = deviceAddress;
    bool isNumber = false;
    const int flag = vcomFlag.trimmed().toInt(&isNumber);
    const bool none = !isNumber || flag == 0;
    m_channel1->Inactive = m_settings.VCOM1_inactive || none;
    m_channel2->Inactive = m_settings.VCOM2_inactive || none;
    emit changed();
    // The generation is captured before channel 1's claim, which can wait for a long time; a
    // disconnect or deletion during that claim keeps channel 2 from starting.
    const int generation = m_generation;
    if (!m_channel1->Inactive && !m_channel1->TcpConnected())
        ClaimAndConnect(*m_channel1);
    if (!*alive || generation != m_generation)
        return; // disconnected (or gone) meanwhile
    // Channel 2 also needs VCOM2_present. A channel that is already connected is not claimed
    // again.
    if (!m_channel2->Inactive && m_settings.VCOM2_present && !m_channel2->TcpConnected())
        ClaimAndConnect(*m_channel2);
}

// Only links that are not unconnected are closed. The claim is not released here: closing the link
// emits linkClosed, and that queues the Release request.
void TVcomPorts::DisconnectVcomPorts()
{
    ++m_generation; // claims still waiting for an answer give up
    for (TVcomChannel *channel : {m_channel1.get(), m_channel2.get()}) {
        // A link still connecting is closed too: it would otherwise come up after the machine is gone.
        if (channel->TcpBusy())
            channel->CloseTcpLink();
    }
}

// Raising the generation makes any claim in progress stop at its next check before the ports
// disappear; the TCP links are left as they are.
void TVcomPorts::DeleteVcomPorts()
{
    ++m_generation;
    DeleteVcomPort(*m_channel1);
    DeleteVcomPort(*m_channel2);
}

bool TVcomPorts::VcomLinkConnected(int channel) const
{
    // TcpConnected is non-const because it can update ShownTcpConnect and emit changed, so it is
    // called through a const_cast.
    return const_cast<TVcomChannel &>(Channel(channel)).TcpConnected();
}

int TVcomPorts::VcomPortColour(int channel) const
{
    return Channel(channel).Colour;
}

bool TVcomPorts::SendVcomRequest(TVcomRequest request, TVcomChannel &channel)
{
    return sendRequest(request, channel) == TVcomClaim::Result::Answered;
}

// The local address and the timeout are set again on every request, so changed settings take
// effect without rebuilding the claim object. Replies are stored only when an answer came and the
// object still exists.
TVcomClaim::Result TVcomPorts::sendRequest(TVcomRequest request, TVcomChannel &channel)
{
    m_claim.SetLocalAddress(m_settings.BindAll ? QStringLiteral("0.0.0.0") : m_settings.LocalIP);
    m_claim.SetTimeout(m_timing.requestTimeoutMs);
    const auto alive = m_alive;
    QByteArray reply;
    const TVcomClaim::Result result = m_claim.SendVcomRequest(request, DeviceIP, UdpPort(channel), &reply);
    if (!*alive || result != TVcomClaim::Result::Answered)
        return result;
    const QString text = QString::fromLatin1(reply);
    switch (request) {
    // Status is in use for any integer other than zero after trimming: "1" gives true, while "0"
    // and text that is not a number give false.
    case TVcomRequest::Status: {
        bool ok = false;
        const int value = text.trimmed().toInt(&ok);
        channel.InUse = ok && value != 0;
        break;
    }
    case TVcomRequest::Holder:
        channel.ForeignIP = text;
        break;
    case TVcomRequest::Describe:
        channel.Description = text;
        break;
    case TVcomRequest::D01:
        D01Reply = reply;
        break;
    case TVcomRequest::Release:
    case TVcomRequest::Claim:
        break;
    }
    return result;
}

bool TVcomPorts::ParseDeviceDescription(TVcomChannel &channel)
{
    return client::ParseDeviceDescription(channel.Description, channel.Fields);
}

void TVcomPorts::ReleaseVcom(TVcomChannel &channel)
{
    sendRequest(TVcomRequest::Release, channel);
}

// Runs Status, then Holder and the optional take-over, then Describe and Claim, and finally opens
// the TCP link. It returns true once the connection has been started, not when it is established;
// the outcome arrives later through the socket's state changes.
bool TVcomPorts::ClaimAndConnect(TVcomChannel &channel)
{
    const auto alive = m_alive;
    const int generation = m_generation;
    // A disconnect, a deletion or the end of the program during one of the waits ends the procedure.
    auto ended = [&] { return !*alive || generation != m_generation; };
    bool claimed = false;
    bool failed = false; // a request could not even be sent (no usable address, socket not bound)
    auto send = [&](TVcomRequest kind) {
        const TVcomClaim::Result result = sendRequest(kind, channel);
        // failed stays true once any request could not be sent, so a failure early in the sequence
        // still ends the procedure at the final check before connecting.
        failed = failed || result == TVcomClaim::Result::Failed;
        return result == TVcomClaim::Result::Answered;
    };
    auto fail = [&] {
        showError(QStringLiteral("Connection to the serial COM/TCP service on ") + DeviceIP +
                  QStringLiteral(":") + channel.TcpPort +
                  QStringLiteral(
                      " could not be established. Please check the serial COM settings on your device."));
        if (claimed)
            ReleaseVcom(channel);
        return false;
    };
    // Ends without a message; the claim is released only if the object is still alive and the
    // Claim request had already gone out.
    auto endQuietly = [&] {
        if (*alive && claimed)
            ReleaseVcom(channel);
        return false;
    };
    // A link left half-way (connecting or closing) goes first; its closed state releases the old claim.
    if (channel.TcpBusy())
        channel.Tcp().abort();

    // 1. Is the interface taken?
    const bool answered = send(TVcomRequest::Status);
    if (ended())
        return endQuietly();
    if (failed)
        return fail();
    // Only channel 1 treats a missing Status answer as fatal. Channel 2 goes on, and InUse keeps
    // whatever value it had before.
    if (!answered && channel.Number() == 1) {
        showError(QStringLiteral("Connection to the serial COM/UDP service on ") + DeviceIP +
                  QStringLiteral(
                      " could not be established. Please check the serial COM settings on your device."));
        return false;
    }
    // 2. Held by another computer: ask (unless the settings allow it) and take it over.
    if (channel.InUse) {
        send(TVcomRequest::D01);
        if (ended())
            return endQuietly();
        send(TVcomRequest::Holder);
        if (ended())
            return endQuietly();
        // VCOM_overwrite_connection skips the question. Without askYesNo the answer is No, and the
        // procedure returns false with no message and no release, because nothing was claimed yet.
        bool takeOver = m_settings.VCOM_overwrite_connection;
        if (!takeOver && m_questions.askYesNo)
            takeOver = m_questions.askYesNo(
                QStringLiteral("This device is already in use by another computer with IP = ") +
                channel.ForeignIP + QStringLiteral("\r\nWould you like to overwrite this connection?"));
        if (ended())
            return endQuietly();
        if (!takeOver)
            return false;
        send(TVcomRequest::Release);
        if (ended())
            return endQuietly();
        WaitMilliseconds(std::max(m_timing.takeOverPauseMs, 0));
        if (ended())
            return endQuietly();
    }
    // 3. The description, and from it the send delay.
    send(TVcomRequest::Describe);
    if (ended())
        return endQuietly();
    ParseDeviceDescription(channel);
    // The send delay in milliseconds is LineA[4] of the description times TreiberMulti, truncated
    // and clamped to 0..INT_MAX; a value that is not finite gives 0. Example: 20 × 1.5 = 30 ms,
    // and 20 × 0.33 = 6.6, which becomes 6.
    const double delay = double(channel.Fields.LineA[4]) * m_settings.TreiberMulti;
    channel.SetSendDelay(std::isfinite(delay) ? int(std::clamp(std::trunc(delay), 0.0, double(INT_MAX))) : 0);
    // 4. Claim, then connect.
    send(TVcomRequest::Claim);
    // claimed is set whether or not the Claim request was answered, so any later failure or end
    // sends a Release.
    claimed = true;
    if (ended())
        return endQuietly();
    // OpenTcpLink fails on a TcpPort that is not a number or is 0, on an address that is not a
    // literal IP, or on a failed local bind.
    if (failed || !channel.OpenTcpLink(DeviceIP))
        return fail();
    emit changed();
    return true;
}

} // namespace quarvo::client
