#include "client/app/clientparts.h"

#include "client/app/mainwindowif.h"
#include "client/foundation/netadapters.h"
#include "client/foundation/settings.h"

namespace quarvo::client {

TConnectionSequence::TConnectionSequence(MainState &state, IMainWindow &window)
    : m_state(state), m_window(window)
{
}

void TConnectionSequence::StartServiceLink() {}
void TConnectionSequence::ResetServiceLink() {}

TPortalPages::TPortalPages(MainState &state, IMainWindow &window) : m_state(state), m_window(window) {}

void TPortalPages::FillServerList()
{
    QStringList names;
    for (const tServer &entry : ServerList()) {
        if (!entry.name.isEmpty())
            names << entry.name;
    }
    m_window.FillServerBox(names);
}

void TPortalPages::SelectServerEntry() {}
void TPortalPages::ApplyServerEntry() {}
void TPortalPages::LoadStartPage() {}
void TPortalPages::LoadLogoutPage() {}

TMachineRoutes::TMachineRoutes(MainState &state) : m_state(state) {}

void TMachineRoutes::DeleteMachineRoutes() {}

void TVcomPorts::SetVcomParameters(const QString &, const QString &, const QString &, const QString &) {}
void TVcomPorts::CreateVcomPorts() {}
void TVcomPorts::DeleteVcomPorts() {}
void TVcomPorts::DisconnectVcomPorts() {}
bool TVcomPorts::LinkConnected(int) const
{
    return false;
}
int TVcomPorts::PortColour(int) const
{
    return -1;
}

TClientParts::TClientParts(MainState &state, IMainWindow &window)
    : Connection(state, window), Portal(state, window), ServiceLink(&state.Link), Routes(state)
{
    TReachability::Hooks hooks;
    hooks.showError = [&window](const QString &text) { window.ShowError(text); };
    hooks.setStatusPanel = [&window](int panel, const QString &text) {
        window.SetStatusPanelText(panel, text);
    };
    hooks.proxyCredentials = [&state] {
        return std::pair<QString, QString>(state.CurrentProxyUser, state.CurrentProxyPassword);
    };
    Reachability.setHooks(hooks);
}

QString TClientParts::FindVpnAdapter()
{
    return quarvo::client::FindVpnAdapter();
}

} // namespace quarvo::client
