#pragma once

// The events the portal page of the web view raises, as the handlers of the portal logic take them. The
// engine wrapper (TPortalWebPage) turns the engine's signals into these calls; tests call them directly.

#include <QByteArray>
#include <QString>

namespace quarvo::client {

// Navigation and load events of the main browser.
class IPageEvents
{
public:
    virtual ~IPageEvents() = default;
    // Before every navigation: the request's method ("GET", "POST"), address and, for a form post, the
    // URL-encoded body as it leaves. True cancels the navigation before anything is sent.
    virtual bool chrBrowserBeforeBrowse(const QString &method, const QString &url,
                                        const QByteArray &body) = 0;
    virtual void chrBrowserLoadStart() = 0;
    // A page was loaded; httpStatus is the server's status, 0 for pages not fetched over HTTP.
    virtual void chrBrowserLoadEnd(int httpStatus) = 0;
    // A load failed: the engine's network error number (negative; -3 aborted, -102 refused, ...).
    virtual void chrBrowserLoadError(int errorCode, const QString &errorText) = 0;
    virtual void chrBrowserLoadingStateChange(bool isLoading) = 0;
};

} // namespace quarvo::client
