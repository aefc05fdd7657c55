#pragma once

// The browser engine's proxy, following the client's own proxy setting: version-1 servers always
// direct; version 2 by use_proxy: "none" direct, "static" proxy_name:proxy_port, "auto" the system's
// configuration, any other value leaves the engine's proxy as it is. The engine asks for its proxy on its
// own threads, so the values are published as one snapshot under a lock; the engine follows Qt's
// application proxy, which Apply sets from the snapshot.

#include "client/foundation/settings.h"

#include <QMutex>
#include <QString>

namespace quarvo::client {

class TEngineProxy
{
public:
    struct Snapshot
    {
        QString ServerVersion, use_proxy, proxy_name, proxy_port;
    };
    enum class Mode
    {
        Direct,
        Static,
        System,
        Unchanged
    };
    struct Decision
    {
        Mode mode = Mode::Unchanged;
        QString host;
        quint16 port = 0;
    };

    // Takes the values from the active settings (a server entry selected, the settings confirmed).
    void Publish(const tGlobal &settings);
    Snapshot Current() const;
    static Decision Decide(const Snapshot &snapshot);
    // Sets the application proxy from the current snapshot; returns the decision.
    Decision Apply() const;

private:
    mutable QMutex m_lock;
    Snapshot m_snapshot;
};

} // namespace quarvo::client
