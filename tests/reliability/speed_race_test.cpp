#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "support/recording_host.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
constexpr bool kTornReadsPossible = true;
#else
constexpr bool kTornReadsPossible = false;
#endif

// The value stored under the dome's key, or -1 when there is none.
long stored_speed(const std::string& text, uint64_t deviceId) {
    const std::string key = std::string("\n").append(std::to_string(deviceId)).append("=");
    const std::string::size_type at = text.find(key);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// A tour visit sets the speeds in memory at any moment, without the object lock. A speed change
// that runs meanwhile must still store the host's speed in the settings file, not the tour's.
// The window is a few instructions wide, so one run catches a fault only now and then; it runs
// for a bounded time and checks the file after every change. Writes coalesce and come after
// the change: the file holds none yet or one of the host's speeds set so far at every moment,
// and the last one in the end.
TEST(SpeedRace, SpeedChangeStoresTheHostsSpeedWhileATourVisitsBackToBack) {
    TempWorkdir workdir;
    RecordingHost host;
    PtzDriverInterface* driver = host.create_addressed(11, 1, 1);
    ASSERT_NE(driver, nullptr);
    // Two entries with dwell 0: visits follow each other at once, each storing its speeds.
    const uint8_t tour[] = {2, 1, 10, 10, 0, 2, 20, 20, 0};
    ASSERT_EQ(driver->PtzControl(kStartTour, tour, sizeof tour), kHandled);

    constexpr uint16_t kFirst = 30000;
    const auto end = Clock::now() + 3s;
    uint16_t value = kFirst;
    int changes = 0;
    bool written = false;
    for (;; ++value, ++changes) {
        const uint8_t speeds[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
        ASSERT_EQ(driver->PtzControl(kSetSpeed, speeds, 2), kHandled);
        const std::string text = workdir.read_settings();
        const long stored = stored_speed(text, 11);
        // Windows' profile writer rewrites the file in place: a read in the middle of a write
        // may find no entry. Anywhere else a read finds the old file or the new one.
        written = written || stored != -1;
        ASSERT_TRUE((stored >= kFirst && stored <= value) || ((kTornReadsPossible || !written) && stored == -1))
            << "after " << changes << " speed changes the file holds:\n" << text;
        if (Clock::now() >= end || value == 0xFFFF) break;
    }
    std::cout << changes << " speed changes during the tour\n";
    const auto deadline = Clock::now() + 20s;
    while (stored_speed(workdir.read_settings(), 11) != value && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(stored_speed(workdir.read_settings(), 11), value) << "the host's last speed";
    host.release(driver);
}

}  // namespace
}  // namespace vesk::test
