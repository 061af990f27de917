#include <gtest/gtest.h>

#include <cstdint>

#include "support/recording_host.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// A send that blocks past the 1000 ms bound makes Release give up on the worker inside it. When
// that send finally returns, nothing of the released object may reach the host any more.
TEST(AbandonedWorker, TourVisitBlockedInSendStaysSilentAfterRelease) {
    TempWorkdir workdir;
    RecordingHost host;
    PtzDriverInterface* driver = host.create_addressed(7, 1, 1);
    ASSERT_NE(driver, nullptr);

    host.hold_sends();
    const uint8_t tour[] = {1, 5, 50, 50, 1};  // one entry: preset 5, dwell 1 s
    ASSERT_EQ(driver->PtzControl(kStartTour, tour, sizeof tour), kHandled);
    ASSERT_TRUE(host.wait_for_count(1));  // the tour worker now blocks in its go-to-preset send

    const std::size_t straysBefore = host.stray_calls();
    host.release(driver);  // gives up on both workers after their bounds
    host.release_sends();

    // Only a test that shows nothing happens waits a fixed time: three repeat periods.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(host.stray_calls(), straysBefore);
}

}  // namespace
}  // namespace vesk::test
