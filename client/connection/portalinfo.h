#pragma once

// The portal's short answers inside the tunnel: the client's report (setinfo) and the machine's and
// device's information (getinfo), over HTTP to the portal's web server. The answer is a decimal code, a
// colon and a text; the codes mean something only to the callers (connection sequence, machine routes).

#include "client/core/portalinfoif.h"
#include "client/core/settings.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace quarvo::client {

// The response body as answer text: 8-bit (one byte, one character) unless it begins with a byte-order
// mark (UTF-8, UTF-16 LE or BE); split into lines at CR LF, LF or CR, and each line followed by CR LF.
QString PortalBodyText(const QByteArray &body);

// An answer cut into its code text and rest: the last character (the final LF) is dropped, the code is
// what stands before the first colon (empty without a colon), the rest what follows it (all of it without
// a colon). ok is false for an answer shorter than two characters.
struct PortalAnswerParts
{
    bool ok = false;
    QString code;
    QString rest;
};
PortalAnswerParts SplitPortalAnswer(const QString &answer);

// The code and text of one request's outcome: -255 unless the request succeeded and its code text is a
// decimal integer; the text is the rest when it is not empty, else the whole answer.
PortalAnswer EvaluatePortalAnswer(bool requestOk, const QString &answer);

// The query texts (path below the portal with its query). The user name is one query value, so it is
// percent-encoded (UTF-8; a blank is %20); version and operating-system texts go as they are, and the
// request turns their blanks into %20.
QString GetInfoQuery(const QString &user);
QString GetDeviceInfoQuery(const QString &user);
QString SetInfoQuery(const QString &user, const QString &osText, const QString &version);

// Fixed request headers, in this order.
const QList<std::pair<QByteArray, QByteArray>> &PortalRequestHeaders();

// The request layer. Each request has its own connection and waits for it with the event loop running (so
// timers and user actions run meanwhile and may start another request; each keeps its own answer).
class TPortalInfo : public QObject, public IPortalInfo
{
    Q_OBJECT
public:
    // The most the client reads of one answer's body. The portal answers with a code, a colon and a few
    // lines; an answer larger than this (or announced as larger), or with a head over the reader's limits
    // (64 KiB, lines of 8 KiB), is no portal answer: the request fails at once and its connection is
    // closed, so a broken or hostile server cannot fill the client's memory.
    static constexpr qint64 AnswerLimit = 256 * 1024;

    // The portal is at http://10.0.1.1 + the settings' PortalPath.
    explicit TPortalInfo(const tGlobal &settings, QObject *parent = nullptr);
    ~TPortalInfo() override;

    // Where the portal's server is (scheme, host and port); tests use a loopback server.
    void setServerBase(const QUrl &base) { m_base = base; }
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }
    int timeoutMs() const { return m_timeoutMs; }

    // The whole address of a query: server base + PortalPath + "/" + query, blanks as %20.
    QUrl PortalUrl(const QString &query) const;

    // One GET with the query; true with the answer text when a text document arrived, else false with an
    // empty answer (also for an answer over AnswerLimit).
    bool PortalRequest(const QString &query, QString &answer);

    PortalAnswer GetInfo(const QString &user) override;
    PortalAnswer GetDeviceInfo(const QString &user) override;
    PortalAnswer SetInfo(const QString &user, const QString &osText, const QString &version) override;

    // The diagnostic window's two buttons: the text as query after "getinfo.php?" or "setinfo.php?",
    // the outcome as a trace line.
    void GetCommand(const QString &queryText);
    void SetCommand(const QString &queryText);

    // Trace lines for the diagnostic window.
    const QStringList &Memo1() const { return m_trace; }

Q_SIGNALS:
    void traceAdded(const QString &text);

private:
    PortalAnswer request(const QString &query);
    void trace(const QString &text);

    const tGlobal &m_settings;
    QUrl m_base = QUrl(QStringLiteral("http://10.0.1.1"));
    int m_timeoutMs = 30000;
    QStringList m_trace;
};

} // namespace quarvo::client
