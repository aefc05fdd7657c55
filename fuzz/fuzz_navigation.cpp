// The navigation inspection of the portal pages: every page request's method, address and posted body,
// read for the login, logout, reconnect, machine and device configuration markers before it leaves.
// Checked for every input: a login goes on only with a user name and a password; a password field in an
// address never reaches the log.
#include "client/browser/portalpages.h"
#include "fuzz/fuzzcheck.h"
#include "tests/support/fakeroles.h"

#include <QCoreApplication>
#include <QRegularExpression>

using namespace quarvo;
using namespace quarvo::client;
using quarvo::fuzz::Input;

namespace {

// The secret is a fixed prefix plus 4 to 15 letters or digits picked by input bytes. It therefore
// never holds '=', '&' or '#', and it ends exactly where the field ends. The sizeof minus 1 leaves
// out the closing NUL.
QString secretFrom(Input &in)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString s = QStringLiteral("S3cr");
    const int n = 4 + in.byte() % 12;
    for (int i = 0; i < n; ++i)
        s += QLatin1Char(letters[in.byte() % (sizeof letters - 1)]);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The driver calls this once before any input, if it is defined. The static keeps one
    // application object alive for every input.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t flags = in.byte();
    const QString method = (flags & 1) ? QStringLiteral("GET") : QStringLiteral("POST");

    // The top flag bit selects the address-masking check; every other input goes through the
    // navigation check below.
    if (flags & 0x80) {
        // An address with a password field: the log form keeps none of the password.
        const QString prefix = QString::fromLatin1(in.piece(64));
        // Separators are stripped from the name so the name plus the password marker stays a
        // single field whose value is the secret.
        const QString name =
            QString::fromLatin1(in.piece(8)).remove(QRegularExpression(QStringLiteral("[=&#]")));
        const QString secret = secretFrom(in);
        const QString suffix = QString::fromLatin1(in.rest());
        // With flags 2 and 4 set and name "x", this gives "?xPASSWD=", followed by the secret.
        const QString joined = (flags & 2 ? QStringLiteral("?") : QStringLiteral("&")) + name +
                               (flags & 4 ? QStringLiteral("PASSWD") : QStringLiteral("passw")) +
                               QStringLiteral("=");
        QString tail = suffix;
        // A suffix such as "a=1" becomes "&a=1", so the secret is always closed by a separator.
        if (!tail.isEmpty() && tail[0] != QLatin1Char('&') && tail[0] != QLatin1Char('#'))
            tail.prepend(QLatin1Char('&'));
        const QString url = prefix + joined + secret + tail;
        // The check is skipped when the secret also appears outside the password field, since it
        // may rightly stay there.
        if (!prefix.contains(secret) && !tail.contains(secret)) {
            const QString masked = TPortalPages::MaskedUrl(url);
            FUZZ_CHECK(!masked.contains(secret), url + QStringLiteral(" -> ") + masked);
        }
        return 0;
    }

    QStringList calls;
    MainState state;
    tGlobal settings;
    tServerList servers;
    test::FakeBrowserView browser(calls);
    test::FakeServerBox serverBox(calls);
    test::FakeMessages messages(calls);
    test::FakeProgressView progress(calls);
    test::FakeVcomPorts vcom(calls);
    test::FakeConnectionSequence connection(calls);
    test::FakeMachineRoutes routes(calls);
    // Flag bits 2 to 16 choose the server version, polling, tunnel state and connecting state, so
    // different branches of the inspection are reached.
    settings.ServerVersion = (flags & 2) ? QStringLiteral("2") : QStringLiteral("1");
    settings.DisablePolling = flags & 4;
    state.Status.TunnelUp = flags & 8;
    state.Connection.V2Connecting = flags & 16;
    TPortalPages pages(state, settings, servers, {browser, serverBox, messages, progress},
                       {.vcom = vcom, .connection = connection, .routes = routes});

    const QString url = QString::fromLatin1(in.piece(255));
    const QByteArray body = in.rest();
    const bool cancel = pages.chrBrowserBeforeBrowse(method, url, body);

    // A login state counts only when the request went ahead.
    if (state.Portal.PortalLoggedIn && !cancel) {
        FUZZ_CHECK(!state.Connection.CurrentUser.isEmpty() && !state.Connection.CurrentPassword.isEmpty(),
                   QString::fromLatin1(body));
    }
    if (state.Connection.ConnectRequested)
        FUZZ_CHECK(!state.Connection.CurrentUser.isEmpty(), QString::fromLatin1(body));
    if (state.Portal.UnitDownloadExpected)
        FUZZ_CHECK(method == QLatin1String("GET") && url.contains(QLatin1String("action=tounit")), url);
    // These results are thrown away; the calls only have to survive arbitrary text.
    TPortalPages::ValueBetween(QString::fromLatin1(body), url, QStringLiteral("&"));
    TPortalPages::ScriptString(QString::fromLatin1(body));
    return 0;
}
