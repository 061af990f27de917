#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "driver/speed_dome_driver.h"
#include "support/recording_host.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

uint16_t speed_word(PtzDriverInterface* driver) {
    return __atomic_load_n(static_cast<uint16_t*>(driver->GetParam(kSpeedWordParam, 0)), __ATOMIC_RELAXED);
}

bool wait_for_speed_word(PtzDriverInterface* driver, uint16_t expected) {
    const auto deadline = Clock::now() + 5s;
    while (speed_word(driver) != expected)
        if (Clock::now() > deadline) return false;
        else std::this_thread::sleep_for(1ms);
    return true;
}

// The tour's stop event, read through the object's fields as a host may read them: no exported
// call shows the moment the stop is signalled.
bool wait_for_tour_stop_signal(PtzDriverInterface* driver) {
    auto& stop = static_cast<driver::SpeedDomeDriver*>(driver)->tourStopEvent;
    return stop.wait_for(5000) == platform::WaitResult::Signalled;
}

// A stop that comes while a visit waits for the object lock (its speeds already set) lets that
// visit's go-to-preset go out, so that the speeds left behind are those of the last preset sent.
// Release stops the tour without taking the lock, which makes the moment reproducible.
TEST(TourStop, VisitThatSetItsSpeedsCompletesItsGoToPresetWhenReleaseStopsTheTour) {
    TempWorkdir workdir;
    RecordingHost host;
    PtzDriverInterface* driver = host.create_addressed(3, 1, 1);
    ASSERT_NE(driver, nullptr);
    const uint8_t tour[] = {2, 7, 10, 20, 1, 8, 30, 40, 1};  // dwell 1 s each
    ASSERT_EQ(driver->PtzControl(kStartTour, tour, sizeof tour), kHandled);
    ASSERT_TRUE(host.wait_for_count(1));  // the visit of preset 7

    // The next repeat send blocks with the object lock held; the second visit then sets its
    // speeds and waits for the lock.
    host.hold_sends();
    ASSERT_TRUE(host.wait_for_held_call());
    ASSERT_TRUE(wait_for_speed_word(driver, 30 + 256 * 40));

    std::thread releaser([&host, driver] { host.release(driver); });
    const bool stopSignalled = wait_for_tour_stop_signal(driver);  // its wait allows 1000 ms
    host.release_sends();
    releaser.join();
    ASSERT_TRUE(stopSignalled);

    bool presetEightSent = false;
    for (const SendRecord& record : host.records())
        presetEightSent |= record.mode == 100 && record.count == 11 && record.bytes[3] == 8;
    EXPECT_TRUE(presetEightSent);
}

}  // namespace
}  // namespace vesk::test
