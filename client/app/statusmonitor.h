#pragma once

#include "client/core/connectionif.h"
#include "client/core/mainstate.h"
#include "client/core/portalpagesif.h"
#include "client/core/settings.h"
#include "client/core/windowroles.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <functional>

namespace quarvo::client {

// The one-second status tick: turns the service link's view of OpenVPN into everything the user sees of
// the connection (status bar panels 0, 1, 5 and 6, status line, load indicator, tray picture and tray
// window, the state handed to the portal page, the server box's enabling) and reacts to a connection that
// broke (version 1: message and disconnect; version 2: the portal's logout page).
class TStatusMonitor : public QObject, public IStatusPolling
{
    Q_OBJECT
public:
    struct Window
    {
        IMessages &messages;
        IStatusView &status;
        ITrayView &tray;
        IServerBox &serverBox;
    };
    struct Parts
    {
        IPortalPages &portal;
        IConnectionSequence &connection; // UpdateProgressText
        IMachineRoutes &routes;          // route polling ends with the tunnel
    };
    struct Questions
    {
        // Whether the service runs; the default is the watch of the settings' ServiceName (it asks the
        // service manager again only after the service started or ended).
        std::function<bool()> serviceRunning;
        // The current time (elapsed-time display); the default is the clock.
        std::function<QDateTime()> now;
    };

    TStatusMonitor(MainState &state, const tGlobal &settings, const Window &window, const Parts &parts,
                   QObject *parent = nullptr);
    void setQuestions(Questions questions);
    // The tick's interval (1000 ms); tests may shorten it.
    void setTickInterval(int ms) { m_tick.setInterval(ms); }

    // IStatusPolling: TimerStatus
    void StartStatusPolling() override { m_tick.start(); }
    void StopStatusPolling() override { m_tick.stop(); }
    bool StatusPolling() const { return m_tick.isActive(); }

    // The tick.
    void TimerStatusTimer();

    // The tunnel address from an ASSIGN_IP state line; empty for other lines.
    static QString ReadVpnIp(const QString &stateLine);
    // OpenVPN's state as a short text, from its last state line.
    static QString StateText(const QString &stateLine, const QString &displayName);

private:
    MainState &m_state;
    const tGlobal &m_settings;
    Window m_window;
    Parts m_parts;
    QTimer m_tick; // TimerStatus
    Questions m_questions;
};

} // namespace quarvo::client
