#include "driver/settings_save_schedule.h"

#include <gtest/gtest.h>

namespace vesk::driver {
namespace {

// Times are the test's own: the schedule never reads a clock.
TEST(SaveSchedule, AWriteAtOnceThenOnePerInterval) {
    SaveSchedule schedule(250);
    EXPECT_EQ(schedule.wait_before_write(1000), 0u) << "nothing written yet";
    schedule.attempted(1000);
    EXPECT_EQ(schedule.wait_before_write(1000), 250u);
    EXPECT_EQ(schedule.wait_before_write(1001), 249u);
    EXPECT_EQ(schedule.wait_before_write(1249), 1u);
    EXPECT_EQ(schedule.wait_before_write(1250), 0u);
    EXPECT_EQ(schedule.wait_before_write(9000), 0u);
    schedule.attempted(1300);
    EXPECT_EQ(schedule.wait_before_write(1310), 240u) << "counted from the latest attempt";
}

// A stream of changes every 10 ms for two seconds: the writes it leads to, when each is made
// as soon as the schedule allows, are at most one per interval.
TEST(SaveSchedule, StreamOfChangesIsWrittenFourTimesASecond) {
    SaveSchedule schedule(250);
    int writes = 0;
    for (uint64_t now = 0; now < 2000; now += 10) {
        if (schedule.wait_before_write(now) == 0) {
            schedule.attempted(now);
            ++writes;
        }
    }
    EXPECT_EQ(writes, 8);
}

}  // namespace
}  // namespace vesk::driver
