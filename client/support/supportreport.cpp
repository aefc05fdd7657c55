#include "client/support/supportreport.h"

#include "client/connection/machineroutes.h"
#include "client/connection/ovpnconnector.h"
#include "client/core/mainstate.h"
#include "client/core/settings.h"
#include "client/netinfo/netinfo.h"
#include "client/netinfo/tunnelchanges.h"
#include "client/support/zipwriter.h"
#include "client/vcom/vcombridge.h"
#include "platform/vcomlinks.h"
#include "shared/diaglog.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace quarvo::client::support {

namespace {
const QString CRLF = QStringLiteral("\r\n");

QByteArray bounded(QByteArray data, qint64 limit)
{
    if (data.size() <= limit)
        return data;
    data.truncate(limit);
    data += "\r\n[... cut at " + QByteArray::number(limit) + " bytes]\r\n";
    return data;
}

QString yesNo(bool on)
{
    return on ? QStringLiteral("yes") : QStringLiteral("no");
}

QString orNone(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("(none)") : text;
}

QString stateName(OvpnStateCode code)
{
    static const char *const names[] = {"idle",
                                        "hold",
                                        "asks for user name and password",
                                        "asks for the proxy user name and password",
                                        "authentication failed",
                                        "start-up error",
                                        "connecting",
                                        "connected",
                                        "connected with error",
                                        "timed out",
                                        "TLS error"};
    const auto n = static_cast<std::size_t>(code);
    return n < std::size(names) ? QString::fromLatin1(names[n]) : QString::number(int(n));
}

QString eventName(OvpnEventCode code)
{
    static const char *const names[] = {
        "none",      "terminated", "connected with error", "authentication failed", "start-up error",
        "timed out", "TLS error"};
    const auto n = static_cast<std::size_t>(code);
    return n < std::size(names) ? QString::fromLatin1(names[n]) : QString::number(int(n));
}

QString tunnelText(const MainState &s)
{
    if (s.Status.TunnelUp)
        return QStringLiteral("up");
    if (s.Connection.ConnectInProgress || s.Connection.V2Connecting)
        return QStringLiteral("connecting");
    return QStringLiteral("not connected");
}

QString versionsText(const TSupportReportInput &in)
{
    QString t;
    t += QStringLiteral("Client: Vanterm ") + orNone(in.clientVersion) + CRLF;
    if (!in.serviceAsked)
        t += QStringLiteral("Service: not asked") + CRLF;
    else if (!in.service.version.isEmpty())
        t += QStringLiteral("Service: version ") + in.service.version + CRLF;
    else
        t += QStringLiteral("Service: no version answer (") + in.service.versionError + QStringLiteral(")") +
             CRLF;
    t += QStringLiteral(
             "OpenVPN (\"openvpn --version\" of the program the service is configured to start, run "
             "by the service):") +
         CRLF;
    if (!in.serviceAsked)
        t += QStringLiteral("  not asked") + CRLF;
    else if (in.service.openvpnVersion.isEmpty())
        t += QStringLiteral("  no answer: ") + in.service.openvpnError + CRLF;
    else
        for (const QString &line : QString::fromUtf8(in.service.openvpnVersion).split(QLatin1Char('\n')))
            if (!line.trimmed().isEmpty())
                t += QStringLiteral("  ") + line.trimmed() + CRLF;
    t += QStringLiteral("Qt: ") + orNone(in.qtVersion) + CRLF;
    t += QStringLiteral("Web engine: ") + orNone(in.webEngineVersion) + CRLF;
    t += QStringLiteral("Operating system: ") + orNone(in.osText) + CRLF;
    return t;
}

QString routeVerdict(const TMachineRoutes *routes, const QString &command)
{
    // "<network> mask <mask> <gateway>"
    const QStringList parts = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 4 || !routes)
        return QStringLiteral("guard: not checked");
    const RouteGuardVerdict v = routes->Guard(parts[3]).Check(parts[0], parts[2]);
    if (v.allowed)
        return QStringLiteral("guard: allowed");
    return QStringLiteral("guard: refused (%1%2)")
        .arg(v.reason, v.localNetwork ? QStringLiteral("; this computer's own network") : QString());
}

QString vcomText(const TVcomPorts &vcom)
{
    QString t;
    const tGlobal &g = vcom.Settings();
    if (!vcom.DeviceIP.isEmpty())
        t += QStringLiteral("  Router: ") + vcom.DeviceIP + CRLF;
    for (int n = 1; n <= 2; ++n) {
        const TVcomChannel &c = vcom.Channel(n);
        t += QStringLiteral("  VCOM%1: port %2").arg(n).arg(orNone(c.ComName));
        if (!c.ComName.isEmpty())
            t += QStringLiteral(" (link %1)").arg(VirtualPortPath(c.ComName));
        t += QStringLiteral(", %1, %2")
                 .arg(c.Inactive ? QStringLiteral("inactive") : QStringLiteral("active"),
                      c.Port().Created() ? QStringLiteral("created") : QStringLiteral("not created"));
        t += QStringLiteral(", application has it open: ") + yesNo(c.Port().PortOpen()) + CRLF;
        t += QStringLiteral("    serial server %1:%2, link connected: %3, in use: %4")
                 .arg(orNone(c.ForeignIP), orNone(c.TcpPort), yesNo(vcom.VcomLinkConnected(n)),
                      yesNo(c.InUse)) +
             CRLF;
        const int endpoint = n == 1 ? g.VCOM1_rfc2217_port : g.VCOM2_rfc2217_port;
        t += QStringLiteral("    remote-control endpoint: %1")
                 .arg(endpoint == 0  ? QStringLiteral("none")
                      : endpoint < 0 ? QStringLiteral("127.0.0.1, any free port")
                                     : QStringLiteral("127.0.0.1:%1").arg(endpoint)) +
             CRLF;
        t += QStringLiteral("    bytes from the line %1, to the line %2, waiting %3")
                 .arg(c.RxTotal)
                 .arg(c.TxTotal)
                 .arg(c.Pending) +
             CRLF;
        t += QStringLiteral("    lines: DTR %1, RTS %2, CTS %3, DSR %4, DCD %5")
                 .arg(yesNo(c.Dtr), yesNo(c.Rts), yesNo(c.InputLines.cts), yesNo(c.InputLines.dsr),
                      yesNo(c.InputLines.dcd)) +
             CRLF;
        if (!c.Description.isEmpty())
            t += QStringLiteral("    device: ") + c.Description + CRLF;
    }
    return t;
}

QString clientStateText(const TSupportReportInput &in, const TRedactor &redactor)
{
    if (!in.state)
        return QStringLiteral("The client's state is not part of this report: it was made by %1, not by the "
                              "running client's window.")
                   .arg(in.madeBy) +
               CRLF;
    const MainState &s = *in.state;
    QString t;
    if (in.settings) {
        const tGlobal &g = *in.settings;
        t += QStringLiteral(
                 "Server entry: %1 (server version %2), server %3 (address checked: %4), VPN port %5")
                 .arg(orNone(g.lastSelectedServer), orNone(g.ServerVersion), orNone(g.vpnServerDNSIP),
                      orNone(g.vpnServerCheckIP), VpnPortOf(g)) +
             CRLF;
    }
    t += QStringLiteral("Tunnel: %1 (connection state %2)").arg(tunnelText(s)).arg(s.Status.VpnState) + CRLF;
    if (s.Status.ConnectStartTime.isValid())
        t += QStringLiteral("Connect started: ") + s.Status.ConnectStartTime.toString(Qt::ISODate) + CRLF;
    t += QStringLiteral("Phase: ") +
         orNone((s.Connection.PhaseText + QLatin1Char(' ') + s.Connection.StateDetail).trimmed()) + CRLF;
    t += QStringLiteral("OpenVPN: %1, last event: %2")
             .arg(stateName(s.Link.OvpnState), eventName(s.Link.OvpnEvent)) +
         CRLF;
    t += QStringLiteral("OpenVPN's last state line: ") + orNone(s.Link.LastStateLine) + CRLF;
    t += QStringLiteral("OpenVPN's last success line: ") + orNone(s.Link.LastSuccessLine) + CRLF;
    t += QStringLiteral("Last line from the service: ") + orNone(s.Link.LastLine) + CRLF;
    t += QStringLiteral("Tunnel address: ") + orNone(s.Connection.VpnIp) + CRLF;
    t += CRLF;
    t += QStringLiteral("Machine: %1 %2").arg(orNone(s.Routes.RouteHost), s.Routes.RouteLabel) + CRLF;
    t += QStringLiteral("Machine routes added: %1 (replaced: %2)")
             .arg(yesNo(s.Routes.MachineRoutesAdded), yesNo(s.Routes.RoutesReplaced)) +
         CRLF;
    for (const QString &command : {s.Routes.RouteAddCommand1, s.Routes.RouteAddCommand2})
        if (!command.isEmpty())
            t += QStringLiteral("  route add %1: %2").arg(command, routeVerdict(in.routes, command)) + CRLF;
    t += CRLF;
    t += QStringLiteral("Virtual ports (active: %1):").arg(yesNo(s.Routes.VcomActive)) + CRLF;
    t += in.vcom ? vcomText(*in.vcom) : QStringLiteral("  (not available)") + CRLF;
    t += CRLF;
    if (in.link) {
        const QStringList &trace = in.link->Memo1();
        const qsizetype from = std::max<qsizetype>(0, trace.size() - TSupportReport::TraceLines);
        t += QStringLiteral("Service link trace (the last %1 of %2 entries):")
                 .arg(trace.size() - from)
                 .arg(trace.size()) +
             CRLF;
        for (qsizetype i = from; i < trace.size(); ++i) {
            QString line = trace.at(i);
            while (line.endsWith(QLatin1Char('\r')) || line.endsWith(QLatin1Char('\n')))
                line.chop(1);
            t += QStringLiteral("  ") + line + CRLF;
        }
    }
    return redactor.RedactText(t);
}

QByteArray networkTablesText(netinfo::INetTables &tables, const QDateTime &now)
{
    netinfo::TNetInfoEnvironment env;
    env.tables = &tables;
    env.resolver = [](const netlink::IpAddress &) { return std::optional<QString>(); };
    env.now = [now] { return now; };
    QStringList errors;
    env.showError = [&errors](const QString &text) { errors.append(text); };
    netinfo::TNetworkInfo info(env);
    info.SetByName(false);
    QByteArray out;
    for (int type = 0; type < netinfo::TableTypeCount; ++type) {
        errors.clear();
        if (info.ActionExecute(type))
            out += info.ReportBytes();
        else
            out += ("\r\n*** " + netinfo::TableHint(type) + QStringLiteral(" ***\r\nnot readable: ") +
                    errors.join(QStringLiteral("; ")) + CRLF)
                       .toUtf8();
    }
    return out;
}
} // namespace

QString VpnPortOf(const tGlobal &settings)
{
    // The setting is the index of the port in the list of VPN ports.
    const int index = settings.port >= 0 && settings.port < int(VpnPorts.size()) ? settings.port : 0;
    return VpnPorts[size_t(index)];
}

QByteArray TSupportReport::FileTail(const QString &path, qint64 limit, QString *error)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = path.isEmpty() ? QStringLiteral("no file") : file.errorString();
        return {};
    }
    return ReadLogTail(file, limit);
}

TRedactor TSupportReport::RedactorFor(const TSupportReportInput &in)
{
    TRedactor r;
    if (in.settings) {
        const tGlobal &g = *in.settings;
        const QString key = PasswordKey(g);
        r.AddSecret(key);
        for (const QString &p : {g.login_password, g.proxy_password}) {
            r.AddSecret(p);
            if (!p.isEmpty())
                r.AddSecret(EncryptPassword(p, key));
        }
        for (int i = 0; in.servers && i < in.serverCount; ++i) {
            r.AddSecret(in.servers[i].password);
            if (!in.servers[i].password.isEmpty())
                r.AddSecret(EncryptPassword(in.servers[i].password, key));
        }
    }
    if (in.state) {
        r.AddSecret(in.state->Connection.CurrentPassword);
        r.AddSecret(in.state->Connection.CurrentProxyPassword);
        r.AddSecret(in.state->Startup.CmdPassword);
    }
    return r;
}

QList<TSupportReport::Entry> TSupportReport::Entries(const TSupportReportInput &in)
{
    const TRedactor redactor = RedactorFor(in);
    const auto redacted = [&redactor](const QByteArray &bytes) {
        return redactor.RedactText(QString::fromUtf8(bytes)).toUtf8();
    };
    QList<Entry> entries;
    QStringList contents;
    const auto add = [&](const QString &name, const QByteArray &data, const QString &what) {
        entries.append({name, bounded(data, EntryLimitBytes)});
        contents.append(QStringLiteral("  %1  %2").arg(name, -34).arg(what));
    };

    add(QStringLiteral("versions.txt"), versionsText(in).toUtf8(),
        QStringLiteral("client, service, OpenVPN, Qt, web engine, operating system"));
    add(QStringLiteral("client-state.txt"), clientStateText(in, redactor).toUtf8(),
        QStringLiteral("server entry, tunnel, OpenVPN's states, machine routes, virtual ports, service link "
                       "trace"));

    // Settings file and stores, every secret value replaced by a marker.
    const auto addFile = [&](const QString &name, const QString &path, const QString &what) {
        QString error;
        const QByteArray data = FileTail(path, FileLimitBytes, &error);
        if (!error.isEmpty())
            add(name + QStringLiteral(".missing.txt"),
                QStringLiteral("%1 could not be read: %2").arg(path, error).toUtf8() + "\r\n", what);
        else
            add(name, redacted(data), what + QStringLiteral(" (") + path + QStringLiteral(")"));
    };
    if (!in.settingsFile.isEmpty())
        addFile(QStringLiteral("settings/") + QFileInfo(in.settingsFile).fileName(), in.settingsFile,
                QStringLiteral("the settings file"));
    for (const auto &store : in.storeFiles)
        addFile(QStringLiteral("settings/") + store.first, store.second, QStringLiteral("a registry store"));

    // Logs
    {
        QString error;
        const QByteArray tail = FileTail(in.clientLogFile, LogTailBytes, &error);
        if (error.isEmpty())
            add(QStringLiteral("logs/client.log"), redacted(tail),
                QStringLiteral("the end of the client's log (") + in.clientLogFile + QStringLiteral(")"));
        else
            add(QStringLiteral("logs/client.log.missing.txt"),
                QStringLiteral("The client's log %1 could not be read: %2 (it is written while the setting "
                               "extended_logging is on)")
                        .arg(orNone(in.clientLogFile), error)
                        .toUtf8() +
                    "\r\n",
                QStringLiteral("why the client's log is missing"));
    }
    if (in.serviceAsked && in.service.logError.isEmpty())
        add(QStringLiteral("logs/service.log"), redacted(in.service.log),
            QStringLiteral("the end of the service's log, as the service handed it out"));
    else
        add(QStringLiteral("logs/service.log.missing.txt"),
            QStringLiteral("The service's log could not be read: %1\r\n")
                .arg(in.serviceAsked ? in.service.logError : QStringLiteral("the service was not asked"))
                .toUtf8(),
            QStringLiteral("why the service's log is missing"));

    // Network
    if (in.tables)
        add(QStringLiteral("network/tables.txt"), networkTablesText(*in.tables, in.now),
            QStringLiteral("the ten tables of the network window, as its reports write them"));
    {
        QString t;
        for (const TAddressCheckResult &r : in.reach)
            t += r.toText().replace(QLatin1Char('\n'), CRLF) + CRLF;
        if (!in.reachNote.isEmpty())
            t += in.reachNote + CRLF;
        if (t.isEmpty())
            t = QStringLiteral("No address was checked.") + CRLF;
        add(QStringLiteral("network/address-checks.txt"), t.toUtf8(),
            QStringLiteral("the address checks of the VPN server and the machine"));
    }
    add(QStringLiteral("network/changes-since-connect.txt"),
        in.changes ? in.changes->ReportText().toUtf8()
                   : QByteArray("What the tunnel changed is not part of this report.\r\n"),
        QStringLiteral("what the tunnel changed: routes, interfaces, addresses, name servers"));

    // The index comes first.
    QString index;
    index += QStringLiteral("Vanterm support report") + CRLF;
    index +=
        QStringLiteral("Made %1 by %2.").arg(in.now.toString(Qt::ISODate), orNone(in.madeBy)) + CRLF + CRLF;
    index += versionsText(in) + CRLF;
    index +=
        QStringLiteral("Passwords, enciphered passwords, proxy passwords and keys are removed: %1 marks a "
                       "value that was set, %2 one that was empty.")
            .arg(TRedactor::Marker(true), TRedactor::Marker(false)) +
        CRLF + CRLF;
    index += QStringLiteral("Contents:") + CRLF + contents.join(CRLF) + CRLF;
    entries.prepend({QStringLiteral("index.txt"), index.toUtf8()});
    return entries;
}

bool TSupportReport::Write(const QString &path, const TSupportReportInput &input, QString *error)
{
    const QList<Entry> entries = Entries(input);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = QStringLiteral("%1 cannot be written: %2").arg(path, file.errorString());
        return false;
    }
    TZipWriter zip(file);
    for (const Entry &e : entries)
        if (!zip.AddFile(e.first, e.second, input.now))
            break;
    if (!zip.ErrorText().isEmpty() || !zip.Finish() || !file.commit()) {
        if (error)
            *error = QStringLiteral("%1 cannot be written: %2")
                         .arg(path, zip.ErrorText().isEmpty() ? file.errorString() : zip.ErrorText());
        file.cancelWriting();
        return false;
    }
    return true;
}

QString TSupportReport::ReportFileName(const QString &chosen)
{
    const QFileInfo info(chosen);
    return info.suffix().isEmpty() ? chosen + QStringLiteral(".zip") : chosen;
}

QString TSupportReport::DefaultFileName(const QDateTime &when)
{
    return QStringLiteral("vanterm-support-%1.zip").arg(when.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

} // namespace quarvo::client::support
