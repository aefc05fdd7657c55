// How long the support report takes on a workstation with 10 000 TCP sockets open (on loopback, in a
// network namespace of the benchmark's own): the whole report as "Save support report..." makes it, with
// the service in the process (its log of 1 MiB, "openvpn version" of the real openvpn), a client log of
// 1 MiB with secrets to remove, against its anchor, the ten network tables alone. Prints the archive's
// size. Run as root: bench_supportreport [--sockets N] [--keep <copy of the report>] [benchmark options]
#include "client/core/settings.h"
#include "client/netinfo/netinfo.h"
#include "client/support/supportrun.h"
#include "platform/registry.h"
#include "platform/servicecontrol.h"
#include "service/quarvoservice.h"
#include "shared/diaglog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace quarvo;
using namespace quarvo::client;

namespace {

int g_sockets = 10000;
std::vector<int> g_fds;
QString g_report;
QString g_keep; // where the last report is copied to
qint64 g_reportBytes = 0;

bool enterNamespace(std::string &why)
{
    if (::geteuid() != 0) {
        why = "needs root (a network namespace of its own)";
        return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ::ioctl(fd, SIOCGIFFLAGS, &request);
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    const bool up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    if (!up)
        why = "cannot bring lo up";
    return up;
}

// Half the sockets are clients on 127.0.0.1, half the accepted ends, plus the listener.
bool openSockets(int count, std::string &why)
{
    rlimit limit{static_cast<rlim_t>(count + 1024), static_cast<rlim_t>(count + 1024)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        why = std::string("setrlimit: ") + std::strerror(errno);
        return false;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener, 128) != 0) {
        why = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    g_fds.push_back(listener);
    for (int i = 0; i < count / 2; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c < 0 || ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            why = std::string("connect: ") + std::strerror(errno);
            return false;
        }
        const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            why = std::string("accept: ") + std::strerror(errno);
            return false;
        }
        g_fds.push_back(c);
        g_fds.push_back(s);
    }
    return true;
}

// A log of about 1 MiB whose lines carry passwords in the ways the redaction meets them.
QByteArray logWithSecrets()
{
    QByteArray log;
    for (int i = 0; log.size() < 1024 * 1024; ++i)
        log +=
            "14.12.26 19:00:" + QByteArray::number(10 + i % 50) +
            ": PORTAL: [Load], https://198.18.0.1/portal/"
            "login.php?user=tech1&password=Bench-Pass-" +
            QByteArray::number(i) +
            "\r\n14.12.26 19:00:01: ROUTES: [Route], route add 192.168.50.0 mask 255.255.255.0 10.0.1.1\r\n";
    return log;
}

void BM_SupportReport(benchmark::State &state)
{
    for (auto _ : state) {
        support::TSupportReportInput in =
            support::BasicReportInput(QStringLiteral("the benchmark"), QStringLiteral("not loaded"), Global(),
                                      ServerList().data(), int(ServerList().size()));
        QString error;
        if (!support::MakeSupportReport(g_report, in, &error)) {
            state.SkipWithError(error.toStdString().c_str());
            return;
        }
    }
    g_reportBytes = QFileInfo(g_report).size();
}

void BM_NetworkTablesOnly(benchmark::State &state)
{
    netinfo::TKernelTables tables;
    netinfo::TNetInfoEnvironment env;
    env.tables = &tables;
    env.resolver = [](const netlink::IpAddress &) { return std::optional<QString>(); };
    for (auto _ : state) {
        netinfo::TNetworkInfo info(env);
        info.SetByName(false);
        QByteArray out;
        for (int type = 0; type < netinfo::TableTypeCount; ++type)
            if (info.ActionExecute(type))
                out += info.ReportBytes();
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_NetworkTablesOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SupportReport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--sockets") == 0)
            g_sockets = std::atoi(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--keep") == 0)
            g_keep = QString::fromLocal8Bit(argv[++i]);
        else
            rest.push_back(argv[i]);
    }
    // The namespace before anything starts a thread: the service's port 7800 is this process's own there.
    std::string why;
    if (!enterNamespace(why)) {
        std::fprintf(stderr, "bench_supportreport: %s\n", why.c_str());
        return 1;
    }
    QTemporaryDir root;
    qputenv("QUARVO_ROOT", root.path().toLocal8Bit());
    int restCount = static_cast<int>(rest.size());
    QCoreApplication app(restCount, rest.data());
    if (!openSockets(g_sockets, why)) {
        std::fprintf(stderr, "bench_supportreport: %s\n", why.c_str());
        return 1;
    }

    // The client: settings with passwords, a log of 1 MiB.
    Global().RegPath = QStringLiteral("\\Software\\Veltrana\\Vanterm");
    Global().login_password = QStringLiteral("Bench-Login-1");
    Global().vpnServerCheckIP = QStringLiteral("198.18.0.1");
    SaveSettings();
    const QString clientLog = DataFolder() + ProgramName() + QStringLiteral(".log");
    QFile log(clientLog);
    if (!log.open(QIODevice::WriteOnly) || log.write(logWithSecrets()) < 0)
        return 1;
    log.close();

    // The service in this process, with a log of 1 MiB and the real openvpn.
    ConfigureProcessLog(DiagnosticLog::Flavor::Service);
    const QString openvpn =
        QStandardPaths::findExecutable(QStringLiteral("openvpn"), {"/usr/sbin", "/usr/bin"});
    RegistryKey reg(Hive::LocalMachine);
    reg.openKey(servicecontrol::serviceRegistryKey(QStringLiteral("Quarvoserv")), true);
    reg.writeString(QStringLiteral("ImagePath"), root.path() + QStringLiteral("/Quarvoserv"));
    reg.openKey(QStringLiteral("\\Software\\Veltrana\\Vanterm"), true);
    reg.writeString(QStringLiteral("ovpn_exe_path"), openvpn);
    reg.writeString(QStringLiteral("ovpn_config_path"), root.path());
    QFile serviceLog(root.path() + QStringLiteral("/vpnservicelog.txt"));
    if (!serviceLog.open(QIODevice::WriteOnly) || serviceLog.write(logWithSecrets()) < 0)
        return 1;
    serviceLog.close();
    service::ServiceOptions o;
    o.baseName = QStringLiteral("Quarvoserv");
    o.programFolder = root.path();
    o.writePidFile = false;
    service::TQuarvoservice service(o);
    bool started = false;
    service.ServiceStart(started);
    if (!started) {
        std::fprintf(stderr, "bench_supportreport: the service did not start\n");
        return 1;
    }
    g_report = root.path() + QStringLiteral("/report.zip");
    std::printf("namespace: %d TCP sockets; service on 127.0.0.1:7800 with openvpn %s\n", g_sockets + 1,
                qPrintable(openvpn.isEmpty() ? QStringLiteral("(not installed)") : openvpn));
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    std::printf("report archive: %lld bytes\n", static_cast<long long>(g_reportBytes));
    if (!g_keep.isEmpty()) {
        QFile::remove(g_keep);
        QFile::copy(g_report, g_keep);
    }
    bool stopped = false;
    service.ServiceStop(stopped);
    for (int fd : g_fds)
        ::close(fd);
    return 0;
}
