#include "client/app/clientparts.h"

namespace quarvo::client {

namespace {
// The ports' messages and their take-over question go to the messages role.
TVcomPorts::Hooks vcomHooks(IMessages &messages)
{
    TVcomPorts::Hooks hooks;
    hooks.showError = [&messages](const QString &text) { messages.ShowError(text); };
    hooks.askYesNo = [&messages](const QString &text) { return messages.AskYesNo(text); };
    return hooks;
}

ConfigUnitHost deviceConfigHost(const tGlobal &settings, const tServerList &servers,
                                const WindowRoles &window)
{
    IMessages &messages = window.messages;
    IBrowserView &browser = window.browser;
    ConfigUnitHost host;
    host.ShowError = [&messages](const QString &text) { return messages.ShowError(text); };
    host.ShowInfo = [&messages](const QString &text) { return messages.ShowInfo(text); };
    host.RunPageScript = [&browser](const QString &script) { browser.RunJavaScript(script); };
    host.SaveSettings = [&settings, &servers] { return SaveSettings(settings, servers); };
    return host; // the adapters and the data folder are the system's
}

} // namespace

TClientParts::TClientParts(MainState &state, tGlobal &settings, tServerList &servers,
                           const WindowRoles &window, TMainTimers &timers)
    : Portal(state, settings, servers, {window.browser, window.serverBox, window.messages, window.progress},
             {Vcom, Connection}, {timers.TimerGetSetQRVInfo, timers.TimerDisConnect2VPN_V2}),
      Browser(state, settings, {window.messages, window.status, window.browser, window.opener},
              {timers.TimerGetSetQRVInfo, timers.TimerConnect2VPN_V2}),
      ServiceLink(settings, &state.Link), Reachability(settings), PortalInfo(settings),
      Vcom(settings, vcomHooks(window.messages), {}),
      Routes(state.Routes, state.Connection, state.Link, settings,
             {PortalInfo, ServiceLink, Vcom, window.messages}, {timers.Timerqvo, timers.TimerGetSetQRVInfo}),
      Connection(
          state, settings, {window.messages, window.progress, window.tray, window.browser, window.frame},
          {Portal, PortalInfo, Routes, Vcom, ServiceLink, Reachability},
          {timers.TimerStart, timers.TimerStatus, timers.Timerqvo, timers.Timerout,
           timers.TimerConnectStateMachine, timers.TimerConnect2VPN_V2, timers.TimerDisConnect2VPN_V2}),
      Status(state, settings, {window.messages, window.status, window.tray, window.serverBox},
             {Portal, Connection}, {timers.TimerStatus, timers.Timerqvo}),
      ConfigUnit(settings, Communication, deviceConfigHost(settings, servers, window))
{
    TReachability::Hooks hooks;
    IMessages &messages = window.messages;
    IStatusView &status = window.status;
    hooks.showError = [&messages](const QString &text) { messages.ShowError(text); };
    hooks.setStatusPanel = [&status](int panel, const QString &text) {
        status.SetStatusPanelText(panel, text);
    };
    ConnectionState &connection = state.Connection;
    hooks.proxyCredentials = [&connection] {
        return std::pair<QString, QString>(connection.CurrentProxyUser, connection.CurrentProxyPassword);
    };
    Reachability.setHooks(hooks);
    // The warning about two devices with one address is a window of its own: the main window sets it.
}

} // namespace quarvo::client
