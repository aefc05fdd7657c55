#pragma once

// The main browser's page in the web engine. It raises the portal logic's events (IPageEvents) from the
// engine's signals and makes form posts visible to the navigation inspection: the engine tells a
// navigation's address and that it is a form submission, but neither the method nor the posted body. A
// script injected at document creation, in a script world of its own that the page's scripts cannot see,
// serialises every submitted form as the engine sends it and reports method, action and body on the
// console, prefixed with a random token of this page; the report is taken off the console (never passed
// on as a console message) and joined to the navigation request that follows, which the inspection may
// cancel before anything leaves.

#include "client/browser/browsercallbacks.h"
#include "client/browser/browserevents.h"

#include <QByteArray>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>

class QWebEngineDownloadRequest;
class QWebEngineLoadingInfo;

namespace quarvo::client {

class TPortalWebPage : public QWebEnginePage
{
    Q_OBJECT
public:
    explicit TPortalWebPage(QWebEngineProfile *profile, QObject *parent = nullptr);

    void setPageEvents(IPageEvents *events) { m_events = events; }
    // Console commands, downloads, authentication and script dialogs go here.
    void setCallbacks(TBrowserCallbacks *callbacks) { m_callbacks = callbacks; }
    // Console messages of the page's own scripts (the form reports never arrive here).
    void setConsoleHandler(std::function<void(const QString &message)> handler)
    {
        m_console = std::move(handler);
    }

    // The engine's load outcome as the portal logic takes it.
    struct LoadOutcome
    {
        enum Kind
        {
            End,
            Error
        } kind = End;
        int code = 0; // End: the HTTP status (0 when not fetched over HTTP); Error: a negative net error
    };
    static LoadOutcome Outcome(const QWebEngineLoadingInfo &info);

    // Makes the engine take up a changed application proxy: the engine reads the proxy when a request
    // starts, and the request that notices a change still goes the old way, so a throw-away request to the
    // loopback address (never proxied, nothing listens on the discard-like port) goes first.
    void RefreshProxy();
    // Loads an address in the main frame; while a proxy refresh runs, the load waits for it (at most 3 s).
    void LoadUrl(const QUrl &url);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int lineNumber,
                                  const QString &sourceID) override;
    void javaScriptAlert(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &msg) override;

private:
    void onLoadingChanged(const QWebEngineLoadingInfo &info);
    void takeFormReport(const QString &json);
    void onDownloadRequested(QWebEngineDownloadRequest *download);

    struct FormReport
    {
        bool valid = false;
        QString method;
        QUrl action;
        QByteArray body;
    };

    IPageEvents *m_events = nullptr;
    TBrowserCallbacks *m_callbacks = nullptr;
    std::function<void(const QString &)> m_console;
    QString m_token;
    FormReport m_report;
    QPointer<QWebEnginePage> m_proxyProbe;
    QUrl m_waitingLoad;
};

} // namespace quarvo::client
