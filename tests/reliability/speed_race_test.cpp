#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/recording_host.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// A tour visit sets the speeds in memory at any moment, without the object lock. A speed change
// that runs meanwhile must still store the host's speed in the settings file, not the tour's.
// The window is a few instructions wide, so one run catches a fault only now and then; it runs
// for a bounded time and checks the file after every change.
TEST(SpeedRace, SpeedChangeStoresTheHostsSpeedWhileATourVisitsBackToBack) {
    TempWorkdir workdir;
    RecordingHost host;
    PtzDriverInterface* driver = host.create_addressed(11, 1, 1);
    ASSERT_NE(driver, nullptr);
    // Two entries with dwell 0: visits follow each other at once, each storing its speeds.
    const uint8_t tour[] = {2, 1, 10, 10, 0, 2, 20, 20, 0};
    ASSERT_EQ(driver->PtzControl(kStartTour, tour, sizeof tour), kHandled);

    const auto end = Clock::now() + 3s;
    int changes = 0;
    for (uint16_t value = 30000; Clock::now() < end; ++value, ++changes) {
        const uint8_t speeds[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
        ASSERT_EQ(driver->PtzControl(kSetSpeed, speeds, 2), kHandled);
        const std::string text = workdir.read_settings();
        ASSERT_NE(text.find("11=" + std::to_string(value)), std::string::npos)
            << "after " << changes << " speed changes the file holds:\n" << text;
    }
    std::cout << changes << " speed changes during the tour\n";
    host.release(driver);
}

}  // namespace
}  // namespace vesk::test
