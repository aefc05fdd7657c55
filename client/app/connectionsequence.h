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
        IMachineRoutes &routes;
        IVcomPorts &vcom;
        TForm_ovpn_connector &serviceLink;
        TReachability &reachability;
    };
    // The main window's timers this sequence starts, stops and handles.
    struct Timers
    {
        QTimer &TimerStart;
        QTimer &TimerStatus;
        QTimer &Timerqvo;
        QTimer &Timerout; // its handler (the main window's) sets Connection.TimedOut
        QTimer &TimerConnectStateMachine;
        QTimer &TimerConnect2VPN_V2;
        QTimer &TimerDisConnect2VPN_V2;
    };
    // The sequence's own pauses and limits; the defaults are the product's values, tests may shorten them.
    struct Timing
    {
        int disconnectPauseMs = 2000; // after stopping the tunnel, before the start page
        int autoLoginWaitMs = 5000;   // the in-tunnel autologin page loads
        int deviceListWaitMs = 30000; // the portal's device list appears
        int loginPollMs = 100;        // how often the device-list wait looks at the main frame's address
    };
    struct Questions
    {
        // Whether the service runs; the default asks the service manager for the settings' ServiceName.
        std::function<bool()> serviceRunning;
    };

    TConnectionSequence(MainState &state, tGlobal &settings, const Window &window, const Parts &parts,
                        const Timers &timers, QObject *parent = nullptr);

    void setTiming(const Timing &timing) { m_timing = timing; }
    void setQuestions(Questions questions);

    // IConnectionSequence
    void StartServiceLink() override;
    void ResetServiceLink() override;
    void UpdateProgressText() override;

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
    Timers m_timers;
    Timing m_timing;
    Questions m_questions;
    bool m_connectRunning = false; // a ConnectV1 or ConnectV2(true) is inside its waits
    bool m_v2Cancel = false;       // a version-2 disconnect came while the connect was running
};

} // namespace quarvo::client
