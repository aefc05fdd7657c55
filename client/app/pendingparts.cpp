/*
 * Fills the server box with the server list's names, skipping entries without a name; it holds
 * references to the list and the box, which must outlive it.
 */
#include "client/app/pendingparts.h"

namespace quarvo::client {

TPendingPortalPages::TPendingPortalPages(const tServerList &servers, IServerBox &serverBox)
    : m_servers(servers), m_serverBox(serverBox)
{
}

void TPendingPortalPages::FillServerList()
{
    QStringList names;
    for (const tServer &entry : m_servers) {
        if (!entry.name.isEmpty())
            names << entry.name;
    }
    m_serverBox.FillServerBox(names);
}

} // namespace quarvo::client
