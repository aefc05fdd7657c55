// The process proxy: which proxy the client's own requests and the browser engine use, by server version
// and use_proxy, and what it sets in Qt's application proxy.
#include "client/core/processproxy.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <gtest/gtest.h>

using namespace quarvo::client;

// Only server version "2" honours use_proxy; versions "1" and "3" go direct whatever it says.
// Matching is case-sensitive, so "Static", an empty value and unknown words all fall to System.
TEST(ProcessProxy, FollowsTheServerVersionAndUseProxy)
{
    struct Row
    {
        const char *version, *use;
        ProxyMode mode;
        QNetworkProxy::ProxyType type; // DefaultProxy stands for "the system's configuration"
    };
    const Row rows[] = {
        {"1", "static", ProxyMode::Direct, QNetworkProxy::NoProxy},
        {"1", "auto", ProxyMode::Direct, QNetworkProxy::NoProxy},
        {"3", "static", ProxyMode::Direct, QNetworkProxy::NoProxy},
        {"2", "none", ProxyMode::Direct, QNetworkProxy::NoProxy},
        {"2", "static", ProxyMode::Static, QNetworkProxy::HttpProxy},
        {"2", "auto", ProxyMode::System, QNetworkProxy::DefaultProxy},
        {"2", "other", ProxyMode::System, QNetworkProxy::DefaultProxy},
        {"2", "", ProxyMode::System, QNetworkProxy::DefaultProxy},
        {"2", "Static", ProxyMode::System, QNetworkProxy::DefaultProxy},
    };
    for (const Row &row : rows) {
        tGlobal settings;
        settings.ServerVersion = row.version;
        settings.use_proxy = row.use;
        settings.proxy_name = "proxy.example.net";
        // The port carries a leading blank and is still expected to come out as 3128.
        settings.proxy_port = " 3128";
        const ProxyDecision decision = ApplyProcessProxy(settings);
        EXPECT_EQ(decision.mode, row.mode) << row.version << " " << row.use;
        // The system configuration must be in use exactly for the rows marked DefaultProxy.
        EXPECT_EQ(QNetworkProxyFactory::usesSystemConfiguration(), row.type == QNetworkProxy::DefaultProxy)
            << row.version << " " << row.use;
        // The application proxy's type is checked only when the system configuration is not in
        // use.
        if (row.type != QNetworkProxy::DefaultProxy) {
            EXPECT_EQ(QNetworkProxy::applicationProxy().type(), row.type) << row.version << " " << row.use;
        }
        if (row.mode == ProxyMode::Static) {
            EXPECT_EQ(QNetworkProxy::applicationProxy().hostName(), "proxy.example.net");
            EXPECT_EQ(QNetworkProxy::applicationProxy().port(), 3128);
        }
    }
    // The Qt proxy settings are global to the process, so they are reset to avoid carrying the
    // last row's System mode into later tests.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}
