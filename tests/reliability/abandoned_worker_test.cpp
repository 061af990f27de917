#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "support/recording_host.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// A send that blocks past the 1000 ms bound makes Release give up on the workers that wait for
// it. Once that send returns, nothing of the released object may reach the host any more.
class AbandonedWorker : public testing::Test {
protected:
    void SetUp() override {
        driver = host.create_addressed(7, 1, 1);
        ASSERT_NE(driver, nullptr);
    }

    // Releases while a send is held, lets the send return and shows that no call follows.
    void release_then_expect_silence() {
        const std::size_t straysBefore = host.stray_calls();
        host.release(driver);  // gives up on both workers after their bounds
        host.release_sends();
        // Only a test that shows nothing happens waits a fixed time: three repeat periods.
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(host.stray_calls(), straysBefore);
    }

    uint16_t speed_word() const {
        return __atomic_load_n(static_cast<uint16_t*>(driver->GetParam(1, 0)), __ATOMIC_RELAXED);
    }

    TempWorkdir workdir;
    RecordingHost host;
    PtzDriverInterface* driver = nullptr;
};

TEST_F(AbandonedWorker, TourVisitBlockedInItsSend) {
    host.hold_sends();
    const uint8_t tour[] = {1, 5, 50, 50, 1};
    ASSERT_EQ(driver->PtzControl(kStartTour, tour, sizeof tour), kHandled);
    ASSERT_TRUE(host.wait_for_count(1));  // the visit's go-to-preset, held
    release_then_expect_silence();
}

TEST_F(AbandonedWorker, TourVisitWaitingForTheLockBehindABlockedRepeat) {
    const uint8_t tour[] = {2, 7, 10, 20, 1, 8, 30, 40, 1};  // dwell 1 s each
    ASSERT_EQ(driver->PtzControl(kStartTour, tour, sizeof tour), kHandled);
    ASSERT_TRUE(host.wait_for_count(1));  // the visit of preset 7
    host.hold_sends();
    ASSERT_TRUE(host.wait_for_count(host.count() + 1));  // a repeat of it, held with the lock
    const auto deadline = Clock::now() + 5s;
    while (speed_word() != 30 + 256 * 40) {  // the second visit has set its speeds
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    release_then_expect_silence();
}

}  // namespace
}  // namespace vesk::test
