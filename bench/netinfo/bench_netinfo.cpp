// The network information window's tables against the tools a Linux user would reach for, in the same
// run and in a network namespace of the benchmark's own (root): the connections table with 10 000 TCP
// sockets against `ss -tanp`, the route table with 10 000 routes against `ip route show`, and the route
// dump through raw netlink against libmnl and libnl-route-3 (how the netlink layer was chosen).
//   bench_netinfo [--sockets N] [--routes N] [google benchmark options]
#include "client/netinfo/netinfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/rtnetlink.h>

#ifdef QUARVO_BENCH_LIBMNL
#include <libmnl/libmnl.h>
#endif
#ifdef QUARVO_BENCH_LIBNL
#include <netlink/netlink.h>
#include <netlink/route/route.h>
#endif

#include <cstdio>
#include <cstring>
#include <map>

extern char **environ;

using namespace quarvo;
using namespace quarvo::client::netinfo;

namespace {

// Socket count for openSockets; main sets it from --sockets, and std::atoi turns a non-numeric
// value into 0.
int g_sockets = 10000;
// Route count for addRoutes; main sets it from --routes.
int g_routes = 10000;
// Every descriptor openSockets keeps open: the listener, then each client end followed by its
// accepted end. They stay open through all benchmarks so the tables always hold these rows, and
// main closes them only after the ratios are printed.
std::vector<int> g_fds;

// ---- the namespace and its contents

bool enterNamespace(std::string &why)
{
    // unshare(CLONE_NEWNET) needs CAP_SYS_ADMIN, so the check fails early with a readable reason.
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

// argv is taken by value, so appending the terminating null does not touch the caller's list. The
// result is the command's exit status; it is -1 if posix_spawnp fails or the child does not exit
// normally, for example when it is killed by a signal.
int run(std::vector<const char *> argv, bool quiet = true)
{
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With quiet set, the child's stdout goes to /dev/null, so the timed tools do not flood the
    // benchmark output and terminal writes stay out of their time; stderr is left alone.
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error =
        posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error)
        return -1;
    int status = 0;
    // waitpid is retried while a signal interrupts it, so a stray signal cannot be mistaken for
    // the child ending.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Half the sockets are clients on 127.0.0.1, half the server's accepted ends, plus the listener.
bool openSockets(int count, std::string &why)
{
    // Soft and hard limits are the socket count plus 1024, leaving room for descriptors the
    // process already has. Example: 10 000 sockets gives a limit of 11 024.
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
    // Each connect is followed right away by its accept, so at most one connection waits in the
    // queue and the backlog of 128 never limits the count.
    if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener, 128) != 0) {
        why = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    g_fds.push_back(listener);
    // The loop makes count / 2 pairs, so an odd count loses one socket. Example: 10 000 gives 5
    // 000 pairs, which is 10 001 TCP sockets with the listener, the figure main prints.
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

bool addRoutes(int count, std::string &why)
{
    // A veth pair gives the routes a device that is up and has an address. Without it, `ip route
    // add … dev qnb0` would be refused.
    if (run({"ip", "link", "add", "qnb0", "type", "veth", "peer", "name", "qnb1"}) != 0 ||
        run({"ip", "link", "set", "qnb0", "up"}) != 0 ||
        run({"ip", "addr", "add", "10.255.0.1/16", "dev", "qnb0"}) != 0) {
        why = "ip link/addr failed";
        return false;
    }
    // The temporary directory and the batch file inside it are removed when this function returns,
    // which is after `ip -batch` has read the file.
    QTemporaryDir dir;
    QFile batch(dir.filePath("routes"));
    if (!batch.open(QIODevice::WriteOnly))
        return false;
    for (int i = 0; i < count; ++i)
        batch.write(QStringLiteral("route add 10.%1.%2.0/24 dev qnb0 metric %3\n")
                        .arg(i / 256)
                        .arg(i % 256)
                        .arg(i % 7)
                        .toLatin1());
    batch.close();
    const QByteArray path = batch.fileName().toLocal8Bit();
    // One ip process adds all routes, instead of spawning a process per route.
    if (run({"ip", "-batch", path.constData()}) != 0) {
        why = "ip -batch failed";
        return false;
    }
    return true;
}

// With no resolver and the C locale the window shows plain numbers, so its output can be compared
// with the -n tools.
TNetInfoEnvironment numericEnvironment(INetTables &tables)
{
    TNetInfoEnvironment env;
    env.tables = &tables;
    env.resolver = {};
    env.locale = QLocale::c();
    env.showError = [](const QString &text) { std::fprintf(stderr, "error: %s\n", qPrintable(text)); };
    return env;
}

// ---- the window's tables

void BM_ConnectionsRefresh(benchmark::State &state)
{
    TKernelTables tables;
    TNetworkInfo info(numericEnvironment(tables));
    info.SetByName(false); // numbers, as ss -n
    // The table is built once before the timed loop, so the loop measures only Refresh on an
    // existing table.
    info.ActionExecute(TypeConnections);
    for (auto _ : state)
        info.Refresh();
    // "rows" reports the table size after the last iteration, which confirms that the sockets were
    // actually listed.
    state.counters["rows"] = info.List().Count();
}

// Unlike BM_ConnectionsRefresh, every iteration rebuilds the table from scratch, including its
// columns.
void BM_ConnectionsFill(benchmark::State &state)
{
    TKernelTables tables;
    TNetworkInfo info(numericEnvironment(tables));
    info.SetByName(false);
    for (auto _ : state) {
        info.List().SetColumns({}); // no columns: the next action builds the table anew
        info.ActionExecute(TypeConnections);
    }
    state.counters["rows"] = info.List().Count();
}

// CPU time (user and system) of the children that ended since the last call, in seconds.
double childCpuSeconds()
{
    // previous keeps its value across calls, so each call returns only what children used since
    // the last call. Example: a total that moves from 1.20 s to 1.23 s yields 0.03.
    static double previous = 0;
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    // Seconds and microseconds are summed separately, then the microseconds are scaled by 1e6.
    const double now = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double delta = now - previous;
    previous = now;
    return delta;
}

// A whole command per iteration; its own CPU time is the counter "tool_cpu" (ms per run), comparable
// with the CPU column of the window's benchmarks on a machine that is busy with other work.
void runTool(benchmark::State &state, std::vector<const char *> argv)
{
    // The first call throws away the CPU time of earlier children, such as the ip setup commands
    // and any tool run before this benchmark.
    childCpuSeconds();
    double cpu = 0;
    for (auto _ : state) {
        if (run(argv) != 0)
            state.SkipWithError("the command failed");
        cpu += childCpuSeconds();
    }
    // The counter is milliseconds per iteration. Example: 0.5 s of child CPU over 50 iterations
    // gives 10.
    state.counters["tool_cpu"] = cpu * 1000 / static_cast<double>(state.iterations());
}

void BM_ss_tanp(benchmark::State &state)
{
    runTool(state, {"ss", "-tanp"});
}

void BM_RouteRefresh(benchmark::State &state)
{
    TKernelTables tables;
    TNetworkInfo info(numericEnvironment(tables));
    // ActionExecute before the loop builds the route table once; the loop then times Refresh
    // alone.
    info.ActionExecute(TypeRoute);
    for (auto _ : state)
        info.Refresh();
    state.counters["rows"] = info.List().Count();
}

void BM_RouteFill(benchmark::State &state)
{
    TKernelTables tables;
    TNetworkInfo info(numericEnvironment(tables));
    // Each iteration clears the columns first, so ActionExecute builds the route table anew.
    for (auto _ : state) {
        info.List().SetColumns({});
        info.ActionExecute(TypeRoute);
    }
    state.counters["rows"] = info.List().Count();
}

void BM_ip_route_show(benchmark::State &state)
{
    runTool(state, {"ip", "route", "show"});
}

// ---- the netlink layer: the IPv4 route dump into records, three ways

void BM_RouteDump_Raw(benchmark::State &state)
{
    // Header and rtmsg are laid out back to back in one struct, as the kernel expects for a route
    // dump request. The {} zeroes every field that is not set below.
    struct
    {
        nlmsghdr header;
        rtmsg body;
    } request{};
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.rtm_family = AF_INET;
    // The request is built once, outside the loop; each iteration pays only for the round trip and
    // the parse.
    const QByteArray message(reinterpret_cast<const char *>(&request), sizeof request);
    std::size_t n = 0;
    for (auto _ : state) {
        QByteArray answer;
        std::vector<netlink::RouteRecord> routes;
        netlink::request(NETLINK_ROUTE, message, answer, true);
        netlink::parseRoutes(answer, routes);
        // n keeps the count from the last iteration only; every iteration sees the same routes.
        n = routes.size();
    }
    state.counters["routes"] = static_cast<double>(n);
}

#ifdef QUARVO_BENCH_LIBMNL
// Callback for mnl_attr_parse: data is a table indexed by attribute type. Attributes whose type is
// above RTA_MAX are left out, so the table cannot be indexed past its end.
int mnlAttribute(const nlattr *attribute, void *data)
{
    auto **table = static_cast<const nlattr **>(data);
    const int type = mnl_attr_get_type(attribute);
    if (mnl_attr_type_valid(attribute, RTA_MAX) > 0)
        table[type] = attribute;
    return MNL_CB_OK;
}

// Turns one dump message into a RouteRecord, appended to the vector passed in data. Routes in the
// local table are skipped and counted in neither result nor total.
int mnlRoute(const nlmsghdr *header, void *data)
{
    auto *routes = static_cast<std::vector<netlink::RouteRecord> *>(data);
    const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(header));
    const nlattr *table[RTA_MAX + 1] = {};
    mnl_attr_parse(header, sizeof *rtm, mnlAttribute, table);
    netlink::RouteRecord r;
    r.destination.family = rtm->rtm_family;
    r.prefixLength = rtm->rtm_dst_len;
    // rtm_table has only 8 bits, while RTA_TABLE carries the full 32-bit table ID, so the
    // attribute is preferred when it is present.
    r.table = table[RTA_TABLE] ? mnl_attr_get_u32(table[RTA_TABLE]) : rtm->rtm_table;
    if (r.table == RT_TABLE_LOCAL)
        return MNL_CB_OK;
    if (table[RTA_DST])
        r.destination = netlink::IpAddress::fromBytes(AF_INET, mnl_attr_get_payload(table[RTA_DST]));
    if (table[RTA_GATEWAY])
        r.gateway = netlink::IpAddress::fromBytes(AF_INET, mnl_attr_get_payload(table[RTA_GATEWAY]));
    if (table[RTA_OIF])
        r.interfaceIndex = static_cast<int>(mnl_attr_get_u32(table[RTA_OIF]));
    if (table[RTA_PRIORITY])
        r.priority = mnl_attr_get_u32(table[RTA_PRIORITY]);
    routes->push_back(r);
    return MNL_CB_OK;
}

void BM_RouteDump_Libmnl(benchmark::State &state)
{
    // One 64 KiB buffer holds the outgoing request and then each batch of replies.
    std::vector<char> buffer(64 * 1024);
    std::size_t n = 0;
    for (auto _ : state) {
        std::vector<netlink::RouteRecord> routes;
        // The socket is opened and closed inside the loop, so setup cost is counted, just as in
        // the libnl variant.
        mnl_socket *socket = mnl_socket_open(NETLINK_ROUTE);
        mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID);
        nlmsghdr *header = mnl_nlmsg_put_header(buffer.data());
        header->nlmsg_type = RTM_GETROUTE;
        header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        header->nlmsg_seq = 1;
        auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
        rtm->rtm_family = AF_INET;
        mnl_socket_sendto(socket, header, header->nlmsg_len);
        // The sequence number 1 and this port ID let mnl_cb_run reject replies that belong to
        // another request.
        const unsigned portid = mnl_socket_get_portid(socket);
        ssize_t got;
        // Receiving stops when mnl_cb_run returns MNL_CB_STOP, which happens at the end-of-dump
        // message, or an error; both are at or below MNL_CB_STOP.
        while ((got = mnl_socket_recvfrom(socket, buffer.data(), buffer.size())) > 0)
            if (mnl_cb_run(buffer.data(), static_cast<size_t>(got), 1, portid, mnlRoute, &routes) <=
                MNL_CB_STOP)
                break;
        mnl_socket_close(socket);
        n = routes.size();
    }
    state.counters["routes"] = static_cast<double>(n);
}
#endif

#ifdef QUARVO_BENCH_LIBNL
void BM_RouteDump_Libnl(benchmark::State &state)
{
    std::size_t n = 0;
    for (auto _ : state) {
        std::vector<netlink::RouteRecord> routes;
        nl_sock *socket = nl_socket_alloc();
        nl_connect(socket, NETLINK_ROUTE);
        nl_cache *cache = nullptr;
        // rtnl_route_alloc_cache performs the whole dump and parses it into route objects before
        // the loop walks them.
        rtnl_route_alloc_cache(socket, AF_INET, 0, &cache);
        for (nl_object *o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
            auto *route = reinterpret_cast<rtnl_route *>(o);
            if (rtnl_route_get_table(route) == RT_TABLE_LOCAL)
                continue;
            netlink::RouteRecord r;
            nl_addr *dst = rtnl_route_get_dst(route);
            r.destination = netlink::IpAddress::fromBytes(AF_INET, nl_addr_get_binary_addr(dst));
            r.prefixLength = static_cast<int>(nl_addr_get_prefixlen(dst));
            r.priority = rtnl_route_get_priority(route);
            // Only the first nexthop supplies the interface and gateway, so a multipath route
            // counts once.
            if (rtnl_nexthop *hop = rtnl_route_nexthop_n(route, 0)) {
                r.interfaceIndex = rtnl_route_nh_get_ifindex(hop);
                if (nl_addr *gw = rtnl_route_nh_get_gateway(hop))
                    r.gateway = netlink::IpAddress::fromBytes(AF_INET, nl_addr_get_binary_addr(gw));
            }
            routes.push_back(r);
        }
        // Cache and socket are freed on every iteration, so libnl's allocation costs fall into the
        // timing.
        nl_cache_free(cache);
        nl_socket_free(socket);
        n = routes.size();
    }
    state.counters["routes"] = static_cast<double>(n);
}
#endif

// Collects each benchmark's time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // The console output is kept, and each plain iteration run is then recorded by function name,
    // the key main's ratio lookups use. Runs that errored and aggregate rows such as mean or
    // median are skipped.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            const std::string name = r.run_name.function_name;
            real[name] = r.GetAdjustedRealTime();
            const auto tool = r.counters.find("tool_cpu");
            // For runTool benchmarks, the command's own CPU from "tool_cpu" replaces the process
            // CPU, which would barely include the child.
            cpu[name] = tool != r.counters.end() ? tool->second.value : r.GetAdjustedCPUTime();
        }
    }
    std::map<std::string, double> real; // ms per iteration
    std::map<std::string, double> cpu;  // ms per iteration: this thread's, or the command's
};

} // namespace

// UseRealTime makes wall-clock time decide the iteration count, because the tool benchmarks spend
// their time in child processes outside this thread's CPU clock.
BENCHMARK(BM_ConnectionsRefresh)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ConnectionsFill)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ss_tanp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RouteRefresh)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RouteFill)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ip_route_show)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RouteDump_Raw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
#ifdef QUARVO_BENCH_LIBMNL
BENCHMARK(BM_RouteDump_Libmnl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
#endif
#ifdef QUARVO_BENCH_LIBNL
BENCHMARK(BM_RouteDump_Libnl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
#endif

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    // The loop starts at 0, so argv[0] stays first in rest for Qt and the benchmark library.
    // --sockets and --routes are consumed here, so neither of them sees these options.
    for (int i = 0; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--sockets") == 0)
            g_sockets = std::atoi(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--routes") == 0)
            g_routes = std::atoi(argv[++i]);
        else
            rest.push_back(argv[i]);
    }
    // The namespace before anything starts a thread: the process and every child share it.
    std::string why;
    if (!enterNamespace(why)) {
        std::fprintf(stderr, "bench_netinfo: %s\n", why.c_str());
        return 1;
    }
    int restCount = static_cast<int>(rest.size());
    // restCount must outlive app, since QCoreApplication keeps a reference to it.
    QCoreApplication app(restCount, rest.data());
    // Sockets and routes are set up after the namespace exists, so they land in it and not in the
    // host's tables.
    if (!openSockets(g_sockets, why) || !addRoutes(g_routes, why)) {
        std::fprintf(stderr, "bench_netinfo: %s\n", why.c_str());
        return 1;
    }
    std::printf("namespace: %d TCP sockets, %d routes\n", g_sockets + 1, g_routes);
    // benchmark::Initialize removes the options it recognises from rest and restCount.
    benchmark::Initialize(&restCount, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    std::printf("\nratios, above 1: the first is slower (wall clock; CPU of the process or command)\n");
    // Each ratio divides the tool's time by ours, and a line appears only when both were recorded.
    // The libmnl and libnl lines therefore print only when those variants were built and were
    // selected by the filter.
    auto ratio = [&](const char *tool, const char *ours) {
        if (reporter.real.count(tool) && reporter.real.count(ours))
            std::printf("%-20s / %-22s  wall %5.2f   cpu %5.2f\n", tool, ours,
                        reporter.real[tool] / reporter.real[ours], reporter.cpu[tool] / reporter.cpu[ours]);
    };
    ratio("BM_ss_tanp", "BM_ConnectionsRefresh");
    ratio("BM_ss_tanp", "BM_ConnectionsFill");
    ratio("BM_ip_route_show", "BM_RouteRefresh");
    ratio("BM_ip_route_show", "BM_RouteFill");
    ratio("BM_RouteDump_Libmnl", "BM_RouteDump_Raw");
    ratio("BM_RouteDump_Libnl", "BM_RouteDump_Raw");
    for (const int fd : g_fds)
        ::close(fd);
    return 0;
}
