#include "client/browser/enginesetup.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWebEngineUrlScheme>
#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <unistd.h>

namespace quarvo::client {

QByteArray EngineFlags(const QByteArray &userFlags)
{
    QByteArray flags = userFlags.trimmed();
    const QList<QByteArray> present = flags.split(' ');
    auto add = [&flags](const QByteArray &flag) { flags += (flags.isEmpty() ? "" : " ") + flag; };
    for (const QByteArray &flag :
         {QByteArrayLiteral("--disable-gpu"), QByteArrayLiteral("--disable-logging")}) {
        if (!present.contains(flag))
            add(flag);
    }
    // The engine writes its errors to standard error whatever --disable-logging says; only its fatal
    // messages stay, unless the user chose a level.
    const bool levelChosen = std::any_of(present.begin(), present.end(), [](const QByteArray &flag) {
        return flag.startsWith("--log-level");
    });
    if (!levelChosen)
        add(QByteArrayLiteral("--log-level=3"));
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
    // The engine draws its pages in software (no GPU): the view shows them in software too. Shown through
    // OpenGL, the view makes the window compose itself through OpenGL, and every repaint of any widget in
    // it, a status panel's text, then costs a composition of the whole window (without a GPU, in software
    // GL on the processor). A backend the user chose stays.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Drawn in software, the view's frames and the windows' backing stores are large images, made and
    // freed again and again. The C library takes blocks above its mapping threshold (128 KiB) from the
    // system and gives them back when freed, but after each such free it raises the threshold to that
    // block's size: from then on these images come from the heap, which grows with every connection and
    // keeps the freed space. A fixed threshold keeps them with the system.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    if (!QWebEngineUrlScheme::schemeByName("local").name().isEmpty())
        return notes;
    QWebEngineUrlScheme local("local");
    local.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    local.setFlags(QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(local);
    return notes;
}

} // namespace quarvo::client
