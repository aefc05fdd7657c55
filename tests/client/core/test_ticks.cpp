// A timer aligned to whole seconds: whole-second intervals tick on the clock's seconds; any other interval
// it is given later (a test's 10 ms tick) keeps Qt's coarse timing, which never rounds it to nothing.
#include "client/core/ticks.h"

#include <QTimer>
#include <gtest/gtest.h>

using namespace quarvo::client;

TEST(Ticks, WholeSecondsTickOnTheClockOtherIntervalsStayCoarse)
{
    QTimer timer;
    timer.setInterval(1000);
    AlignToWholeSeconds(timer);
    EXPECT_EQ(timer.timerType(), Qt::VeryCoarseTimer);

    const struct
    {
        int interval;
        Qt::TimerType type;
    } cases[] = {{10, Qt::CoarseTimer},
                 {2000, Qt::VeryCoarseTimer},
                 {1500, Qt::CoarseTimer},
                 {0, Qt::CoarseTimer},
                 {1000, Qt::VeryCoarseTimer}};
    for (const auto &c : cases) {
        timer.setInterval(c.interval);
        EXPECT_EQ(timer.timerType(), c.type) << c.interval;
    }
    timer.start(20); // start(ms) sets the interval too
    EXPECT_EQ(timer.timerType(), Qt::CoarseTimer);
    timer.stop();
}
