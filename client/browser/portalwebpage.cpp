/*
 * Wraps a QWebEnginePage so the portal logic sees each navigation together with its method and
 * posted body, plus load start, end and error events. A script injected into every frame reports
 * each form submission as a tagged console line. javaScriptConsoleMessage keeps the last report,
 * and acceptNavigationRequest pairs it with the next form navigation to the same target before
 * asking the page-event handler whether to cancel. Outcome turns the engine's loading changes into
 * end or error codes. Authentication, downloads and script dialogs go to the callbacks, and
 * RefreshProxy holds back loads while a probe page runs.
 */
#include "client/browser/portalwebpage.h"

#include "shared/diaglog.h"

#include <QAuthenticator>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <utility>

namespace quarvo::client {

namespace {

// Serialises a submitted form the way the engine encodes application/x-www-form-urlencoded bodies (UTF-8;
// letters, digits and "*-._" stay, a blank becomes '+', line breaks become CR LF, everything else %XX)
// and reports it with the token. Other encodings send no URL-encoded body: the report's body is empty.
// The submit event tells which button submitted (its formmethod and formaction win).
const char FormCaptureScript[] = R"JS(
(function () {
    var token = '@TOKEN@';
    function encode(text) {
        var bytes = new TextEncoder().encode(String(text).replace(/\r\n|\r|\n/g, '\r\n'));
        var out = '';
        for (var i = 0; i < bytes.length; ++i) {
            var c = bytes[i];
            if ((c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 42 ||
                c === 45 || c === 46 || c === 95)
                out += String.fromCharCode(c);
            else if (c === 32)
                out += '+';
            else
                out += '%' + (c < 16 ? '0' : '') + c.toString(16).toUpperCase();
        }
        return out;
    }
    var submitter = null;
    window.addEventListener('submit', function (event) { submitter = event.submitter || null; }, true);
    // The engine builds a submitted form's data twice, the second time without the submitting button:
    // the first report of a submission counts, the one that follows at once is left out.
    var quiet = false;
    window.addEventListener('formdata', function (event) {
        if (quiet)
            return;
        quiet = true;
        setTimeout(function () { quiet = false; }, 100);
        var form = event.target;
        var button = submitter && submitter.form === form ? submitter : null;
        submitter = null;
        var method = button && button.hasAttribute('formmethod') ? button.formMethod : form.method;
        var action = button && button.hasAttribute('formaction') ? button.formAction : form.action;
        var enctype = button && button.hasAttribute('formenctype') ? button.formEnctype : form.enctype;
        var body = [];
        if (enctype === 'application/x-www-form-urlencoded') {
            for (var entry of event.formData.entries()) {
                var value = typeof entry[1] === 'string' ? entry[1] : entry[1].name;
                body.push(encode(entry[0]) + '=' + encode(value));
            }
        }
        console.log(token + JSON.stringify({m: String(method || 'get').toUpperCase(), a: action,
                                            b: body.join('&')}));
    }, true);
})();
)JS";

QString newToken()
{
    // The fixed prefix and four random 64-bit hex values end with ':', so a page's own console
    // lines are told apart from form reports.
    QString token = QStringLiteral("\x01qform:");
    for (int i = 0; i < 4; ++i)
        token += QString::number(QRandomGenerator::system()->generate64(), 16);
    return token + QLatin1Char(':');
}

bool sameTarget(const QUrl &a, const QUrl &b)
{
    // A GET form's navigation carries its data in the query, so only the address without query and
    // fragment is compared with the form's action.
    const auto strip = QUrl::RemoveQuery | QUrl::RemoveFragment;
    return a.adjusted(strip) == b.adjusted(strip);
}

} // namespace

TPortalWebPage::TPortalWebPage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent), m_token(newToken())
{
    QWebEngineScript capture;
    capture.setName(QStringLiteral("quarvo-form-capture"));
    // The script runs at document creation in every frame, in the application's script world,
    // apart from the page's own scripts.
    capture.setInjectionPoint(QWebEngineScript::DocumentCreation);
    capture.setWorldId(QWebEngineScript::ApplicationWorld);
    capture.setRunsOnSubFrames(true);
    QString source = QString::fromUtf8(FormCaptureScript);
    QString quoted = m_token;
    // The control character becomes a \x01 escape so the token fits inside the script's
    // single-quoted string, while the console line still starts with the exact token.
    quoted.replace(QLatin1Char('\x01'), QStringLiteral("\\x01"));
    source.replace(QStringLiteral("@TOKEN@"), quoted);
    capture.setSourceCode(source);
    scripts().insert(capture);

    connect(this, &QWebEnginePage::loadingChanged, this, &TPortalWebPage::onLoadingChanged);

    // Untrusted certificates are refused, never accepted silently: the load fails with the engine's
    // certificate error code.
    connect(this, &QWebEnginePage::certificateError, this, [](QWebEngineCertificateError error) {
        WriteLog(QStringLiteral("BROWSER: [CertificateError], ") + error.description() +
                 QStringLiteral(", URL = ") + error.url().toString());
        // The certificate is rejected, so the load fails and reaches chrBrowserLoadError with the
        // engine's code.
        error.rejectCertificate();
    });
    // Location requests are allowed.
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl &origin, Feature feature) {
                // Only Geolocation is answered; other feature requests get no reply here.
                if (feature == Geolocation)
                    setFeaturePermission(origin, feature, PermissionGrantedByUser);
            });
    connect(this, &QWebEnginePage::authenticationRequired, this,
            [this](const QUrl &url, QAuthenticator *auth) {
                QString user, password;
                // Credentials come from the callbacks, with false for a server and true for a
                // proxy below. Without callbacks, or on a refusal, a null authenticator is left,
                // which refuses the request.
                if (m_callbacks && m_callbacks->chrBrowserGetAuthCredentials(false, url.host(), auth->realm(),
                                                                             {}, user, password)) {
                    auth->setUser(user);
                    auth->setPassword(password);
                } else {
                    *auth = QAuthenticator(); // refused
                }
            });
    connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
            [this](const QUrl &, QAuthenticator *auth, const QString &proxyHost) {
                QString user, password;
                if (m_callbacks && m_callbacks->chrBrowserGetAuthCredentials(true, proxyHost, auth->realm(),
                                                                             {}, user, password)) {
                    auth->setUser(user);
                    auth->setPassword(password);
                } else {
                    *auth = QAuthenticator();
                }
            });
    connect(profile, &QWebEngineProfile::downloadRequested, this, &TPortalWebPage::onDownloadRequested);
}

void TPortalWebPage::onDownloadRequested(QWebEngineDownloadRequest *download)
{
    // The profile signals downloads for every page on it, so only this page's downloads are
    // handled.
    if (download->page() != this || !m_callbacks)
        return;
    const TBrowserCallbacks::DownloadTarget target =
        m_callbacks->chrBrowserBeforeDownload(download->suggestedFileName());
    if (!target.accept) {
        download->cancel();
        return;
    }
    // The path chosen by the callback is split into the folder and the file name of the request.
    const QFileInfo file(target.path);
    download->setDownloadDirectory(file.absolutePath());
    download->setDownloadFileName(file.fileName());
    TBrowserCallbacks *callbacks = m_callbacks;
    connect(download, &QWebEngineDownloadRequest::receivedBytesChanged, this, [download, callbacks] {
        const qint64 total = download->totalBytes();
        // Percent is received × 100 / total: 512 of 2048 bytes gives 25. An unknown total (0 or
        // less) reports 0.
        const int percent = total > 0 ? int(download->receivedBytes() * 100 / total) : 0;
        callbacks->chrBrowserDownloadUpdated(TBrowserCallbacks::DownloadState::InProgress, percent);
    });
    connect(download, &QWebEngineDownloadRequest::stateChanged, this,
            [callbacks](QWebEngineDownloadRequest::DownloadState state) {
                // Both cancelled and interrupted downloads are reported as Canceled with 0.
                if (state == QWebEngineDownloadRequest::DownloadCompleted)
                    callbacks->chrBrowserDownloadUpdated(TBrowserCallbacks::DownloadState::Complete, 100);
                else if (state == QWebEngineDownloadRequest::DownloadCancelled ||
                         state == QWebEngineDownloadRequest::DownloadInterrupted)
                    callbacks->chrBrowserDownloadUpdated(TBrowserCallbacks::DownloadState::Canceled, 0);
            });
    download->accept();
}

void TPortalWebPage::RefreshProxy()
{
    // While a probe is running, further calls do nothing.
    if (m_proxyProbe)
        return;
    auto *probe = new QWebEnginePage(profile(), this);
    m_proxyProbe = probe;
    auto done = [this, probe] {
        // done runs when the probe finishes loading or after 3000 ms, whichever comes first. The
        // second run finds m_proxyProbe changed and returns. The first releases the probe and
        // loads the held address.
        if (m_proxyProbe != probe)
            return;
        m_proxyProbe = nullptr;
        probe->deleteLater();
        if (!m_waitingLoad.isEmpty())
            load(std::exchange(m_waitingLoad, QUrl()));
    };
    connect(probe, &QWebEnginePage::loadFinished, this, done);
    QTimer::singleShot(3000, probe, done);
    probe->load(QUrl(QStringLiteral("http://127.0.0.1:47/")));
}

void TPortalWebPage::LoadUrl(const QUrl &url)
{
    // Only the latest address waits; a second LoadUrl during the probe replaces the first.
    if (m_proxyProbe)
        m_waitingLoad = url;
    else
        load(url);
}

void TPortalWebPage::javaScriptAlert(const QUrl &, const QString &msg)
{
    // Without callbacks an alert is dropped, and a confirm answers false.
    if (m_callbacks)
        m_callbacks->JsAlert(msg);
}

bool TPortalWebPage::javaScriptConfirm(const QUrl &, const QString &msg)
{
    return m_callbacks && m_callbacks->JsConfirm(msg);
}

void TPortalWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message, int,
                                              const QString &)
{
    // Tagged reports are consumed here and never reach the console hook or the callbacks.
    if (message.startsWith(m_token)) {
        takeFormReport(message.mid(m_token.size()));
        return;
    }
    if (m_console)
        m_console(message);
    if (m_callbacks)
        m_callbacks->chrBrowserConsoleMessage(message);
}

void TPortalWebPage::takeFormReport(const QString &json)
{
    // Text that isn't a JSON object gives an empty object and an invalid report. The body is plain
    // ASCII from the script's encoder, so Latin-1 keeps it byte for byte.
    const QJsonObject report = QJsonDocument::fromJson(json.toUtf8()).object();
    m_report.valid = !report.isEmpty();
    m_report.method = report.value(QLatin1String("m")).toString();
    m_report.action = QUrl(report.value(QLatin1String("a")).toString());
    m_report.body = report.value(QLatin1String("b")).toString().toLatin1();
}

bool TPortalWebPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool)
{
    QString method = QStringLiteral("GET");
    QByteArray body;
    // The report is used only for a form submission to the same target. Any method other than POST
    // becomes GET, and only POST carries the body.
    if (type == NavigationTypeFormSubmitted && m_report.valid && sameTarget(url, m_report.action)) {
        method = m_report.method == QLatin1String("POST") ? QStringLiteral("POST") : QStringLiteral("GET");
        if (method == QLatin1String("POST"))
            body = m_report.body;
    }
    // The report is cleared on every navigation request, so it never attaches to a later
    // submission.
    m_report = {};
    if (!m_events)
        return true;
    // The handler returns true to cancel, so its answer is negated. The URL goes to it in encoded
    // form as Latin-1 text.
    return !m_events->chrBrowserBeforeBrowse(method, QString::fromLatin1(url.toEncoded()), body);
}

TPortalWebPage::LoadOutcome TPortalWebPage::Outcome(const QWebEngineLoadingInfo &info)
{
    const int code = info.errorCode();
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        // A successful load reports its HTTP status, or 0 when the status isn't from HTTP;
        // chrBrowserLoadEnd counts 0 as 200.
        return {LoadOutcome::End,
                info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain ? code : 0};
    case QWebEngineLoadingInfo::LoadFailedStatus:
        // A server's error status still delivers a page: a load end with that status.
        if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain)
            return {LoadOutcome::End, code};
        // Non-HTTP failures are made negative: 105 becomes -105, 0 becomes -2, and negative codes
        // stay. chrBrowserLoadError reloads for -1 to -99 and shows the error page for -100 and
        // below.
        return {LoadOutcome::Error, code > 0 ? -code : (code == 0 ? -2 : code)};
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        return {LoadOutcome::Error, -3}; // aborted
    case QWebEngineLoadingInfo::LoadStartedStatus:
        break;
    }
    // onLoadingChanged handles the started status before calling here, so this default is not used
    // there.
    return {};
}

void TPortalWebPage::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
    if (!m_events)
        return;
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
        // A start reports the loading state first, then the load start.
        m_events->chrBrowserLoadingStateChange(true);
        m_events->chrBrowserLoadStart();
        return;
    }
    const LoadOutcome outcome = Outcome(info);
    // The end or error handler runs before the loading state turns false, so the loadingChanged
    // signal sees the flags it set.
    if (outcome.kind == LoadOutcome::End)
        m_events->chrBrowserLoadEnd(outcome.code);
    else
        m_events->chrBrowserLoadError(outcome.code, info.errorString());
    m_events->chrBrowserLoadingStateChange(false);
}

} // namespace quarvo::client
