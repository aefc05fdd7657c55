#include "client/app/clientparts.h"

#include "client/netinfo/tunnelchanges.h"

namespace quarvo::client {

namespace {
// The ports' take-over question goes to the messages role.
TVcomPorts::Questions vcomQuestions(IMessages &messages)
{
    TVcomPorts::Questions questions;
    questions.askYesNo = [&messages](const QString &text) { return messages.AskYesNo(text); };
    return questions;
}

ConfigUnitQuestions deviceConfigQuestions(const tGlobal &settings, const tServerList &servers)
{
    ConfigUnitQuestions questions;
    questions.SaveSettings = [&settings, &servers] { return SaveSettings(settings, servers); };
    return questions; // the adapters and the data folder are the system's
}

} // namespace

TClientParts::TClientParts(MainState &state, tGlobal &settings, tServerList &servers,
                           const WindowRoles &window)
    : Portal(state, settings, servers, {window.browser, window.serverBox, window.messages, window.progress},
             {.vcom = Vcom, .connection = Connection, .routes = Routes}),
      Browser(state, settings, {window.messages, window.status, window.browser, window.opener},
              {.connection = Connection, .routes = Routes}),
      ServiceLink(settings, &state.Link), Reachability(settings), PortalInfo(settings),
      Vcom(settings, vcomQuestions(window.messages), {}),
      Routes(state.Routes, state.Connection, state.Link, settings,
             {PortalInfo, ServiceLink, Vcom, window.messages}),
      Connection(state, settings,
                 {window.messages, window.progress, window.tray, window.browser, window.frame},
                 {.portal = Portal,
                  .portalInfo = PortalInfo,
                  .routes = Routes,
                  .vcom = Vcom,
                  .serviceLink = ServiceLink,
                  .reachability = Reachability,
                  .status = Status}),
      Status(state, settings, {window.messages, window.status, window.tray, window.serverBox},
             {.portal = Portal, .connection = Connection, .routes = Routes}),
      ConfigUnit(settings, Communication, deviceConfigQuestions(settings, servers))
{
    IMessages &messages = window.messages;
    IStatusView &status = window.status;
    QObject::connect(&Reachability, &TReachability::errorMessage,
                     [&messages](const QString &text) { messages.ShowError(text); });
    QObject::connect(&Reachability, &TReachability::attemptsMade,
                     [&status](int made) { status.SetStatusPanelText(2, QString::number(made)); });
    ConnectionState &connection = state.Connection;
    TReachability::Questions questions;
    questions.proxyCredentials = [&connection] {
        return std::pair<QString, QString>(connection.CurrentProxyUser, connection.CurrentProxyPassword);
    };
    Reachability.setQuestions(questions);

    QObject::connect(&Vcom, &TVcomPorts::errorMessage,
                     [&messages](const QString &text) { messages.ShowError(text); });

    // The warning about two devices with one address is a window of its own: the main window shows it.
    // The wizard's failures and notes go to the message window, its scripts to the portal page.
    QObject::connect(&ConfigUnit, &TForm_Config_Unit::errorMessage,
                     [&messages](const QString &text) { messages.ShowError(text); });
    QObject::connect(&ConfigUnit, &TForm_Config_Unit::infoMessage,
                     [&messages](const QString &text) { messages.ShowInfo(text); });
    IBrowserView &browser = window.browser;
    QObject::connect(&ConfigUnit, &TForm_Config_Unit::pageScript,
                     [&browser](const QString &script) { browser.RunJavaScript(script); });

    // The login waits end when the page they wait for has loaded, not at their next look.
    QObject::connect(&Portal, &TPortalPages::loadingChanged, &Connection,
                     &TConnectionSequence::pageLoadingChanged);

    // What the tunnel changes is measured from the state just before it starts.
    QObject::connect(&Connection, &TConnectionSequence::tunnelStarting, &netinfo::TunnelChanges(),
                     &netinfo::TTunnelChanges::TakeSnapshot);
}

void TClientParts::StopTimers()
{
    Routes.StopTimers();
    Connection.StopTimers();
    Status.StopStatusPolling();
}

} // namespace quarvo::client
