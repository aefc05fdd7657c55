#include "client/app/clientparts.h"

namespace quarvo::client {

TClientParts::TClientParts(MainState &state, tGlobal &settings, tServerList &servers,
                           const WindowRoles &window)
    : Portal(servers, window.serverBox), ServiceLink(settings, &state.Link), Reachability(settings)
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
}

} // namespace quarvo::client
