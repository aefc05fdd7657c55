#include "client/app/startup.h"

#include "client/app/auxwindows.h"
#include "client/app/form_main.h"
#include "client/app/modalhook.h"
#include "client/app/singleinstance.h"
#include "client/browser/enginesetup.h"
#include "client/foundation/settings.h"
#include "platform/paths.h"
#include "platform/signalbridge.h"
#include "shared/diaglog.h"
#include "shared/osinfo.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace quarvo::client {

int RunVanterm(int argc, char **argv)
{
    // Operating-system identification first.
    TOSInfo::Record();

    // Browser engine: switches, the scheme "local" and, as root, the sandbox switch.
    QStringList notes = SetUpBrowserEngine();

    QApplication app(argc, argv);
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

    // Windows, in their order. The main window's creation reads the settings and opens the log.
    TForm_Main main(TForm_Main::Options{});
    for (const QString &note : std::as_const(notes))
        main.controller().AddStartupNote(note);
    QPointer<TForm_Main> mainGuard(&main);
    SetSettingsErrorHandler([mainGuard](const QString &text) {
        if (mainGuard)
            mainGuard->ShowError(text);
    });
    TOSInfo::SetErrorReporter([mainGuard](const QString &text) {
        if (mainGuard)
            mainGuard->ShowError(text);
    });
    main.FormCreate(app.arguments().mid(1));
    TForm_Message message(&main);
    TForm_Tray tray;
    TForm_Info info(&main);
    TFormProgress progress(main.state().Link, &main);
    TForm_Splashscreen splash;
    main.AttachWindows(&message, &tray, &info, &progress, &splash);
    // Hidden until asked for; closing it hides it again.
    netinfo::TForm_networkinfo networkInfo(main.NetworkInfoWindowOptions());
    main.AttachNetworkInfoWindow(&networkInfo);
    // SIGTERM and SIGINT become an ordinary close of the main window (the close sequence runs).
    SignalBridge closeSignals({SIGTERM, SIGINT});
    QObject::connect(&closeSignals, &SignalBridge::received, &main, [&main] {
        if (main.isVisible())
            main.CloseMainWindow();
        else
            QCoreApplication::quit();
    });

    const QString screenshot = qEnvironmentVariable("QUARVO_SCREENSHOT");
    const bool reportShown = qEnvironmentVariable("QUARVO_REPORT_SHOWN") == QLatin1String("1");
    QObject::connect(&main, &TForm_Main::firstShown, &main, [&main, screenshot, reportShown] {
        if (reportShown) {
            std::printf("VANTERM_SHOWN\n");
            std::fflush(stdout);
        }
        if (!screenshot.isEmpty()) {
            QTimer::singleShot(3000, &main, [&main, screenshot] {
                const bool saved = main.grab().save(screenshot, "PNG");
                std::fprintf(stderr, "Vanterm: screenshot %s %s\n",
                             saved ? "saved to" : "could not be saved to", qPrintable(screenshot));
            });
        }
    });

    splash.show();
    main.show();
    const int rc = app.exec();
    SetSettingsErrorHandler({});
    TOSInfo::SetErrorReporter({});
    Q_UNUSED(rc);
    return 0;
}

} // namespace quarvo::client
