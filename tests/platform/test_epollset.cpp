// The epoll set behind the service's clients: handlers see what they watch, a handler may remove other
// descriptors of the same wake-up, and a descriptor that watches nothing stays quiet even when its peer
// resets it; each with the descriptors in the epoll instance and watched by the event loop directly, and
// on the service's own event loop.
#include "platform/epollset.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>

using namespace quarvo;
using namespace quarvo::test;
using namespace std::chrono_literals;

class EpollSetTest : public ::testing::TestWithParam<int>
{
};
#ifdef QUARVO_TEST_EPOLL_DISPATCHER
// On the service's own event loop, every descriptor is in the loop's epoll instance.
INSTANTIATE_TEST_SUITE_P(Modes, EpollSetTest, ::testing::Values(0),
                         [](const ::testing::TestParamInfo<int> &) { return "Dispatcher"; });
#else
INSTANTIATE_TEST_SUITE_P(Modes, EpollSetTest, ::testing::Values(0, EpollSet::DefaultDirectLimit),
                         [](const ::testing::TestParamInfo<int> &mode) {
                             return mode.param == 0 ? "Epoll" : "Direct";
                         });
#endif

TEST_P(EpollSetTest, HandlersSeeWhatTheyWatchAndMayRemoveOthersOfTheSameWake)
{
    EpollSet set(GetParam());
    ASSERT_TRUE(set.isValid());
    const auto a = localSocketPair();
    const auto b = localSocketPair();
    std::map<int, int> calls;
    std::map<int, quint32> last;
    const auto record = [&](int fd) {
        return [&calls, &last, fd](quint32 events) {
            ++calls[fd];
            last[fd] = events;
        };
    };
    // Both become ready in the same wake; whichever handler runs first takes the other one out.
    int first = -1;
    const auto remover = [&](int self, int other) {
        return [&, self, other](quint32) {
            ++calls[self];
            if (first < 0) {
                first = self;
                set.remove(other);
            }
            char c;
            while (::recv(self, &c, 1, 0) == 1) {
            }
        };
    };
    ASSERT_TRUE(set.add(a[0], EpollSet::Readable, remover(a[0], b[0])));
    ASSERT_TRUE(set.add(b[0], EpollSet::Readable, remover(b[0], a[0])));
    EXPECT_EQ(set.events(a[0]), quint32(EpollSet::Readable));

    // Idle: no handler runs.
    runLoopBriefly();
    EXPECT_TRUE(calls.empty());

    ::send(b[1], "x", 1, 0);
    ::send(a[1], "x", 1, 0);
    ASSERT_TRUE(waitFor([&] { return first >= 0; }, 2s));
    runLoopBriefly();
    EXPECT_EQ(calls[a[0]] + calls[b[0]], 1) << "a removed descriptor's handler ran";
    EXPECT_EQ(set.events(first == a[0] ? b[0] : a[0]), 0u);
    set.remove(a[0]);
    set.remove(b[0]);
    calls.clear();

    // Writable when asked for, and level-triggered: called again while still ready.
    ASSERT_TRUE(set.add(b[0], EpollSet::Writable, record(b[0])));
    ASSERT_TRUE(waitFor([&] { return calls[b[0]] >= 2; }, 2s));
    EXPECT_EQ(last[b[0]], quint32(EpollSet::Writable));
    set.remove(b[0]);
    for (const int fd : {a[0], a[1], b[0], b[1]})
        ::close(fd);
}

TEST_P(EpollSetTest, DescriptorWatchingNothingStaysQuietUntilWatchedAgain)
{
    EpollSet set(GetParam());
    const auto p = localSocketPair();
    int calls = 0;
    quint32 seen = 0;
    ASSERT_TRUE(set.add(p[0], 0, [&](quint32 events) {
        ++calls;
        seen = events;
    }));
    ::send(p[1], "x", 1, 0);
    ::close(p[1]); // hang-up and data waiting
    runLoopBriefly();
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(set.setEvents(p[0], EpollSet::Readable));
    ASSERT_TRUE(waitFor([&] { return calls > 0; }, 2s));
    EXPECT_EQ(seen, quint32(EpollSet::Readable)); // the hang-up comes as readable: the read sees the end
    ASSERT_TRUE(set.setEvents(p[0], 0));
    const int before = calls;
    runLoopBriefly();
    EXPECT_EQ(calls, before);
    set.remove(p[0]);
    ::close(p[0]);
}
