#pragma once

// The portal pages of the main browser: which page the client loads for the active server entry, what it
// learns from the pages' form posts (navigation inspection), the login form it fills, the environment it
// hands every page, and how load ends and load errors become request flags for the connect state machine.
// Logic only: the web view is reached through IBrowserView, the events arrive through IPageEvents.

#include "client/browser/browserevents.h"
#include "client/core/connectionif.h"
#include "client/core/mainstate.h"
#include "client/core/portalpagesif.h"
#include "client/core/settings.h"
#include "client/core/vcomports.h"
#include "client/core/windowroles.h"

#include <QObject>
#include <QString>
#include <QUrl>

namespace quarvo::client {

class TPortalPages : public QObject, public IPortalPages, public IPageEvents
{
    Q_OBJECT
public:
    struct Window
    {
        IBrowserView &browser;
        IServerBox &serverBox;
        IMessages &messages;
        IProgressView &progress;
    };
    struct Parts
    {
        IVcomPorts &vcom;
        IConnectionSequence &connection; // the version-2 disconnect after a load
        IMachineRoutes &routes;          // the info exchange after a load
    };

    TPortalPages(MainState &state, tGlobal &settings, tServerList &servers, const Window &window,
                 const Parts &parts);

    // Where the local pages are (default: "localsites" beside the program, ending in '/').
    void setLocalSitesFolder(const QString &folder) { m_localSites = folder; }
    QString localSitesFolder() const { return m_localSites; }

    // IPortalPages
    void FillServerList() override;
    void SelectServerEntry() override;
    void ApplyServerEntry() override;
    void LoadStartPage() override;
    void LoadLogoutPage() override;
    void LoadAutoLoginPage() override;
    void LoadErrorPage() override;
    void LoadProxyErrorPage() override;
    void PushVpnState() override;

    // The hidden top-bar button's page: the portal logout with the dummy marker (version 2).
    void LoadPortalDummy();
    void FillLoginForm();
    // The slot (0..63) of the server entry to use at start, or -1.
    int FindServerEntry() const;

    // IPageEvents
    bool chrBrowserBeforeBrowse(const QString &method, const QString &url, const QByteArray &body) override;
    void chrBrowserLoadStart() override;
    void chrBrowserLoadEnd(int httpStatus) override;
    void chrBrowserLoadError(int errorCode, const QString &errorText) override;
    void chrBrowserLoadingStateChange(bool isLoading) override;

    // Addresses (exposed for tests and the README's examples).
    QString PortalBase() const; // "https://" host ":" port "/portal"
    QUrl AutoLoginUrl() const;
    static inline const QString DeviceListUrl1 =
        QStringLiteral("http://10.0.1.1/index.php?option=com_kelvaj&view=devices");
    static inline const QString DeviceListUrl2 =
        QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvaj&view=devices");

    // A text as the content of a single-quoted script string: the page receives it unchanged.
    static QString ScriptString(const QString &text);
    // The text right behind the first `a` up to the first `b`; empty when either is missing or b comes
    // first.
    static QString ValueBetween(const QString &text, const QString &a, const QString &b);
    // An address for the log: values of password fields in its query are replaced by "***".
    static QString MaskedUrl(const QString &url);

Q_SIGNALS:
    // The process proxy was set again (a server entry became active), so the engine picks it up before
    // the next page.
    void proxyChanged();
    // The main browser's loading state changed (a load started, or ended, failed or stopped); the page
    // state in MainState is up to date.
    void loadingChanged();

private:
    bool isVersion2() const { return m_settings.ServerVersion == QLatin1String("2"); }
    bool commandLineCredentials() const;
    bool autoConnectWanted() const;
    int entryNamed(const QString &name) const;
    QString portText() const;
    void loadLocalPage(const QString &file);
    void releaseVcom();
    void runEnvironmentScripts();

    MainState &m_state;
    tGlobal &m_settings;
    tServerList &m_servers;
    Window m_window;
    Parts m_parts;
    QString m_localSites;
};

} // namespace quarvo::client
