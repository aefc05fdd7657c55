// vcomtool: one virtual serial port (link and remote-control endpoint) tunnelled to a serial server,
// without the portal or the claim; the client's own channel and port classes.
//
//   vcomtool HOST:PORT [--name COMn] [--rfc2217-port N] [--send-delay MS] [--trace FILE] [--debug]
//
// Prints "link <path>" and "rfc2217 <port>" once the tunnel is up, then runs until SIGTERM or SIGINT,
// writes the port's trace to FILE when asked and removes the link.
#include "client/core/comports.h"
#include "client/core/settings.h"
#include "client/vcom/vcomchannel.h"
#include "client/vcom/vcomendpoint.h"
#include "platform/ptyport.h"
#include "platform/signalbridge.h"
#include "platform/vcomlinks.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTimer>

#include <csignal>
#include <cstdio>

using namespace quarvo;
using namespace quarvo::client;

namespace {

// Exit code 2 is used for bad arguments and setup failures; 1 is used when the server link ends.
int failure(const QString &text)
{
    std::fprintf(stderr, "vcomtool: %s\n", qPrintable(text));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vcomtool"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("One virtual serial port, with its link and its RFC 2217 endpoint on 127.0.0.1, "
                       "tunnelled to the serial server at HOST:PORT."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("HOST:PORT"), QStringLiteral("the serial server"));
    const QCommandLineOption nameOption(QStringLiteral("name"),
                                        QStringLiteral("port name (default: the first free COMn)"),
                                        QStringLiteral("COMn"));
    const QCommandLineOption endpointOption(QStringLiteral("rfc2217-port"),
                                            QStringLiteral("TCP port of the endpoint on 127.0.0.1 (default "
                                                           "22171; 0: one the system chooses)"),
                                            QStringLiteral("N"), QStringLiteral("22171"));
    const QCommandLineOption delayOption(
        QStringLiteral("send-delay"),
        QStringLiteral("ms without new bytes before they are sent (default 10)"), QStringLiteral("MS"),
        QStringLiteral("10"));
    const QCommandLineOption traceOption(QStringLiteral("trace"),
                                         QStringLiteral("write the port's trace to FILE at the end"),
                                         QStringLiteral("FILE"));
    const QCommandLineOption debugOption(QStringLiteral("debug"), QStringLiteral("debug lines on stderr"));
    parser.addOptions({nameOption, endpointOption, delayOption, traceOption, debugOption});
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    if (args.size() != 1)
        return failure(QStringLiteral("give the serial server as HOST:PORT"));
    const qsizetype colon = args[0].lastIndexOf(QLatin1Char(':'));
    const QString host = args[0].left(colon);
    bool portOk = false;
    const int serverPort = args[0].mid(colon + 1).toInt(&portOk);
    // QHostAddress accepts only a literal address, so a host name is refused.
    if (colon <= 0 || QHostAddress(host).isNull() || !portOk || serverPort < 1 || serverPort > 65535)
        return failure(QStringLiteral("not an address and port: %1").arg(args[0]));
    bool ok = false;
    const int endpointPort = parser.value(endpointOption).toInt(&ok);
    if (!ok || endpointPort < 0 || endpointPort > 65535)
        return failure(QStringLiteral("not a TCP port: %1").arg(parser.value(endpointOption)));
    const int delay = parser.value(delayOption).toInt(&ok);
    if (!ok || delay < 0)
        return failure(QStringLiteral("not a send delay: %1").arg(parser.value(delayOption)));
    QString name = parser.value(nameOption);
    RemoveStaleVirtualPorts();
    if (name.isEmpty()) {
        // The first number from 1 to 255 for which ComPortExists is false names the port.
        for (int n = 1; n <= 255 && name.isEmpty(); ++n)
            if (!ComPortExists(n))
                name = QStringLiteral("COM") + QString::number(n);
    }

    tGlobal settings;
    settings.ApplDebug = parser.isSet(debugOption);
    settings.ApplDebugMaxLines = 10000;
    settings.BindAll = true;
    settings.LocalIP = QStringLiteral("0.0.0.0");
    settings.TCPNODELAY1 = true;
    // The endpoint reads 0 as no endpoint and a negative value as a port the system chooses, so
    // the option's 0 is passed as -1.
    settings.VCOM1_rfc2217_port = endpointPort == 0 ? -1 : endpointPort;

    // The channel takes ownership of the endpoint, which wraps a pseudo-terminal port; the raw
    // pointer stays valid as long as the channel lives.
    auto owned = std::make_unique<TVcomEndpoint>(std::make_unique<TPtyPort>(), settings, 1);
    TVcomEndpoint *port = owned.get();
    TVcomChannel channel(1, settings, std::move(owned));
    auto debugLine = [&](const QString &text) {
        if (settings.ApplDebug)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    };
    int exitCode = 0;
    bool announced = false;
    channel.setDebugEnabled([&] { return settings.ApplDebug; });
    QObject::connect(&channel, &TVcomChannel::debugLine, &app, debugLine);
    QObject::connect(&channel, &TVcomChannel::errorMessage, &app,
                     [](const QString &text) { std::fprintf(stderr, "vcomtool: %s\n", qPrintable(text)); });
    // The end of the link sets exit code 1 and leaves the event loop.
    QObject::connect(&channel, &TVcomChannel::linkClosed, &app, [&] {
        std::fprintf(stderr, "vcomtool: the connection to the serial server %s ended\n", qPrintable(args[0]));
        exitCode = 1;
        QCoreApplication::exit(1);
    });
    QObject::connect(port, &TVcomEndpoint::debugLine, &app, debugLine);

    // The static_cast holds because the inner port was made as a TPtyPort above.
    if (!port->CreatePort(name))
        return failure(QStringLiteral("cannot make the port %1: %2")
                           .arg(name, static_cast<TPtyPort &>(port->Inner()).LastError()));
    // CreatePort succeeds even when listening fails, so the listener is checked here and the port
    // removed on failure.
    if (port->ListeningPort() == 0) {
        port->DeletePort();
        return failure(
            QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(endpointPort).arg(port->ListenError()));
    }
    channel.TcpPort = QString::number(serverPort);
    channel.SetSendDelay(delay);
    QObject::connect(&channel, &TVcomChannel::changed, &app, [&] {
        // The link and port lines are printed once, on the first change that finds the TCP link
        // connected.
        if (!announced && channel.Tcp().state() == QAbstractSocket::ConnectedState) {
            announced = true;
            std::printf("link %s\nrfc2217 %u\n",
                        qPrintable(static_cast<TPtyPort &>(port->Inner()).LinkPath()),
                        unsigned(port->ListeningPort()));
            // Flushed so a reader on a pipe sees the lines at once.
            std::fflush(stdout);
        }
    });
    if (!channel.OpenTcpLink(host)) {
        port->DeletePort();
        return failure(QStringLiteral("cannot connect to %1").arg(args[0]));
    }

    SignalBridge stop({SIGTERM, SIGINT});
    QObject::connect(&stop, &SignalBridge::received, &app, [] { QCoreApplication::quit(); });
    // Writing to a socket whose peer has gone then gives an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const int result = app.exec();

    if (parser.isSet(traceOption)) {
        QString error;
        if (!port->Trace().Save(parser.value(traceOption), &error)) {
            std::fprintf(stderr, "vcomtool: cannot write the trace: %s\n", qPrintable(error));
            // A trace failure sets exit code 2 only when no earlier exit code is set.
            exitCode = exitCode ? exitCode : 2;
        }
    }
    // The channel's signals are cut before the link is closed, so linkClosed and changed do not
    // run during shutdown.
    QObject::disconnect(&channel, nullptr, nullptr, nullptr);
    channel.CloseTcpLink();
    port->DeletePort();
    return exitCode ? exitCode : result;
}
