// The listener's back-off: a receiver that cannot take connections makes accepting pause for longer and
// longer, and the first connection it takes again starts the back-off afresh.
#include "platform/tcplistener.h"
#include "tests/support/testsupport.h"

#include <QTcpSocket>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace quarvo;
using namespace quarvo::test;
using namespace std::chrono_literals;

TEST(TcpListener, BackOffGrowsWhileTheReceiverFailsAndStartsAfreshOnceItTakesOne)
{
    TcpListener listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0, 16));
    bool receiverFails = true;
    int taken = 0;
    std::vector<int> pauses;
    int resumed = 0;
    QObject::connect(&listener, &TcpListener::accepted, [&](int fd) {
        ::close(fd);
        if (receiverFails)
            listener.backOff(EMFILE);
        else
            ++taken;
    });
    QObject::connect(&listener, &TcpListener::acceptPaused, [&](int error, int pauseMs, bool closedPeer) {
        EXPECT_EQ(error, EMFILE);
        EXPECT_FALSE(closedPeer); // the receiver closed its own connection; nobody else is thrown out
        pauses.push_back(pauseMs);
    });
    QObject::connect(&listener, &TcpListener::acceptResumed, [&] { ++resumed; });

    // Four clients wait at once: one is taken per pause, not all in one pass.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    const auto connectOne = [&] {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, listener.serverPort());
    };
    for (int i = 0; i < 4; ++i)
        connectOne();
    ASSERT_TRUE(waitFor([&] { return pauses.size() == 4; }, 5s));
    EXPECT_EQ(pauses, (std::vector<int>{TcpListener::FirstPauseMs, 2 * TcpListener::FirstPauseMs,
                                        4 * TcpListener::FirstPauseMs, 8 * TcpListener::FirstPauseMs}));
    EXPECT_EQ(resumed, 0);

    receiverFails = false;
    connectOne();
    ASSERT_TRUE(waitFor([&] { return taken == 1; }, 5s));
    EXPECT_EQ(resumed, 1);
    receiverFails = true;
    connectOne();
    ASSERT_TRUE(waitFor([&] { return pauses.size() == 5; }, 5s));
    EXPECT_EQ(pauses.back(), TcpListener::FirstPauseMs);
}
