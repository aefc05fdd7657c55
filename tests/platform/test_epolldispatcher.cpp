// The service's event loop: timers (order, repetition, a timer not sent again by a loop nested in its own
// event), posts from another thread waking a blocked loop, socket notifiers through Qt's own network
// classes and processes, hang-ups, and descriptor watchers with their pass hooks.
#include "platform/epolldispatcher.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

using namespace quarvo;
using namespace quarvo::test;
using namespace std::chrono_literals;

TEST(EpollEventDispatcher, IsTheLoopOfThisProgram)
{
    ASSERT_NE(EpollEventDispatcher::current(), nullptr);
    EXPECT_TRUE(EpollEventDispatcher::current()->isValid());
}

TEST(EpollEventDispatcher, TimersFireInDeadlineOrderRepeatAndStop)
{
    std::vector<int> order;
    QTimer::singleShot(40, [&] { order.push_back(40); });
    QTimer::singleShot(10, [&] { order.push_back(10); });
    QTimer::singleShot(0, [&] { order.push_back(0); });
    int ticks = 0;
    QTimer repeat;
    repeat.setInterval(5);
    QObject::connect(&repeat, &QTimer::timeout, [&] {
        if (++ticks == 3)
            repeat.stop();
    });
    repeat.start();
    QTimer later;
    later.setSingleShot(true);
    later.start(10'000);
    EXPECT_GT(later.remainingTime(), 9'000);
    EXPECT_LE(later.remainingTime(), 10'000);

    ASSERT_TRUE(waitFor([&] { return order.size() == 3; }, 2s));
    EXPECT_EQ(order, (std::vector<int>{0, 10, 40}));
    runLoopBriefly();
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(later.isActive());
    later.stop();
    EXPECT_EQ(later.remainingTime(), -1);

    // A zero-interval timer fires on every pass, and other work still gets its turn.
    int zero = 0;
    QTimer idle;
    idle.setInterval(0);
    QObject::connect(&idle, &QTimer::timeout, [&] { ++zero; });
    idle.start();
    bool other = false;
    QTimer::singleShot(20, [&] { other = true; });
    ASSERT_TRUE(waitFor([&] { return other; }, 2s));
    EXPECT_GT(zero, 2);
}

TEST(EpollEventDispatcher, TimerIsNotSentAgainByALoopNestedInItsOwnEvent)
{
    QTimer fast;
    fast.setInterval(2);
    int entered = 0, nestedCalls = 0;
    bool inside = false, done = false;
    QObject::connect(&fast, &QTimer::timeout, [&] {
        if (inside) {
            ++nestedCalls;
            return;
        }
        if (++entered > 1)
            return;
        inside = true;
        // Other timers still fire in the nested loop.
        bool otherFired = false;
        QTimer::singleShot(5, [&] { otherFired = true; });
        waitFor([&] { return false; }, 40ms);
        EXPECT_TRUE(otherFired);
        inside = false;
        done = true;
    });
    fast.start();
    ASSERT_TRUE(waitFor([&] { return done && entered > 2; }, 2s));
    EXPECT_EQ(nestedCalls, 0);
}

TEST(EpollEventDispatcher, PostFromAnotherThreadWakesABlockedLoop)
{
    QEventLoop loop;
    std::atomic<bool> posted = false;
    bool ran = false, fallback = false;
    // The only timer is far away: the loop blocks in the kernel until the post wakes it.
    QTimer::singleShot(10'000, &loop, [&] {
        fallback = true;
        loop.quit();
    });
    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        posted = true;
        QMetaObject::invokeMethod(
            &loop,
            [&] {
                ran = true;
                loop.quit();
            },
            Qt::QueuedConnection);
    });
    loop.exec();
    poster.join();
    EXPECT_TRUE(posted);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(fallback);
}

TEST(EpollEventDispatcher, QtSocketsAndProcessesWork)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QTcpSocket *accepted = nullptr;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        accepted = server.nextPendingConnection();
        QObject::connect(accepted, &QTcpSocket::readyRead, [&] { accepted->write(accepted->readAll()); });
    });
    QTcpSocket client;
    QByteArray echoed;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { echoed += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(waitFor([&] { return client.state() == QAbstractSocket::ConnectedState && accepted; }, 2s));
    const QByteArray big(1 << 20, 'x'); // more than the kernel takes at once: write notifiers take turns
    client.write(big);
    ASSERT_TRUE(waitFor([&] { return echoed.size() >= big.size(); }, 5s));
    EXPECT_EQ(echoed, big);
    bool disconnected = false;
    QObject::connect(accepted, &QTcpSocket::disconnected, [&] { disconnected = true; });
    client.close();
    ASSERT_TRUE(waitFor([&] { return disconnected; }, 2s));

    QProcess process;
    bool finished = false;
    QObject::connect(&process, &QProcess::finished, [&] { finished = true; });
    process.start(QStringLiteral("sh"),
                  {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 3")});
    ASSERT_TRUE(waitFor([&] { return finished; }, 5s));
    EXPECT_EQ(process.exitCode(), 3);
    EXPECT_EQ(process.readAllStandardOutput(), "out\n");
    EXPECT_EQ(process.readAllStandardError(), "err\n");
}

TEST(EpollEventDispatcher, HangUpReachesTheNotifierAndAClosedNumberCanBeReused)
{
    auto p = localSocketPair();
    int reads = 0;
    {
        // The peer's end reaches the read notifier; once disabled, the hang-up no longer wakes anyone.
        QSocketNotifier notifier(p[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
            ++reads;
            char c;
            if (::recv(p[0], &c, 1, 0) == 0)
                notifier.setEnabled(false);
        });
        ::close(p[1]);
        ASSERT_TRUE(waitFor([&] { return !notifier.isEnabled(); }, 2s));
        const int before = reads;
        runLoopBriefly();
        EXPECT_EQ(reads, before);
    }
    ::close(p[0]);

    // The numbers come back for new descriptors; they are watched afresh.
    p = localSocketPair();
    bool readable = false;
    QSocketNotifier again(p[0], QSocketNotifier::Read);
    QObject::connect(&again, &QSocketNotifier::activated, [&] { readable = true; });
    ::send(p[1], "x", 1, 0);
    ASSERT_TRUE(waitFor([&] { return readable; }, 2s));
    again.setEnabled(false);
    ::close(p[0]);
    ::close(p[1]);
}

namespace {
// Records the calls of a watcher, which may forget a descriptor of the same pass.
struct Recorder : DescriptorWatcher
{
    std::vector<std::string> calls;
    std::function<void(int)> onReady;
    void descriptorReady(int fd, quint32 events) override
    {
        calls.push_back("ready " + std::to_string(fd) +
                        (events & EpollEventDispatcher::Readable ? " r" : "") +
                        (events & EpollEventDispatcher::Writable ? " w" : ""));
        if (onReady)
            onReady(fd);
    }
    void passBegins() override { calls.push_back("begin"); }
    void passEnds() override { calls.push_back("end"); }
};
} // namespace

TEST(EpollEventDispatcher, WatcherSeesOnePassWithBeginAndEndAndMayDropAnotherDescriptor)
{
    EpollEventDispatcher *dispatcher = EpollEventDispatcher::current();
    ASSERT_NE(dispatcher, nullptr);
    const auto a = localSocketPair();
    const auto b = localSocketPair();
    Recorder recorder;
    int first = -1;
    recorder.onReady = [&](int fd) {
        char buffer[8];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        if (first < 0) {
            first = fd;
            dispatcher->unwatchDescriptor(fd == a[0] ? b[0] : a[0]);
        }
    };
    ASSERT_TRUE(dispatcher->watchDescriptor(a[0], EpollEventDispatcher::Readable, &recorder));
    ASSERT_TRUE(dispatcher->watchDescriptor(b[0], EpollEventDispatcher::Readable, &recorder));
    runLoopBriefly();
    EXPECT_TRUE(recorder.calls.empty());

    // Both ready before the loop looks: one pass, one begin and one end; the dropped one is not called.
    ::send(a[1], "x", 1, 0);
    ::send(b[1], "y", 1, 0);
    ASSERT_TRUE(waitFor([&] { return first >= 0; }, 2s));
    runLoopBriefly();
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"begin", "ready " + std::to_string(first) + " r", "end"}));

    // A watcher may not take a socket notifier's descriptor.
    const int other = first == a[0] ? b[0] : a[0];
    QSocketNotifier notifier(other, QSocketNotifier::Read);
    EXPECT_FALSE(dispatcher->watchDescriptor(other, EpollEventDispatcher::Readable, &recorder));
    notifier.setEnabled(false);

    // A hang-up is told as what the descriptor watches; watching nothing keeps it quiet.
    recorder.calls.clear();
    ASSERT_TRUE(dispatcher->watchDescriptor(first, 0, &recorder));
    const int peer = first == a[0] ? a[1] : b[1];
    ::close(peer);
    runLoopBriefly();
    EXPECT_TRUE(recorder.calls.empty());
    recorder.onReady = [&](int fd) { dispatcher->watchDescriptor(fd, 0, &recorder); };
    ASSERT_TRUE(dispatcher->watchDescriptor(first, EpollEventDispatcher::Writable, &recorder));
    ASSERT_TRUE(waitFor([&] { return !recorder.calls.empty(); }, 2s));
    EXPECT_EQ(recorder.calls[1], "ready " + std::to_string(first) + " w");

    dispatcher->forgetWatcher(&recorder);
    for (const int fd : {a[0], a[1], b[0], b[1]}) {
        if (fd != peer)
            ::close(fd);
    }
}
