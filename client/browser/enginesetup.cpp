#include "client/browser/enginesetup.h"

#include <QCoreApplication>
#include <QWebEngineUrlScheme>
#include <cstdio>
#include <unistd.h>

namespace quarvo::client {

QByteArray EngineFlags(const QByteArray &userFlags)
{
    QByteArray flags = userFlags.trimmed();
    const QList<QByteArray> present = flags.split(' ');
    for (const QByteArray &flag :
         {QByteArrayLiteral("--disable-gpu"), QByteArrayLiteral("--disable-logging")}) {
        if (!present.contains(flag))
            flags += (flags.isEmpty() ? "" : " ") + flag;
    }
    return flags;
}

QStringList SetUpBrowserEngine()
{
    QStringList notes;
    // Chromium refuses to run as root inside its sandbox.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        notes << QStringLiteral(
            "START: [WebEngine], running as root: the browser engine's sandbox is switched off");
        std::fprintf(stderr, "Vanterm: running as root: the browser engine's sandbox is switched off\n");
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", EngineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    if (!QWebEngineUrlScheme::schemeByName("local").name().isEmpty())
        return notes;
    QWebEngineUrlScheme local("local");
    local.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    local.setFlags(QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(local);
    return notes;
}

} // namespace quarvo::client
