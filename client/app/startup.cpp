#include "client/app/startup.h"

#include "client/app/modalhook.h"
#include "client/app/programwindows.h"
#include "client/app/singleinstance.h"
#include "client/app/supportreportaction.h"
#include "client/browser/enginesetup.h"
#include "client/core/settings.h"
#include "client/support/supportrun.h"
#include "platform/paths.h"
#include "platform/signalbridge.h"
#include "shared/diaglog.h"
#include "shared/osinfo.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace quarvo::client {

int RunVanterm(int argc, char **argv)
{
    // Operating-system identification first.
    TOSInfo::Record();

    // "--support-report <file>": the report without a window (and without the single-copy rule).
    if (argc >= 2 && std::strcmp(argv[1], "--support-report") == 0) {
        QCoreApplication app(argc, argv);
        return support::RunSupportReportCommand(app.arguments().mid(2), WebEngineVersionText());
    }

    // Browser engine: switches, the scheme "local" and, as root, the sandbox switch.
    QStringList notes = SetUpBrowserEngine();

    // Repaints reach the X server through its socket rather than shared memory. With shared memory, a
    // repaint of a region the previous repaint drew first waits for a round trip to the server (the status
    // line's clock does that every second while connected: a wake-up of the event thread and of the
    // thread reading the server's replies each time). Read when the application connects to the server;
    // the programs it starts do not inherit it.
    const bool socketRepaints = !qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM");
    if (socketRepaints)
        qputenv("QT_XCB_NO_MITSHM", "1");

    QApplication app(argc, argv);
    if (socketRepaints)
        qunsetenv("QT_XCB_NO_MITSHM");
    // No application display name: the window system would append it to every window title.
    ConfigureProcessLog(DiagnosticLog::Flavor::Client, [] { return Global().extended_logging; });
    InstallAutoAnswerHookFromEnvironment();

    // Single instance: one copy per program file name.
    const QString programName = paths::programBaseName();
    TSingleInstance instance;
    switch (instance.Acquire(programName)) {
    case TSingleInstance::Result::AlreadyRunning:
        PlainMessageBox(QMessageBox::Critical, programName, TSingleInstance::AlreadyRunningText(programName));
        return 0;
    case TSingleInstance::Result::Failed:
        // Without a usable runtime folder the guard cannot work; the user is told, and the program runs.
        notes << QStringLiteral("START: [SingleInstance], no lock: ") + instance.errorText();
        std::fprintf(stderr, "Vanterm: single-instance lock not available: %s\n",
                     qPrintable(instance.errorText()));
        PlainMessageBox(QMessageBox::Warning, programName,
                        TSingleInstance::NoLockText(programName, instance.errorText()));
        break;
    case TSingleInstance::Result::Acquired:
        break;
    }

    // Windows, in their order. The main window's creation reads the settings and opens the log; the start-up
    // notes and the error reporters are in place before it.
    TProgramWindows windows(app.arguments().mid(1), [&notes](TForm_Main &main) {
        for (const QString &note : std::as_const(notes))
            main.controller().AddStartupNote(note);
        QPointer<TForm_Main> mainGuard(&main);
        SetSettingsErrorHandler([mainGuard](const QString &text) {
            if (mainGuard)
                mainGuard->roles().messages.ShowError(text);
        });
        TOSInfo::SetErrorReporter([mainGuard](const QString &text) {
            if (mainGuard)
                mainGuard->roles().messages.ShowError(text);
        });
    });
    TForm_Main &main = windows.main();
    TForm_Splashscreen &splash = windows.splash();
    // SIGTERM and SIGINT become an ordinary close of the main window (the close sequence runs).
    SignalBridge closeSignals({SIGTERM, SIGINT});
    QObject::connect(&closeSignals, &SignalBridge::received, &main, [&main] {
        if (main.isVisible())
            main.CloseMainWindow();
        else
            QCoreApplication::quit();
    });

    const QString screenshot = qEnvironmentVariable("QUARVO_SCREENSHOT");
    const QString screenshotUrl = qEnvironmentVariable("QUARVO_SCREENSHOT_URL");
    const bool reportShown = qEnvironmentVariable("QUARVO_REPORT_SHOWN") == QLatin1String("1");
    const auto takeScreenshot = [&main, screenshot] {
        const bool saved = main.grab().save(screenshot, "PNG");
        std::fprintf(stderr, "Vanterm: screenshot %s %s\n", saved ? "saved to" : "could not be saved to",
                     qPrintable(screenshot));
    };
    QObject::connect(&main, &TForm_Main::firstShown, &main,
                     [&main, screenshot, screenshotUrl, reportShown, takeScreenshot] {
                         if (reportShown) {
                             std::printf("VANTERM_SHOWN\n");
                             std::fflush(stdout);
                         }
                         if (!screenshot.isEmpty() && screenshotUrl.isEmpty())
                             QTimer::singleShot(3000, &main, takeScreenshot);
                     });
    // With QUARVO_SCREENSHOT_URL the picture waits for the first page whose address contains that text, then
    // for the tunnel (at most 60 s), then a moment for the page to hear of it.
    if (!screenshot.isEmpty() && !screenshotUrl.isEmpty() && main.hasWebView()) {
        auto taken = std::make_shared<bool>(false);
        auto ticks = std::make_shared<int>(0);
        QTimer *poll = new QTimer(&main);
        poll->setInterval(500);
        QObject::connect(poll, &QTimer::timeout, &main, [&main, poll, ticks, takeScreenshot] {
            if (!main.state().Status.TunnelUp && ++*ticks < 120)
                return;
            poll->stop();
            QTimer::singleShot(2000, &main, takeScreenshot);
        });
        QObject::connect(&main, &TForm_Main::pageLoaded, &main, [&main, screenshotUrl, taken, poll](bool ok) {
            if (!ok || *taken || !main.roles().browser.MainFrameUrl().toString().contains(screenshotUrl))
                return;
            *taken = true;
            poll->start();
        });
    }

    splash.show();
    main.show();
    const int rc = app.exec();
    SetSettingsErrorHandler({});
    TOSInfo::SetErrorReporter({});
    Q_UNUSED(rc);
    return 0;
}

} // namespace quarvo::client
