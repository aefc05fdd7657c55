/*
 * Handles the portal browser's side requests against the shared MainState. Console messages act as
 * commands: start the info exchange, take a version-2 password and start a version-2 connect. A
 * device download, announced by the portal state, goes to the data folder under a name built from
 * the unit's values; download progress then updates status panel 3 and opens the configuration
 * wizard once the download completes. Proxy challenges use stored credentials with a limited
 * number of retries before showing an error page.
 */
#include "client/browser/browsercallbacks.h"

#include "client/core/clientpaths.h"
#include "shared/diaglog.h"

#include <QFile>
#include <QFileInfo>

namespace quarvo::client {

TBrowserCallbacks::TBrowserCallbacks(MainState &state, const tGlobal &settings, const Window &window,
                                     const Parts &parts)
    : m_state(state), m_settings(settings), m_window(window), m_parts(parts), m_dataFolder(DataFolder())
{
}

// ---- Console commands ----

void TBrowserCallbacks::chrBrowserConsoleMessage(const QString &message)
{
    // Version 2 is recognised only by the exact setting text "2".
    const bool version2 = m_settings.ServerVersion == QLatin1String("2");
    // Whole-message, case-insensitive match; the exchange starts whatever the server version.
    if (message.compare(QLatin1String("CMD:QRV_UPDATE"), Qt::CaseInsensitive) == 0) {
        m_parts.routes.StartInfoExchange();
    }
    const QLatin1String p1("CMD:QRV_P1:");
    // The password prefix may appear anywhere and is matched case-sensitively; e.g. "x
    // CMD:QRV_P1:abc" yields "abc". An empty rest keeps the current password.
    const qsizetype at = message.indexOf(p1);
    if (at >= 0 && version2) {
        const QString password = message.mid(at + p1.size());
        if (!password.isEmpty())
            m_state.Connection.CurrentPassword = password;
    }
    // A running or finished version-2 connection ignores the command, so repeated commands start
    // no second connect.
    if (message.compare(QLatin1String("CMD:QRV_CONNECT"), Qt::CaseInsensitive) == 0 && version2 &&
        !m_state.Connection.V2Connected && !m_state.Connection.V2Connecting) {
        m_parts.connection.RequestConnectV2();
    }
}

// ---- Downloads ----

bool TBrowserCallbacks::UnsafeNamePart(const QString &value)
{
    return value.contains(QLatin1Char('/')) || value.contains(QLatin1String("..")) ||
           value.contains(QLatin1Char('\\')) || value.contains(QChar(0));
}

TBrowserCallbacks::DownloadTarget TBrowserCallbacks::chrBrowserBeforeDownload(const QString &suggestedName)
{
    PortalState &portal = m_state.Portal;
    // Downloads the portal did not announce go through the save dialog; a cancelled dialog gives
    // an empty path and the download is refused.
    if (!portal.UnitDownloadExpected) {
        const QString path = m_window.opener.AskSaveFileName(suggestedName);
        return {!path.isEmpty(), path};
    }
    // The expectation is cleared before the checks, so a refused device download does not redirect
    // the next ordinary one.
    portal.UnitDownloadExpected = false;
    for (const QString &value : {portal.UnitDeviceType, portal.UnitSerial, portal.UnitName}) {
        if (UnsafeNamePart(value)) {
            WriteLog(QStringLiteral("BROWSER: [BeforeDownload], refused: unsafe unit value"));
            m_window.messages.ShowError(
                QStringLiteral("The configuration file of this device could not be saved: its serial number, "
                               "unit name or device type contains \"/\", \"\\\" or \"..\"."));
            return {};
        }
    }
    // The suggested name's extension, with its dot.
    const QString base = QFileInfo(suggestedName).fileName();
    // E.g. "cfg/unit.xml" gives ".xml"; a name without a dot gives no extension.
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot >= 0 ? base.mid(dot) : QString();
    // E.g. type "T", serial "S", unit "Press 4" give "T.S.Press 4".
    const QString name =
        portal.UnitDeviceType + QLatin1Char('.') + portal.UnitSerial + QLatin1Char('.') + portal.UnitName;
    // The folder is joined without a separator, so it must end in one.
    const QString path = m_dataFolder + name + extension;
    // An older file of the same device in the other format goes. It is named from the device's values
    // (not by cutting the target's last extension: without an extension that would cut into the unit
    // name, and "T.S.Press 4.1" would take "T.S.Press 4.vkf", another unit's file, with it).
    const QString vkf = m_dataFolder + name + QStringLiteral(".vkf");
    if (QFile::exists(vkf))
        QFile::remove(vkf);
    // Only this flag makes the completed download open the configuration wizard for this unit.
    portal.UnitDownloadRunning = true;
    return {true, path};
}

void TBrowserCallbacks::chrBrowserDownloadUpdated(DownloadState state, int percentComplete)
{
    PortalState &portal = m_state.Portal;
    if (state == DownloadState::InProgress)
        m_window.status.SetStatusPanelText(3, QStringLiteral("Downloading ... ") +
                                                  QString::number(percentComplete) + QStringLiteral(" %"));
    if (state == DownloadState::Complete) {
        m_window.status.SetStatusPanelText(3, QStringLiteral("Download complete"));
        // An ordinary download only updates the status panel when it completes.
        if (portal.UnitDownloadRunning) {
            portal.UnitDownloadRunning = false;
            m_window.opener.ShowConfigUnitFor(portal.UnitName, portal.UnitSerial, portal.UnitDeviceType);
        }
    }
    if (state == DownloadState::Canceled) {
        m_window.status.SetStatusPanelText(3, QStringLiteral("Download canceled"));
        portal.UnitDownloadRunning = false;
    }
}

// ---- Authentication ----

bool TBrowserCallbacks::chrBrowserGetAuthCredentials(bool isProxy, const QString &host, const QString &realm,
                                                     const QString &scheme, QString &user, QString &password)
{
    WriteLog(QStringLiteral("BROWSER: [GetAuthCredentials], host = ") + host + QStringLiteral(", Proxy = ") +
             (isProxy ? QLatin1Char('1') : QLatin1Char('0')) + QStringLiteral(", ") + realm +
             QStringLiteral(", ") + scheme);
    ConnectionState &c = m_state.Connection;
    PortalState &portal = m_state.Portal;
    if (!isProxy) {
        // Used for this answer only.
        return m_window.messages.AskCredentials(QStringLiteral("Authentication required for ") + host, user,
                                                password);
    }
    // Without stored proxy credentials the user is asked; a refusal requests the proxy error page,
    // and accepted credentials are stored for later challenges.
    if (c.CurrentProxyUser.isEmpty() || c.CurrentProxyPassword.isEmpty()) {
        m_window.browser.StopLoading();
        QString u, p;
        if (!m_window.messages.AskCredentials(QStringLiteral("Proxy Authentication required for ") + host, u,
                                              p)) {
            portal.ProxyErrorPageRequested = true;
            return false;
        }
        c.CurrentProxyUser = u;
        c.CurrentProxyPassword = p;
        user = u;
        password = p;
        portal.LogoutPageRequested = true;
        return true;
    }
    // Stored credentials are replayed for up to three challenges; this counter is not reset here,
    // so the fourth goes to the error page.
    if (portal.ProxyAuthRetries < 3) {
        ++portal.ProxyAuthRetries;
        user = c.CurrentProxyUser;
        password = c.CurrentProxyPassword;
        portal.LogoutPageRequested = true;
        return true;
    }
    m_window.browser.StopLoading();
    portal.ProxyErrorPageRequested = true;
    // Credentials from the settings are kept and the user is sent to the settings; otherwise the
    // stored ones are cleared so the next challenge asks again.
    if (!m_settings.proxy_username.isEmpty() && !m_settings.proxy_password.isEmpty()) {
        m_window.messages.ShowError(QStringLiteral(
            "Your Proxy Username or Password is incorrect. Please go to your settings menue and "
            "set Username and Password for the Proxy."));
    } else {
        m_window.messages.ShowError(QStringLiteral("Your Proxy Username or Password is incorrect."));
        c.CurrentProxyUser.clear();
        c.CurrentProxyPassword.clear();
    }
    return false;
}

// ---- Script dialogs ----

void TBrowserCallbacks::JsAlert(const QString &text)
{
    m_window.messages.ShowInfo(text);
}

bool TBrowserCallbacks::JsConfirm(const QString &text)
{
    return m_window.messages.AskYesNo(text);
}

} // namespace quarvo::client
