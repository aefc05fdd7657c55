/*
 * Turns the loaded settings into one proxy choice and installs it as Qt's application proxy.
 * DecideProcessProxy changes nothing in the process; ApplyProcessProxy installs its result and
 * returns it.
 */
#include "client/core/processproxy.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>

namespace quarvo::client {

ProxyDecision DecideProcessProxy(const tGlobal &s)
{
    // The version is checked first: any server version other than "2" goes direct, whatever
    // use_proxy says.
    if (s.ServerVersion != QLatin1String("2") || s.use_proxy == QLatin1String("none"))
        return {.mode = ProxyMode::Direct, .host = {}, .port = 0};
    if (s.use_proxy == QLatin1String("static"))
        return {.mode = ProxyMode::Static,
                .host = s.proxy_name,
                .port = quint16(s.proxy_port.trimmed().toUInt())};
    return {.mode = ProxyMode::System, .host = {}, .port = 0};
}

ProxyDecision ApplyProcessProxy(const tGlobal &settings)
{
    const ProxyDecision decision = DecideProcessProxy(settings);
    switch (decision.mode) {
    case ProxyMode::Direct:
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        break;
    case ProxyMode::Static:
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, decision.host, decision.port));
        break;
    case ProxyMode::System:
        // In Qt, setting an application proxy turns the system configuration off, so it is
        // switched on only after DefaultProxy is set.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        break;
    }
    return decision;
}

} // namespace quarvo::client
