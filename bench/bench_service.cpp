// Service throughput: round trips of "version" on one connection, and management lines relayed per second
// from a console that writes as fast as it can to the command client. The service runs on its own thread
// with its own event loop (as in the program); the benchmark side uses blocking sockets.
#include "platform/registry.h"
#include "platform/servicecontrol.h"
#include "service/quarvoservice.h"
#include "shared/diaglog.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace quarvo;
using namespace quarvo::service;

namespace {

// A management console on a plain socket: after a request it writes `batch` lines in one go.
class FastConsole
{
public:
    explicit FastConsole(int batch) : m_batch(batch)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The value-initialised address leaves sin_port at zero, so bind takes a free loopback
        // port, which getsockname then reports into a for m_port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_listen, 1);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        // The batch text is built once and resent for every request; batch 3, for instance, gives
        // lines numbered 0, 1 and 2, each ending in CRLF so the relaying side can split them.
        for (int i = 0; i < m_batch; ++i)
            m_lines += ">LOG:" + QByteArray::number(i) + ",I,a management line of ordinary length\r\n";
        m_thread = std::thread([this] { run(); });
    }
    // m_stop is set under the lock before the wake-up, and the listening socket is shut down, so
    // run ends whether it waits for a request or is still blocked in accept; join then returns
    // even if the service never connected.
    ~FastConsole()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    quint16 port() const { return m_port; }
    // Requests are counted rather than flagged, so calls made while a batch is still being sent
    // are each served later.
    void sendBatch()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_requests;
        }
        m_wake.notify_all();
    }

private:
    void run()
    {
        // Only one connection is accepted, the service's; a failed accept, such as after the
        // destructor's shutdown, ends the thread.
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || m_requests > 0; });
            if (m_stop)
                break;
            --m_requests;
            // Sending happens outside the lock, so sendBatch and the destructor are not held up by
            // a slow receiver.
            lock.unlock();
            const char *p = m_lines.constData();
            qsizetype left = m_lines.size();
            while (left > 0) {
                // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; send may
                // take only part of the data, so the loop advances by n until nothing is left.
                const ssize_t n = ::send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                p += n;
                left -= n;
            }
        }
        ::close(fd);
    }

    int m_batch;
    int m_listen = -1;
    quint16 m_port = 0;
    QByteArray m_lines;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Batches asked for but not yet sent, guarded by m_mutex together with m_stop.
    int m_requests = 0;
    bool m_stop = false;
};

// The service on a thread of its own, listening on a free port of 127.0.0.1.
class ServiceThread
{
public:
    explicit ServiceThread(quint16 managementPort)
    {
        // QUARVO_ROOT points at the temporary root before any registry key is written, so the keys
        // below land there and the service reads them from there.
        qputenv("QUARVO_ROOT", QFile::encodeName(m_root.path()));
        RegistryKey reg(Hive::LocalMachine);
        reg.openKey(servicecontrol::serviceRegistryKey("Quarvoserv"), true);
        reg.writeString("ImagePath", m_prog.path() + "/Quarvoserv");
        reg.openKey("\\Software\\Veltrana\\Vanterm", true);
        reg.writeString("ovpn_exe_path", "/bin/false");
        reg.writeString("ovpn_config_path", m_prog.path());
        // m_context lives in the service thread, so lambdas invoked on it run there;
        // BlockingQueuedConnection makes the constructor wait until ServiceStart has returned.
        m_context.moveToThread(&m_thread);
        m_thread.start();
        ServiceOptions o;
        o.baseName = "Quarvoserv";
        o.programFolder = m_prog.path();
        // Command port 0 is passed here; port() reads the actual port back from the service.
        o.commandPort = 0;
        o.managementPort = managementPort;
        QMetaObject::invokeMethod(
            &m_context,
            [this, o] {
                m_service = new TQuarvoservice(o);
                bool started = false;
                m_service->ServiceStart(started);
            },
            Qt::BlockingQueuedConnection);
    }
    ~ServiceThread()
    {
        // Stop and delete run on the service's own thread, and only afterwards is that thread's
        // event loop quit and joined.
        QMetaObject::invokeMethod(
            &m_context,
            [this] {
                bool stopped = false;
                m_service->ServiceStop(stopped);
                delete m_service;
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        qunsetenv("QUARVO_ROOT");
    }
    quint16 port() const { return m_service->commandPort(); }
    void connectConsole()
    {
        QMetaObject::invokeMethod(
            &m_context, [this] { m_service->ConnectManagementConsole(); }, Qt::BlockingQueuedConnection);
    }

private:
    QTemporaryDir m_root;
    QTemporaryDir m_prog;
    QThread m_thread;
    QObject m_context;
    TQuarvoservice *m_service = nullptr;
};

// Reads lines from a blocking socket.
class BlockingReader
{
public:
    explicit BlockingReader(QTcpSocket &s) : m_socket(s) {}
    // Returns the next line without its CRLF; m_from marks where unread data starts, so consumed
    // lines are skipped rather than removed each call, and the buffer is compacted only once more
    // than 1 MiB has been consumed. An empty result also comes back after ten seconds without
    // data.
    QByteArray line()
    {
        for (;;) {
            const qsizetype end = m_buffer.indexOf("\r\n", m_from);
            if (end >= 0) {
                QByteArray l = m_buffer.mid(m_from, end - m_from);
                m_from = end + 2;
                if (m_from > 1 << 20) {
                    m_buffer.remove(0, m_from);
                    m_from = 0;
                }
                return l;
            }
            if (!m_socket.waitForReadyRead(10000))
                return {};
            m_buffer += m_socket.readAll();
        }
    }

private:
    QTcpSocket &m_socket;
    QByteArray m_buffer;
    qsizetype m_from = 0;
};

} // namespace

static void BM_VersionRoundTrip(benchmark::State &state)
{
    // The management port is given as 1, and connectConsole is never called in this benchmark.
    ServiceThread service(1);
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", service.port());
    if (!socket.waitForConnected(3000)) {
        state.SkipWithError("cannot connect");
        return;
    }
    BlockingReader reader(socket);
    reader.line(); // banner
    for (auto _ : state) {
        socket.write("version\r\n");
        socket.waitForBytesWritten(3000);
        // Each iteration is one full round trip: write, wait for the bytes to go out, then block
        // for the reply line, which must be exactly 2.0.0.
        if (reader.line() != "2.0.0") {
            state.SkipWithError("unexpected reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VersionRoundTrip)->UseRealTime();

static void BM_RelayLines(benchmark::State &state)
{
    const int batch = static_cast<int>(state.range(0));
    // The console is made first so that its port can be handed to the service.
    FastConsole console(batch);
    ServiceThread service(console.port());
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", service.port());
    if (!socket.waitForConnected(3000)) {
        state.SkipWithError("cannot connect");
        return;
    }
    BlockingReader reader(socket);
    reader.line(); // banner; this client is now the one that connected last
    // The service connects to FastConsole here, which completes the console thread's accept.
    service.connectConsole();
    for (auto _ : state) {
        console.sendBatch();
        // Every line of a batch must arrive with the MANAGEMENT prefix before the next batch is
        // asked for, so one iteration covers batch relayed lines end to end.
        for (int i = 0; i < batch; ++i)
            if (!reader.line().startsWith("MANAGEMENT >LOG:")) {
                state.SkipWithError("lost or wrong line");
                return;
            }
    }
    // Items are lines: with Arg(10000), 5 iterations count 50000 items.
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RelayLines)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // The application object exists before any service thread or socket is made.
    QCoreApplication app(argc, argv);
    ConfigureProcessLog(DiagnosticLog::Flavor::Service);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
