// Quarvoserv: runs the service in the foreground until SIGTERM or SIGINT, or installs/uninstalls it.
#include "platform/epolldispatcher.h"
#include "platform/servicecontrol.h"
#include "platform/signalbridge.h"
#include "service/quarvoservice.h"
#include "shared/diaglog.h"

#include <QCoreApplication>
#include <QTextStream>

#include <csignal>

int main(int argc, char **argv)
{
    // Many clients on one loop: a pass costs the ready descriptors only (before the application object).
    QCoreApplication::setEventDispatcher(new quarvo::EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    // Ignored, so writing to a client that has already closed returns an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    quarvo::ConfigureProcessLog(quarvo::DiagnosticLog::Flavor::Service);

    bool install = false, uninstall = false, silent = false;
    const QStringList args = app.arguments().mid(1);
    for (const QString &arg : args) {
        QString word = arg;
        // One leading slash or dash is dropped and case is ignored, so "/install", "-Install" and
        // "INSTALL" all match; "--install" keeps one dash and is rejected.
        if (word.startsWith(QLatin1Char('/')) || word.startsWith(QLatin1Char('-')))
            word.remove(0, 1);
        word = word.toUpper();
        if (word == QLatin1String("INSTALL"))
            install = true;
        else if (word == QLatin1String("UNINSTALL"))
            uninstall = true;
        else if (word == QLatin1String("SILENT"))
            silent = true;
        else {
            QTextStream(stderr) << "Unknown argument '" << arg
                                << "'. Use INSTALL, UNINSTALL, SILENT or none.\n";
            // Exit code 2 marks a usage error, kept apart from code 1, which the failures below
            // return.
            return 2;
        }
    }

    quarvo::service::TQuarvoservice service;
    // The service object is built even for install and uninstall, because both take its base name
    // and the install also takes its log path.
    if (!service.created()) {
        QTextStream(stderr) << service.creationError() << '\n';
        return 1;
    }

    if (install || uninstall) {
        quarvo::servicecontrol::Result result;
        if (uninstall) {
            // The service's own uninstall step runs before its registration is removed.
            service.ServiceBeforeUninstall();
            result = quarvo::servicecontrol::uninstallService(service.ServiceBaseName());
        } else {
            result = quarvo::servicecontrol::installService(
                service.ServiceBaseName(), QCoreApplication::applicationFilePath(), service.logFilePath());
        }
        // SILENT hides only the success message; a failure is always printed to stderr.
        if (!silent || !result.ok)
            QTextStream(result.ok ? stdout : stderr) << result.message << '\n';
        return result.ok ? 0 : 1;
    }

    // SIGTERM or SIGINT stops the service first and then leaves the event loop; the stopped flag
    // is not read.
    quarvo::SignalBridge stopSignals({SIGTERM, SIGINT});
    QObject::connect(&stopSignals, &quarvo::SignalBridge::received, &app, [&service] {
        bool stopped = false;
        service.ServiceStop(stopped);
        QCoreApplication::quit();
    });
    bool started = true;
    // The event loop runs whatever ServiceStart reports in started.
    service.ServiceStart(started);
    return app.exec();
}
