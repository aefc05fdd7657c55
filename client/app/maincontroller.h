#pragma once

#include "client/app/clientparts.h"
#include "client/app/commandline.h"
#include "client/app/mainstate.h"
#include "client/app/maintimers.h"
#include "client/app/mainwindowif.h"
#include "client/app/shortcuts.h"
#include "client/foundation/settings.h"

#include <QObject>
#include <QStringList>

namespace quarvo::client {

// The main window's start-up, shut-down and toolbar logic, without widgets: it works on the shared state,
// the settings record and the timers, and reaches the windows through IMainWindow and the other parts
// through IClientParts.
class TMainController : public QObject
{
    Q_OBJECT
public:
    TMainController(MainState &state, tGlobal &settings, IMainWindow &window, IClientParts &parts,
                    TMainTimers &timers, QObject *parent = nullptr);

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
    void TimeroutTimer();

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
    IMainWindow &m_window;
    IClientParts &m_parts;
    TMainTimers &m_timers;
    QStringList m_startupNotes;
    bool m_startTimerDone = false;
    bool m_closeRunning = false;
    bool m_closeAllowed = false;
};

} // namespace quarvo::client
