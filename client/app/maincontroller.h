#pragma once

#include "client/app/commandline.h"
#include "client/app/shortcuts.h"
#include "client/core/connectionif.h"
#include "client/core/mainstate.h"
#include "client/core/netadapters.h"
#include "client/core/portalpagesif.h"
#include "client/core/settings.h"
#include "client/core/vcomports.h"
#include "client/core/windowroles.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

namespace quarvo::client {

// The main window's start-up, shut-down and toolbar logic, without widgets: it works on the shared state,
// the settings record and its start-up timer, and reaches the windows through their roles and the other parts
// through their interfaces.
class TMainController : public QObject
{
    Q_OBJECT
public:
    // The window roles it uses.
    struct Window
    {
        IMessages &messages;
        IProgressView &progress;
        ITrayView &tray;
        IBrowserView &browser;
        IServerBox &serverBox;
        IMainFrame &frame;
        IWindowOpener &opener;
    };
    // The parts it calls.
    struct Parts
    {
        IConnectionSequence &connection;
        IPortalPages &portal;
        IServiceLink &serviceLink;
        IMachineRoutes &routes;
        IVcomPorts &vcom;
        IVpnAdapterCheck &vpnAdapter;
        IStatusPolling &status;
    };
    // The close sequence's waits; the defaults are the product's values, tests may shorten them.
    struct Timing
    {
        int tunnelStopPauseMs = 1000; // after asking OpenVPN to end: its reply and end are handled
        int logoutMarginMs = 1000;    // the logout wait's safety net beyond Timerout's interval
        int startDelayMs = 500;       // TimerStart: from the first showing to the start-up work
    };

    TMainController(MainState &state, tGlobal &settings, tServerList &servers, const Window &window,
                    const Parts &parts, QObject *parent = nullptr);

    void setTiming(const Timing &timing);

    // Window creation: clears the start-up fields, sets ProgramName, reads the settings, opens the log,
    // evaluates the command line (parameters without the program path), sets the credentials, fills the
    // server box and sets the browser engine's location keys. The window sets its caption, pictures and
    // tray icon afterwards.
    void FormCreate(const QStringList &parameters);
    // Lines for the log that arose before it was open (written by FormCreate once the log is open).
    void AddStartupNote(const QString &text) { m_startupNotes << text; }

    // The main window is being shown.
    void FormShow();
    // 500 ms after the first showing.
    void TimerStartTimer();
    // Drops the start-up work that has not run yet (the service link is being made again meanwhile).
    void CancelStartWork() { m_startTimer.stop(); }
    bool StartWorkPending() const { return m_startTimer.isActive(); }

    // Toolbar, menu and server box handlers
    void Beende1Click();
    void Exit1Click();
    void Quarvo1Click();
    void Cbx_ServerlistChange();
    void Info1Click();
    void Networkinformation1Click();
    void SpdBtn_VCOMLanClick();
    void SpdBtn_ConfigureUnitClick();
    void TrayIcon1Click() {}

    // A key press; true when it was a shortcut and is consumed.
    bool KeyPressed(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat);

    // The close sequence. Runs once (nested waits keep events flowing); returns true when the window may
    // close now. A close request while the sequence runs returns false and changes nothing.
    bool FormCloseQuery();
    bool CloseAllowed() const { return m_closeAllowed; }

    // The three location-service keys of the browser engine: the deployment's values from
    // <config folder>/deployment.ini, section [Browser]; a key without a value is not set.
    static void ApplyBrowserKeys();

private:
    MainState &m_state;
    tGlobal &m_settings;
    tServerList &m_servers;
    Window m_window;
    Parts m_parts;
    Timing m_timing;
    QTimer m_startTimer; // TimerStart: runs once
    QStringList m_startupNotes;
    bool m_startTimerDone = false;
    bool m_closeRunning = false;
    bool m_closeAllowed = false;
};

} // namespace quarvo::client
