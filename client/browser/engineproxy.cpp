/*
 * Chooses the application-wide network proxy. Publish stores a copy of the relevant settings under
 * a mutex, Current reads that copy, Decide maps it to a mode without side effects, and Apply sets
 * the Qt application proxy and the system-configuration switch to match. Publish and Apply can
 * therefore run on different threads.
 */
#include "client/browser/engineproxy.h"

#include <QMutexLocker>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>

namespace quarvo::client {

void TEngineProxy::Publish(const tGlobal &settings)
{
    // The snapshot is built before locking, so the lock covers only the assignment.
    Snapshot next{settings.ServerVersion, settings.use_proxy, settings.proxy_name, settings.proxy_port};
    QMutexLocker lock(&m_lock);
    m_snapshot = std::move(next);
}

TEngineProxy::Snapshot TEngineProxy::Current() const
{
    QMutexLocker lock(&m_lock);
    return m_snapshot;
}

TEngineProxy::Decision TEngineProxy::Decide(const Snapshot &s)
{
    // Servers other than version 2 always go direct, whatever the proxy setting.
    if (s.ServerVersion != QLatin1String("2") || s.use_proxy == QLatin1String("none"))
        return {Mode::Direct, {}, 0};
    if (s.use_proxy == QLatin1String("static"))
        return {Mode::Static, s.proxy_name, quint16(s.proxy_port.trimmed().toUInt())};
    if (s.use_proxy == QLatin1String("auto"))
        return {Mode::System, {}, 0};
    // Any other proxy setting leaves the current application proxy as it is.
    return {Mode::Unchanged, {}, 0};
}

TEngineProxy::Decision TEngineProxy::Apply() const
{
    const Decision decision = Decide(Current());
    switch (decision.mode) {
    case Mode::Direct:
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        break;
    case Mode::Static:
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, decision.host, decision.port));
        break;
    case Mode::System:
        // Resetting to DefaultProxy before enabling the system configuration lets the system's
        // proxy take effect instead of an earlier fixed one.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        break;
    case Mode::Unchanged:
        break;
    }
    return decision;
}

} // namespace quarvo::client
