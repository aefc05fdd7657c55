#pragma once

#include "client/connection/ovpnconnector.h"
#include "client/connection/reachability.h"
#include "client/core/connectionif.h"
#include "client/core/mainstate.h"
#include "client/core/portalinfoif.h"
#include "client/core/portalpagesif.h"
#include "client/core/settings.h"
#include "client/core/vcomports.h"
#include "client/core/windowroles.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

namespace quarvo::client {

// Decides when the tunnel comes up and goes down: the service link's start-up and reset, the version-1
// connect state machine (ConnectV1 with the in-tunnel portal login) and the version-2 connect and
// disconnect that the portal page asks for. Every failure ends in one fixed message to the user. The
// waits keep the event loop running, so the status monitor and browser callbacks run meanwhile; the
// sequence guards itself against a second connect starting inside a running one.
class TConnectionSequence : public QObject, public IConnectionSequence
{
    Q_OBJECT
public:
    struct Window
    {
        IMessages &messages;
        IProgressView &progress;
        ITrayView &tray;
        IBrowserView &browser;
        IMainFrame &frame;
    };
    struct Parts
    {
        IPortalPages &portal;
        IPortalInfo &portalInfo;
        IMachineRoutes &routes; // route polling
        IVcomPorts &vcom;
        TForm_ovpn_connector &serviceLink;
        TReachability &reachability;
        IStatusPolling &status; // the status tick runs while the service link is up
    };
    // The sequence's own pauses and limits; the defaults are the product's values, tests may shorten them.
    struct Timing
    {
        int disconnectPauseMs = 2000;  // after stopping the tunnel, before the start page
        int autoLoginWaitMs = 5000;    // the in-tunnel autologin page loads
        int deviceListWaitMs = 30000;  // the portal's device list appears
        int loginPollMs = 100;         // how often the login waits look at the page between its load events
        int stateMachineMs = 1000;     // TimerConnectStateMachine
        int connectV2DelayMs = 1000;   // TimerConnect2VPN_V2: the portal page's connect request
        int disconnectV2DelayMs = 100; // TimerDisConnect2VPN_V2: the portal page's disconnect request
    };
    struct Questions
    {
        // Whether the service runs; the default asks the service manager for the settings' ServiceName.
        std::function<bool()> serviceRunning;
    };

    TConnectionSequence(MainState &state, tGlobal &settings, const Window &window, const Parts &parts,
                        QObject *parent = nullptr);

    void setTiming(const Timing &timing);
    void setQuestions(Questions questions);

    // IConnectionSequence
    void StartServiceLink() override;
    void ResetServiceLink() override;
    void UpdateProgressText() override;
    void StartStateMachine() override { m_stateMachine.start(); }
    void StopStateMachine() override { m_stateMachine.stop(); }
    void RequestConnectV2() override { m_connectV2.start(); }
    void RequestDisconnectV2() override { m_disconnectV2.start(); }
    void StartTimeout() override;
    void StopTimeout() override { m_timeout.stop(); }
    int TimeoutMs() const override { return m_timeout.interval(); }
    // Program end: none of the sequence's timers fires any more.
    void StopTimers();

    // Every 1000 ms: carries out the page requests, then connects or disconnects version 1.
    void TimerConnectStateMachineTimer();
    // Version 1: connects, or disconnects when ConnectRequested is clear. True on success.
    bool ConnectV1();
    // Version 2: connect (true) or disconnect (false). True on success.
    bool ConnectV2(bool connect);

    void TimerConnect2VPN_V2Timer();
    void TimerDisConnect2VPN_V2Timer();
    void Btn_connectVPN_V2Click();
    void Btn_logoutClick();

    // The portal's device list, the end of the version-1 login.
    static bool IsDeviceListPage(const QString &url);

Q_SIGNALS:
    // A line the sequence wrote to the diagnostic log.
    void logged(const QString &text);
    // The port check passed and the tunnel is about to be started through the service.
    void tunnelStarting();
    // The connection to the service is being made again: the start-up work that has not run yet is
    // dropped (the main window's TimerStart).
    void serviceLinkResetting();
    // The main browser's loading state changed (the portal pages pass it on): the login waits look at the
    // page at once.
    void pageLoadingChanged();

private:
    bool checkPorts(const QString &area);
    // The steps both server generations begin a connect with: the port check, then the tunnel start
    // through the service. Empty when the port check failed or *cancelled was set meanwhile.
    std::optional<TunnelResult> checkPortsAndStartTunnel(const QString &area, const bool *cancelled);
    // StartTunnel's result -1/0 turned into the message and follow-up; returns false.
    bool tunnelFailed(TunnelResult result);
    QString setInfoDetail(int code) const;
    void showTrayConnecting();
    void log(const QString &text);
    QString applicationName() const;
    bool pageLoading() const;
    bool waitLoginUntil(const std::function<bool()> &done, int limitMs, bool retryErrorPage);

    MainState &m_state;
    tGlobal &m_settings;
    Window m_window;
    Parts m_parts;
    Timing m_timing;
    QTimer m_stateMachine; // TimerConnectStateMachine
    QTimer m_connectV2;    // TimerConnect2VPN_V2
    QTimer m_disconnectV2; // TimerDisConnect2VPN_V2
    QTimer m_timeout;      // Timerout: sets Connection.TimedOut and stops itself
    Questions m_questions;
    bool m_connectRunning = false; // a ConnectV1 or ConnectV2(true) is inside its waits
    bool m_v2Cancel = false;       // a version-2 disconnect came while the connect was running
};

} // namespace quarvo::client
