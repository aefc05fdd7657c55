/*
 * Drives the main browser's portal pages from shared state. Choosing a server entry copies it into
 * the settings and ConnectionState. The page loaders pick the version-2 portal or a local page,
 * and the engine's page events update MainState's portal and connection flags. Most loaders set
 * PageLoading and StartPagePending before a load, and chrBrowserLoadEnd uses StartPagePending to
 * fill the login form once per start page. chrBrowserBeforeBrowse reads posted form bodies into
 * credentials and request flags. chrBrowserLoadEnd and chrBrowserLoadError later turn those flags
 * into follow-up work such as the info exchange, the version-2 disconnect, reloads and error
 * pages.
 */
#include "client/browser/portalpages.h"

#include "client/core/processproxy.h"
#include "client/core/textcodec.h"
#include "platform/paths.h"
#include "shared/diaglog.h"

#include <QRegularExpression>

namespace quarvo::client {

// The folder ends with '/' because loadLocalPage appends bare file names to it.
TPortalPages::TPortalPages(MainState &state, tGlobal &settings, tServerList &servers, const Window &window,
                           const Parts &parts)
    : m_state(state), m_settings(settings), m_servers(servers), m_window(window), m_parts(parts),
      m_localSites(paths::programFolder() + QStringLiteral("/localsites/"))
{
}

// ---- Server entries ----

void TPortalPages::FillServerList()
{
    // Slots with an empty name are left out, so the box lists only named entries, in slot order.
    QStringList names;
    for (const tServer &entry : m_servers) {
        if (!entry.name.isEmpty())
            names << entry.name;
    }
    m_window.serverBox.FillServerBox(names);
}

int TPortalPages::entryNamed(const QString &name) const
{
    // An empty name never matches, so unnamed slots can't be picked; with duplicate names the
    // lowest slot wins.
    if (name.isEmpty())
        return -1;
    for (int i = 0; i < int(m_servers.size()); ++i) {
        if (m_servers[size_t(i)].name == name)
            return i;
    }
    return -1;
}

int TPortalPages::FindServerEntry() const
{
    // StartMode 2 and 3 take the entry named on the command line; every other mode, such as mode
    // 1, takes lastSelectedServer.
    const quint8 mode = m_state.Startup.StartMode;
    return entryNamed(mode == 2 || mode == 3 ? m_state.Startup.CmdServerEntry
                                             : m_settings.lastSelectedServer);
}

void TPortalPages::ApplyServerEntry()
{
    // The entry the server box shows (the one the user picked); at start the box shows the entry found
    // for the command line or the last selection.
    int index = entryNamed(m_window.serverBox.ServerBoxText());
    // When the box text names no entry, the start-up choice is used instead; with neither, the
    // settings stay as they are.
    if (index < 0)
        index = FindServerEntry();
    if (index < 0)
        return;
    const tServer &entry = m_servers[size_t(index)];
    m_settings.OvpnConfigFile = entry.serverfile;
    m_settings.login_username = entry.username;
    m_settings.login_password = entry.password;
    m_settings.vpnServerDNSIP = entry.servername;
    m_settings.vpnServerCheckIP = entry.checkip;
    m_settings.WebPort = entry.webport;
    m_settings.ServerVersion = entry.version;
    m_window.serverBox.SetV2ButtonsVisible(false);
    // With command-line credentials (modes 1 and 3) ConnectionState keeps those. Otherwise only
    // non-empty entry and proxy values overwrite it, so an entry without a password keeps the
    // password already in ConnectionState.
    if (!commandLineCredentials()) {
        ConnectionState &c = m_state.Connection;
        if (!entry.username.isEmpty())
            c.CurrentUser = entry.username;
        if (!entry.password.isEmpty())
            c.CurrentPassword = entry.password;
        if (!m_settings.proxy_username.isEmpty())
            c.CurrentProxyUser = m_settings.proxy_username;
        if (!m_settings.proxy_password.isEmpty())
            c.CurrentProxyPassword = m_settings.proxy_password;
    }
    // The process proxy is set before proxyChanged is emitted, so listeners pick up the new
    // entry's proxy.
    ApplyProcessProxy(m_settings);
    Q_EMIT proxyChanged();
}

void TPortalPages::SelectServerEntry()
{
    const int index = FindServerEntry();
    if (index < 0)
        return; // the browser stays on about:blank
    const QString name = m_servers[size_t(index)].name;
    // If the box can't show the name, nothing is applied, saved or loaded.
    if (!m_window.serverBox.SelectServerBoxItem(name))
        return;
    // The server box's change handler.
    m_settings.lastSelectedServer = m_window.serverBox.ServerBoxText();
    // ApplyServerEntry reads the box text, so the item must be selected first; the settings are
    // saved before the start page loads.
    ApplyServerEntry();
    SaveSettings(m_settings, m_servers);
    LoadStartPage();
}

// ---- Page loaders ----

QString TPortalPages::portText() const
{
    // A port index outside VpnPorts falls back to slot 0. For example, port -1 or port equal to
    // VpnPorts.size() both give VpnPorts[0].
    const int index = m_settings.port >= 0 && m_settings.port < int(VpnPorts.size()) ? m_settings.port : 0;
    return VpnPorts[size_t(index)];
}

QString TPortalPages::PortalBase() const
{
    return QStringLiteral("https://") + m_settings.vpnServerDNSIP + QLatin1Char(':') + portText() +
           m_settings.PortalPath;
}

void TPortalPages::loadLocalPage(const QString &file)
{
    // Both flags go up before the load, so chrBrowserLoadEnd treats the local index.html as a
    // login page to fill.
    m_state.Portal.PageLoading = true;
    m_state.Portal.StartPagePending = true;
    m_window.browser.LoadUrl(QUrl::fromLocalFile(m_localSites + file));
}

void TPortalPages::LoadStartPage()
{
    // Only ServerVersion "2" loads the portal's index.php; every other value falls through to the
    // local index.html.
    if (isVersion2()) {
        const QString url = PortalBase() + QStringLiteral("/index.php");
        WriteLog(QStringLiteral("BROWSER: [LoadStartPage], host = ") + url);
        m_state.Portal.PageLoading = true;
        m_state.Portal.StartPagePending = true;
        m_window.browser.LoadUrl(QUrl(url));
        return;
    }
    m_state.Portal.LocalStartPage = m_localSites + QStringLiteral("index.html");
    // chrBrowserLoadEnd enables the browser again when this load ends.
    m_window.browser.SetBrowserEnabled(false); // until the load ends
    loadLocalPage(QStringLiteral("index.html"));
}

void TPortalPages::LoadLogoutPage()
{
    // Only version 2 has a portal to log out of; other versions return without loading anything.
    if (!isVersion2())
        return;
    const QString url = PortalBase() + QStringLiteral("/index.php?option=com_user&task=logout");
    WriteLog(QStringLiteral("BROWSER: [LoadStartPage], host = ") + url);
    m_state.Portal.PageLoading = true;
    m_state.Portal.StartPagePending = true;
    m_window.browser.LoadUrl(QUrl(url));
}

void TPortalPages::LoadPortalDummy()
{
    if (!isVersion2())
        return;
    const QString url = PortalBase() + QStringLiteral("/index.php?option=com_user&task=logout&dummy=dummy");
    WriteLog(QStringLiteral("BROWSER: [LoadPortalDummy], host = ") + url);
    m_state.Portal.PageLoading = true;
    m_state.Portal.StartPagePending = true;
    m_window.browser.LoadUrl(QUrl(url));
}

void TPortalPages::LoadErrorPage()
{
    // The local error pages are loaded only for version 2, through the same start-page flags as
    // index.html.
    if (!isVersion2())
        return;
    WriteLog(QStringLiteral("BROWSER: [LoadV2Errorpage], \\localsites\\error_v2.html"));
    loadLocalPage(QStringLiteral("error_v2.html"));
}

void TPortalPages::LoadProxyErrorPage()
{
    if (!isVersion2())
        return;
    WriteLog(QStringLiteral("BROWSER: [LoadV2ErrorProxypage], \\localsites\\error_proxy_v2.html"));
    loadLocalPage(QStringLiteral("error_proxy_v2.html"));
}

QUrl TPortalPages::AutoLoginUrl() const
{
    // User and password are encoded as query values, so that '&', '=', '#', '+' and '%' in them arrive
    // as typed; the fixed parts need no encoding.
    const QString text = QStringLiteral("http://10.0.1.1") + m_settings.PortalPath +
                         QStringLiteral("/index.php?option=com_kelvaj&view=autologin&user=") +
                         UrlEncodeFormValue(m_state.Connection.CurrentUser) + QStringLiteral("&password=") +
                         UrlEncodeFormValue(m_state.Connection.CurrentPassword);
    // In StrictMode, fromEncoded takes the already percent-encoded text as it stands rather than
    // encoding it again.
    return QUrl::fromEncoded(text.toLatin1(), QUrl::StrictMode);
}

void TPortalPages::LoadAutoLoginPage()
{
    // Unlike the other loaders, this leaves StartPagePending alone, so its end fills the login
    // form only if a start page is still pending.
    m_state.Portal.PageLoading = true;
    m_window.browser.LoadUrl(AutoLoginUrl());
}

// ---- Page scripts ----

QString TPortalPages::ScriptString(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        // Backslash, single quote, CR, LF and the two Unicode line separators are the characters
        // that would end or change a single-quoted JavaScript string. For example, a'b\c becomes
        // a\'b\\c, and every other character is copied unchanged.
        switch (c.unicode()) {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\'':
            out += QStringLiteral("\\'");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case 0x2028:
            out += QStringLiteral("\\u2028");
            break;
        case 0x2029:
            out += QStringLiteral("\\u2029");
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool TPortalPages::commandLineCredentials() const
{
    // Start modes 1 and 3 bring user and password from the command line; mode 3 also names the
    // server entry.
    return m_state.Startup.StartMode == 1 || m_state.Startup.StartMode == 3;
}

bool TPortalPages::autoConnectWanted() const
{
    return m_settings.connect_after_programstart || m_state.Startup.CmdConnect;
}

void TPortalPages::FillLoginForm()
{
    // The form is filled from the settings, or from the command-line credentials already held in
    // ConnectionState.
    const bool fromSettings = !commandLineCredentials();
    const QString user = fromSettings ? m_settings.login_username : m_state.Connection.CurrentUser;
    const QString password = fromSettings ? m_settings.login_password : m_state.Connection.CurrentPassword;
    m_window.browser.RunJavaScript(QStringLiteral("document.login.username.value = '") + ScriptString(user) +
                                   QStringLiteral("';"));
    m_window.browser.RunJavaScript(QStringLiteral("document.login.passwd.value = '") +
                                   ScriptString(password) + QStringLiteral("';"));
    // The form is submitted automatically only on version 2 and only once per run. AutoLoginDone
    // is shared with the version-1 auto connect in chrBrowserLoadEnd, so neither runs after the
    // other has.
    if (autoConnectWanted() && !m_state.Startup.AutoLoginDone && isVersion2()) {
        m_window.browser.RunJavaScript(QStringLiteral("document.login.submit();"));
        m_state.Startup.AutoLoginDone = true;
    }
}

void TPortalPages::PushVpnState()
{
    // The state goes to the page's SetEnvironment as a decimal number inside a quoted string.
    m_window.browser.RunJavaScript(QStringLiteral("SetEnvironment('vpn_state','") +
                                   QString::number(m_state.Status.VpnState) + QStringLiteral("');"));
}

void TPortalPages::runEnvironmentScripts()
{
    m_window.browser.RunJavaScript(QStringLiteral("SetEnvironment('version','") + VersionNumber +
                                   QStringLiteral("');"));
    m_window.browser.RunJavaScript(QStringLiteral("SetEnvironment('name','") + ScriptString(ProgramName()) +
                                   QStringLiteral("');"));
    // chrBrowserLoadEnd runs these calls after every load end, so each page gets version, name and
    // VPN state.
    PushVpnState();
}

// ---- Navigation inspection ----

QString TPortalPages::ValueBetween(const QString &text, const QString &a, const QString &b)
{
    const qsizetype at = text.indexOf(a);
    // Both markers are searched from the start of the text.
    // ValueBetween("&username=ann%40x&passwd=p", "&username=", "&passwd=") gives "ann%40x". If the
    // first b comes before the first a, the result is empty.
    const qsizetype end = text.indexOf(b);
    if (at < 0 || end < 0)
        return {};
    const qsizetype start = at + a.size();
    if (end < start)
        return {};
    return text.mid(start, end - start);
}

QString TPortalPages::MaskedUrl(const QString &url)
{
    // Matches any query key containing "passw" in any case. The group keeps the '?' or '&' and the
    // key with its '='; the value up to the next '&' or '#' becomes ***. For example,
    // "?u=a&Passwd=x&y=1" becomes "?u=a&Passwd=***&y=1".
    static const QRegularExpression field(QStringLiteral("([?&][^=&#]*passw[^=&#]*=)[^&#]*"),
                                          QRegularExpression::CaseInsensitiveOption);
    QString masked = url;
    masked.replace(field, QStringLiteral("\\1***"));
    return masked;
}

void TPortalPages::releaseVcom()
{
    // The flag is cleared so that a logout followed by a disconnect post in the same session
    // disconnects the ports only once.
    if (m_state.Routes.VcomActive) {
        m_parts.vcom.DisconnectVcomPorts();
        m_state.Routes.VcomActive = false;
    }
}

bool TPortalPages::chrBrowserBeforeBrowse(const QString &method, const QString &url, const QByteArray &body)
{
    PortalState &portal = m_state.Portal;
    ConnectionState &connection = m_state.Connection;
    const bool tunnelUp = m_state.Status.TunnelUp;
    // The steps run in order and each may overwrite cancel, so the last matching step decides. A
    // body with task=reconnect, task=login and smscode= is cancelled by step 3 and let through
    // again by step 4.
    bool cancel = false;

    // 1. The body text: each byte one character.
    portal.InfoRefreshAfterLoad = false;
    // Only POST bodies are read. A GET navigation yields empty text, so steps 2 to 6 never match
    // it and only step 7 looks at its URL.
    const QString text = method == QLatin1String("POST") ? QString::fromLatin1(body) : QString();

    // 2. Login.
    if (text.contains(QLatin1String("task=login")) && !tunnelUp &&
        !text.contains(QLatin1String("smscode="))) {
        if (!commandLineCredentials()) {
            const QString raw = ValueBetween(text, QStringLiteral("&username="), QStringLiteral("&passwd="));
            // The posted name must have the form local%40domain: "ann%40corp" splits into "ann"
            // and "corp", which are decoded and joined as ann@corp. With no %40, or nothing on
            // either side, CurrentUser becomes empty and the login is refused below. The match is
            // case-sensitive, and the form capture script writes upper-case escapes.
            const qsizetype at = raw.indexOf(QLatin1String("%40"));
            const QString before = at >= 0 ? raw.left(at) : QString();
            const QString after = at >= 0 ? raw.mid(at + 3) : QString();
            // The name as typed: the form's escapes are decoded here, so the portal's queries and the
            // tunnel get it once encoded, as it came from the settings or the command line.
            connection.CurrentUser = !before.isEmpty() && !after.isEmpty()
                                         ? UrlDecodeText(before) + QLatin1Char('@') + UrlDecodeText(after)
                                         : QString();
            // The password runs up to the field that follows it in the form: "&w2gDevice=" on
            // version 2, "&option=" otherwise.
            const QString endMarker =
                isVersion2() ? QStringLiteral("&w2gDevice=") : QStringLiteral("&option=");
            const QString password = ValueBetween(text, QStringLiteral("&passwd="), endMarker);
            connection.CurrentPassword = password.isEmpty() ? QString() : UrlDecodeText(password);
        }
        // Command-line credentials go through the same empty checks, so an empty one refuses the
        // post and requests the logout page.
        if (connection.CurrentUser.isEmpty()) {
            m_window.messages.ShowError(QStringLiteral("Please insert a username."));
            portal.LogoutPageRequested = true;
            cancel = true;
        } else if (connection.CurrentPassword.isEmpty()) {
            m_window.messages.ShowError(QStringLiteral("Please insert a password."));
            portal.LogoutPageRequested = true;
            cancel = true;
        } else {
            // Version 1 starts connecting as soon as the login form is posted; version 2 sets no
            // request here.
            if (m_settings.ServerVersion == QLatin1String("1"))
                connection.ConnectRequested = true;
            cancel = false;
            portal.PortalLoggedIn = true;
        }
    }

    // 3. Reconnect.
    if (text.contains(QLatin1String("task=reconnect"))) {
        // A reconnect post is cancelled, and the logout page is requested in its place.
        portal.LogoutPageRequested = true;
        cancel = true;
    }

    // 4. Second login step.
    if (text.contains(QLatin1String("task=login")) && !tunnelUp && text.contains(QLatin1String("smscode="))) {
        if (!commandLineCredentials()) {
            const QString code =
                UrlDecodeText(ValueBetween(text, QStringLiteral("&smscode="), QStringLiteral("&w2gDevice=")));
            // The code is appended after a colon: password pw and code 123456 give pw:123456. A
            // repeated post appends again.
            connection.CurrentPassword += QLatin1Char(':') + code;
        }
        cancel = false;
    }

    // 5. Logout.
    if (text.contains(QLatin1String("task=logout")) && !text.contains(QLatin1String("dummy=dummy")) &&
        (tunnelUp || connection.V2Connecting)) {
        connection.ConnectRequested = false;
        // Version 1 cancels the post. Version 2 lets it load, and V2DisconnectAfterLoad makes
        // chrBrowserLoadEnd request the disconnect once that load ends.
        if (!isVersion2()) {
            cancel = true;
        } else {
            portal.V2DisconnectAfterLoad = true;
            releaseVcom();
            cancel = false;
        }
        portal.PortalLoggedIn = false;
    }

    // 6. Machine connect and disconnect.
    if (m_settings.DisablePolling &&
        (text.contains(QLatin1String("task=connect")) || text.contains(QLatin1String("task=disconnect")))) {
        // Only with polling disabled does a connect or disconnect post lead to an info exchange,
        // which chrBrowserLoadEnd starts after the load.
        portal.InfoRefreshAfterLoad = true;
        releaseVcom();
        cancel = false;
    }

    // 7. Device configuration request.
    if (url.contains(QLatin1String("action=tounit")) && method == QLatin1String("GET")) {
        portal.UnitDownloadExpected = true;
        // Each field runs from its marker to the next one, so the URL must carry serial, unitname,
        // devicetype and id in that order; a missing marker leaves that field empty.
        portal.UnitSerial = ValueBetween(url, QStringLiteral("&serial="), QStringLiteral("&unitname="));
        portal.UnitName = ValueBetween(url, QStringLiteral("&unitname="), QStringLiteral("&devicetype="));
        portal.UnitDeviceType = ValueBetween(url, QStringLiteral("&devicetype="), QStringLiteral("&id="));
        cancel = false;
    }

    // 8.
    WriteLog(QStringLiteral("BROWSER: [BeforeBrowse], Method = ") + method + QStringLiteral(", URL = ") +
             MaskedUrl(url));
    // true cancels the navigation.
    return cancel;
}

// ---- Loads ----

void TPortalPages::chrBrowserLoadStart()
{
    m_state.Portal.PageLoading = true;
    m_state.Portal.EngineErrorPage = false;
    // Each new load starts with no engine error page and a fresh count of proxy authentication
    // retries.
    m_state.Portal.ProxyAuthRetries = 0;
    WriteLog(QStringLiteral("BROWSER: [LoadStart], URL = ") +
             MaskedUrl(m_window.browser.MainFrameUrl().toString()));
}

void TPortalPages::chrBrowserLoadingStateChange(bool isLoading)
{
    // After a load that ended with a non-200 status, chrBrowserLoadEnd leaves PageLoading set, and
    // this call clears it.
    if (!isLoading && m_state.Portal.PageLoading)
        m_state.Portal.PageLoading = false;
    WriteLog(QStringLiteral("BROWSER: [LoadingStateChange], URL = ") +
             MaskedUrl(m_window.browser.MainFrameUrl().toString()) + QStringLiteral(", isLoadiing=") +
             (isLoading ? QLatin1Char('1') : QLatin1Char('0')));
    // Emitted only after the flags above are updated, so listeners read the current page state.
    Q_EMIT loadingChanged();
}

void TPortalPages::chrBrowserLoadEnd(int httpStatus)
{
    PortalState &portal = m_state.Portal;
    // A status of 0, which means no HTTP status was reported, counts as 200 for the checks below.
    const int status = httpStatus == 0 ? 200 : httpStatus;
    const QString address = m_window.browser.MainFrameUrl().toString();

    portal.EngineErrorPage = false;
    if (status == 200)
        portal.PageLoading = false;

    if (portal.StartPagePending && status == 200) {
        // A login page is the local index.html, or on version 2 any index.php address without
        // &task=logout.
        const bool loginPage = address.contains(QLatin1String("/localsites/index.html")) ||
                               (address.contains(QLatin1String("/index.php")) &&
                                !address.contains(QLatin1String("&task=logout")) && isVersion2());
        if (loginPage) {
            FillLoginForm();
            portal.StartPagePending = false;
            // The version-1 auto connect happens here, once the login form is filled, and stamps
            // the connect start time.
            if (autoConnectWanted() && !m_state.Startup.AutoLoginDone &&
                m_settings.ServerVersion == QLatin1String("1")) {
                m_state.Status.ConnectStartTime = QDateTime::currentDateTime();
                m_state.Connection.ConnectRequested = true;
                m_state.Startup.AutoLoginDone = true;
            }
        }
    }

    m_window.browser.ActivateBrowserSheet();

    // This compares the raw httpStatus, so a load reported with 0 does not hide the progress view.
    if ((address == DeviceListUrl1 || address == DeviceListUrl2) && httpStatus == 200)
        m_window.progress.HideProgress();

    m_window.browser.SetBrowserSheetEnabled(true);
    if (status == 200) {
        // Only a 200 load clears the error count and the reload request.
        portal.LoadErrorCount = 0;
        portal.ReloadRequested = false;
    }

    if (portal.InfoRefreshAfterLoad) {
        m_parts.routes.StartInfoExchange();
        // The flags set by chrBrowserBeforeBrowse are cleared once acted on, so the next load
        // doesn't repeat the exchange or the disconnect.
        portal.InfoRefreshAfterLoad = false;
    }
    if (portal.V2DisconnectAfterLoad) {
        portal.V2DisconnectAfterLoad = false;
        m_parts.connection.RequestDisconnectV2();
    }

    m_window.browser.SetBrowserEnabled(true);
    runEnvironmentScripts();
    portal.ProxyAuthRetries = 0;

    WriteLog(QStringLiteral("BROWSER: [LoadEnd], Status = ") + QString::number(httpStatus) +
             QStringLiteral(", URL = ") + MaskedUrl(address));
}

void TPortalPages::chrBrowserLoadError(int errorCode, const QString &errorText)
{
    PortalState &portal = m_state.Portal;
    if (portal.LoadErrorCount < 3) {
        // LoadErrorCount counts failures since the last 200 load. The first three failures only
        // raise it to 3. The fourth shows the message, resets the service link and restarts the
        // count at 0. Stopped loads count too.
        ++portal.LoadErrorCount;
    } else {
        m_window.messages.ShowError(QStringLiteral("An error ocurred while loading data from ") +
                                    m_settings.vpnServerDNSIP + QStringLiteral(".\r\n") +
                                    QStringLiteral("Please check your network connection."));
        m_parts.connection.ResetServiceLink();
        portal.LoadErrorCount = 0;
    }

    // A stopped load leaves the page as it was; any other failed load shows the engine's error page.
    portal.EngineErrorPage = errorCode != -3;
    // Codes -1 to -99, except -3, request a reload; -100 and below request the error page. For
    // example, -2 reloads and -105 shows the error page.
    if (errorCode > -100 && errorCode != -3)
        portal.ReloadRequested = true;
    if (errorCode <= -100)
        portal.ErrorPageRequested = true;

    WriteLog(QStringLiteral("BROWSER: [LoadError], Error = ") + errorText + QStringLiteral(", #") +
             QString::number(errorCode) + QStringLiteral(", URL = ") +
             MaskedUrl(m_window.browser.MainFrameUrl().toString()));
    // Any failed or stopped load clears the logged-in flag.
    portal.PortalLoggedIn = false;
}

} // namespace quarvo::client
