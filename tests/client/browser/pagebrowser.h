#pragma once

#include "client/browser/portalwebpage.h"
#include "client/core/windowroles.h"

#include <QWebEnginePage>

namespace quarvo::test {

// The browser role over a test's own engine page (no main window): loads, reload, stop, address and
// scripts go to the page; the window-only operations do nothing.
class PageBrowser : public client::IBrowserView
{
public:
    explicit PageBrowser(client::TPortalWebPage &page) : m_page(page) {}
    void LoadUrl(const QUrl &url) override { m_page.LoadUrl(url); }
    void ReloadPage() override { m_page.triggerAction(QWebEnginePage::Reload); }
    void StopLoading() override { m_page.triggerAction(QWebEnginePage::Stop); }
    bool IsLoading() const override { return false; }
    QUrl MainFrameUrl() const override { return m_page.url(); }
    void RunJavaScript(const QString &script) override { m_page.runJavaScript(script); }
    void SetBrowserEnabled(bool) override {}
    void SetBrowserSheetEnabled(bool) override {}
    void ActivateBrowserSheet() override {}

private:
    client::TPortalWebPage &m_page;
};

} // namespace quarvo::test
