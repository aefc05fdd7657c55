/*
 * Gathers what a support report needs and writes it, either from a running window or from the
 * command line. RunSupportReportCommand loads the settings and builds the shared parts with
 * BasicReportInput. MakeSupportReport then adds the kernel's tables when none were given and the
 * service's answers. It also adds the results of ReachRequests, run by RunAddressChecks on the
 * check that MakeAddressCheck returns, and hands everything to TSupportReport::Write. The address
 * checks share one deadline and wait in a nested event loop, so the program keeps processing
 * events while the report is made.
 */
#include "client/support/supportrun.h"

#include "client/connection/addresscheck.h"
#include "client/core/mainstate.h"
#include "client/core/settings.h"
#include "client/netinfo/netinfotables.h"
#include "client/netinfo/tunnelchanges.h"
#include "client/vcom/vcombridge.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "shared/diaglog.h"
#include "shared/osinfo.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QPointer>
#include <QTimer>
#include <cstdio>

namespace quarvo::client::support {

namespace {
// A function-local static, so SetAddressCheckFactory can run before any other use. An empty
// function means the program's own check is used.
TAddressCheckFactory &factory()
{
    static TAddressCheckFactory f;
    return f;
}

bool isAddress(const QString &text)
{
    QHostAddress a;
    return a.setAddress(text);
}
} // namespace

void SetAddressCheckFactory(TAddressCheckFactory f)
{
    factory() = std::move(f);
}

std::unique_ptr<IAddressCheck> MakeAddressCheck(const TSupportReportInput &in)
{
    if (factory())
        return factory()(in);
    // The check asks for the state when it starts: the input's, or an idle one from the command line.
    static const MainState idle;
    // The check calls this lambda later, when it starts, so the state and settings pointed to must
    // outlive the check. That is why the fallback state is a static rather than a local.
    const MainState *state = in.state ? in.state : &idle;
    const tGlobal *settings = in.settings ? in.settings : &Global();
    // Without a virtual COM port the device address stays empty.
    const QString device = in.vcom ? in.vcom->DeviceIP : QString();
    return std::make_unique<TAddressCheck>(
        [state, settings, device] { return TAddressCheckContext::FromState(*state, *settings, device); });
}

TSupportReportInput BasicReportInput(const QString &madeBy, const QString &webEngineVersion,
                                     const tGlobal &settings, const tServer *servers, int serverCount)
{
    TSupportReportInput in;
    in.now = QDateTime::currentDateTime();
    in.madeBy = madeBy;
    in.clientVersion = VersionCaption + QStringLiteral(" (") + VersionNumber + QStringLiteral(")");
    in.qtVersion = QString::fromLatin1(qVersion());
    in.webEngineVersion = webEngineVersion;
    in.osText = OsDescription();
    // Only the address is kept: the caller's settings record must stay alive for as long as the
    // input is used.
    in.settings = &settings;
    in.servers = servers;
    in.serverCount = serverCount;
    in.settingsFile = SettingsFilePath();
    in.storeFiles = {{QStringLiteral("machine-store.ini"), RegistryKey::storePath(Hive::LocalMachine)},
                     {QStringLiteral("user-store.ini"), RegistryKey::storePath(Hive::CurrentUser)}};
    // An open process log gives its own file name. Otherwise the name is built from the data
    // folder and ProgramName(), which the command line sets first.
    in.clientLogFile = ProcessLog().isOpen() ? ProcessLog().fileName()
                                             : DataFolder() + ProgramName() + QStringLiteral(".log");
    // The tables are left null here. MakeSupportReport fills them with the kernel's tables.
    in.changes = &netinfo::TunnelChanges();
    return in;
}

QList<TAddressCheckRequest> ReachRequests(const TSupportReportInput &in)
{
    QList<TAddressCheckRequest> requests;
    // Only literal addresses are checked, since host names are not resolved here. A second request
    // for the same address is dropped, so the first one keeps its port.
    const auto add = [&requests](const QString &address, int port) {
        if (!isAddress(address))
            return;
        for (const TAddressCheckRequest &r : std::as_const(requests))
            if (r.address == address)
                return;
        requests.append({address, port});
    };
    if (in.settings) {
        const tGlobal &g = *in.settings;
        // The check address wins when it is a literal address; otherwise the DNS address is tried.
        // A port text that is not a number gives 0 through QString::toInt.
        add(isAddress(g.vpnServerCheckIP) ? g.vpnServerCheckIP : g.vpnServerDNSIP, VpnPortOf(g).toInt());
    }
    // The router and the device are checked only while machine routes are added. Their port is -1.
    if (in.state && in.state->Routes.MachineRoutesAdded)
        add(in.state->Routes.RouteHost, -1);
    if (in.vcom && in.state && in.state->Routes.MachineRoutesAdded)
        add(in.vcom->DeviceIP, -1);
    return requests;
}

QList<TAddressCheckResult> RunAddressChecks(IAddressCheck &check, const QList<TAddressCheckRequest> &requests,
                                            int limitMs, QString *note)
{
    QList<TAddressCheckResult> results;
    // One deadline covers all the requests together. Once it has passed, each remaining request is
    // only named in the note.
    const QDeadlineTimer deadline(limitMs);
    for (const TAddressCheckRequest &request : requests) {
        if (deadline.hasExpired()) {
            if (note)
                *note += QStringLiteral("Not checked in time: %1\r\n").arg(request.address);
            continue;
        }
        // The check answers later, on the event thread; the report waits for it, bounded.
        auto answer = std::make_shared<std::optional<TAddressCheckResult>>();
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        limit.setTimerType(Qt::PreciseTimer); // not before the deadline: the next check then sees it passed
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        // If the answer comes after the loop was destroyed, the guard is null and quit is not
        // called.
        QPointer<QEventLoop> loopGuard(&loop);
        check.Start(request, [answer, loopGuard](const TAddressCheckResult &result) {
            *answer = result;
            if (loopGuard)
                loopGuard->quit();
        });
        // A check that answered inside Start needs no waiting.
        if (!answer->has_value()) {
            // At least 1 ms, so a deadline that runs out right here still yields a timer and not
            // an immediate or negative start.
            limit.start(std::max<qint64>(1, deadline.remainingTime()));
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        if (answer->has_value())
            results.append(**answer);
        else if (note)
            *note += QStringLiteral("Not checked in time: %1\r\n").arg(request.address);
    }
    return results;
}

bool MakeSupportReport(const QString &path, TSupportReportInput in, QString *error)
{
    // The kernel tables object lives on this stack frame. The input points to it only until Write
    // returns below.
    netinfo::TKernelTables kernel;
    if (!in.tables)
        in.tables = &kernel;
    in.service = TServiceQuery().Ask(TSupportReport::LogTailBytes);
    in.serviceAsked = true;
    const QList<TAddressCheckRequest> requests = ReachRequests(in);
    if (requests.isEmpty()) {
        in.reachNote = QStringLiteral("No address to check: the settings name no VPN server address.");
    } else if (std::unique_ptr<IAddressCheck> check = MakeAddressCheck(in)) {
        in.reach = RunAddressChecks(*check, requests, AddressCheckLimitMs, &in.reachNote);
    }
    // Taken again after the checks, which may have taken up to AddressCheckLimitMs, so the
    // report's time is when it was written.
    in.now = QDateTime::currentDateTime();
    return TSupportReport::Write(path, in, error);
}

int RunSupportReportCommand(const QStringList &arguments, const QString &webEngineVersion)
{
    // Exit codes: 2 for a wrong command line, 1 when the report could not be written, 0 on
    // success.
    if (arguments.size() != 1 || arguments.first().isEmpty()) {
        std::fprintf(stderr, "Vanterm: --support-report needs the report file's name: "
                             "Vanterm --support-report <file>\n");
        return 2;
    }
    const QString path = arguments.first();
    ProgramName() = paths::programBaseName();
    QStringList settingsErrors;
    // The handler captures a local by reference. It is collected only while the settings load and
    // is reset right after, before that local goes away.
    SetSettingsErrorHandler([&settingsErrors](const QString &text) { settingsErrors.append(text); });
    LoadSettings();
    SetSettingsErrorHandler({});
    CurrentServiceName() = Global().ServiceName;
    TSupportReportInput in =
        BasicReportInput(QStringLiteral("the command line (Vanterm --support-report)"), webEngineVersion,
                         Global(), ServerList().data(), int(ServerList().size()));
    // Settings errors are passed on in the reach note, since the input has no field of their own.
    if (!settingsErrors.isEmpty())
        in.reachNote = QStringLiteral("Settings: ") + settingsErrors.join(QStringLiteral("; "));
    QString error;
    if (!MakeSupportReport(path, in, &error)) {
        std::fprintf(stderr, "Vanterm: the support report was not written: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("Vanterm: support report written to %s\n", qPrintable(path));
    return 0;
}

} // namespace quarvo::client::support
