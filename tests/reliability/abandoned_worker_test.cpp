#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

#include "support/recording_host.h"
#include "support/temp_workdir.h"
#include "support/thread_watch.h"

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
        return __atomic_load_n(static_cast<uint16_t*>(driver->GetParam(kSpeedWordParam, 0)), __ATOMIC_RELAXED);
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
    ASSERT_TRUE(host.wait_for_held_call());  // a repeat of it, held with the lock
    const auto deadline = Clock::now() + 5s;
    while (speed_word() != 30 + 256 * 40) {  // the second visit has set its speeds
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    release_then_expect_silence();
}


// A host that serialises its line with a lock of its own, held during SendFn, as hosts do. The
// next send can be made to block, holding that lock, until the test lets it go.
class LineHost {
public:
    static LineHost& instance() {
        static LineHost host;
        return host;
    }

    PtzDriverInterface* create(uint64_t deviceId) {
        PtzDriverInterface* driver = nullptr;
        FactroyCXDrv(&driver, static_cast<uint32_t>(deviceId), 0, &LineHost::on_send, 0);
        if (driver != nullptr) driver->SetAddress(1, 1, 0);
        return driver;
    }
    void block_next_send() {
        std::lock_guard<std::mutex> hold(mutex_);
        blockNext_ = true;
        blocked_ = false;
        sends_ = 0;
        releasedAt_ = -1;
    }
    bool wait_until_blocked() {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, 10s, [this] { return blocked_; });
    }
    bool still_blocked() {
        std::lock_guard<std::mutex> hold(mutex_);
        return blocked_;
    }
    // Counts the sends from here on as sends after the object's release.
    void mark_released() {
        std::lock_guard<std::mutex> hold(mutex_);
        releasedAt_ = sends_;
    }
    int sends_after_release() {
        std::lock_guard<std::mutex> hold(mutex_);
        return releasedAt_ < 0 ? 0 : sends_ - releasedAt_;
    }
    void set_send_delay(std::chrono::milliseconds delay) {
        std::lock_guard<std::mutex> hold(mutex_);
        delay_ = delay;
    }
    void let_go() {
        std::lock_guard<std::mutex> hold(mutex_);
        blocked_ = false;
        changed_.notify_all();
    }
    uint64_t blocked_thread() {
        std::lock_guard<std::mutex> hold(mutex_);
        return blockedThread_;
    }
    bool line_free_within(std::chrono::milliseconds bound) {
        const auto deadline = Clock::now() + bound;
        while (!line_.try_lock()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        line_.unlock();
        return true;
    }

private:
    static int32_t VESK_CALL on_send(PtzDriverInterface*, uint32_t, uint8_t*, uint32_t, uint32_t) {
        LineHost& host = instance();
        std::lock_guard<std::mutex> line(host.line_);
        std::unique_lock<std::mutex> hold(host.mutex_);
        ++host.sends_;
        if (host.blockNext_) {
            host.blockNext_ = false;
            host.blocked_ = true;
            host.blockedThread_ = current_system_thread_id();
            host.changed_.notify_all();
            host.changed_.wait_for(hold, 20s, [&host] { return !host.blocked_; });
            host.blocked_ = false;
        }
        const auto delay = host.delay_;
        hold.unlock();
        std::this_thread::sleep_for(delay);
        return 0;
    }

    std::mutex line_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool blockNext_ = false;
    bool blocked_ = false;
    uint64_t blockedThread_ = 0;
    std::chrono::milliseconds delay_{0};
    int sends_ = 0;
    int releasedAt_ = -1;
};

// Release gives up on a worker blocked in the host's send within its bound, and the worker,
// left to finish, lets go of the host's line lock, ends on its own and sends nothing more.
TEST(AbandonedWorkerInTheHost, ReleaseLeavesTheHostsLockToTheBlockedSend) {
    TempWorkdir workdir;
    LineHost& host = LineHost::instance();
    PtzDriverInterface* driver = host.create(8);
    ASSERT_NE(driver, nullptr);
    host.block_next_send();
    ASSERT_EQ(driver->PtzControl(kUp, nullptr, 0), kHandled);
    ASSERT_TRUE(host.wait_until_blocked());

    const auto start = Clock::now();
    driver->Release();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    host.mark_released();
    testing::Test::RecordProperty("release_ms", static_cast<int>(took.count()));
    EXPECT_TRUE(host.still_blocked()) << "Release waited for the send to return";

    host.let_go();
    EXPECT_TRUE(host.line_free_within(10s)) << "the host's line lock stayed held";
    EXPECT_TRUE(wait_for_thread_end(host.blocked_thread(), 10s)) << "the worker did not end";
    std::this_thread::sleep_for(700ms);  // showing that nothing follows: three repeat periods
    EXPECT_EQ(host.sends_after_release(), 0);
}

// A tour with no dwell whose every send takes 1.5 s: StopTour waits out the send in progress
// for the object lock, then gives up on the worker, which is inside its next send with the
// object lock held. Once that send returns, the object is usable again.
TEST(AbandonedWorkerInTheHost, StopTourLeavesTheObjectUsable) {
    TempWorkdir workdir;
    LineHost& host = LineHost::instance();
    PtzDriverInterface* driver = host.create(9);
    ASSERT_NE(driver, nullptr);
    host.block_next_send();
    const uint8_t tour[] = {1, 5, 50, 50, 0};  // one preset, no dwell
    ASSERT_EQ(driver->PtzControl(kStartTour, tour, sizeof tour), kHandled);
    ASSERT_TRUE(host.wait_until_blocked());
    const uint64_t tourWorker = host.blocked_thread();
    host.set_send_delay(1500ms);
    host.let_go();

    EXPECT_EQ(driver->PtzControl(kStopTour, nullptr, 0), kHandled);
    std::promise<void> stopped;
    std::future<void> stopDone = stopped.get_future();
    std::thread stopper([&] {
        driver->PtzControl(kStop, nullptr, 0);
        stopped.set_value();
    });
    EXPECT_EQ(stopDone.wait_for(10s), std::future_status::ready) << "the object lock stayed held";
    host.set_send_delay(0ms);
    stopper.join();
    EXPECT_TRUE(wait_for_thread_end(tourWorker, 10s)) << "the tour worker did not end";
    EXPECT_TRUE(host.line_free_within(10s));
    EXPECT_EQ(driver->PtzControl(kStartTour, tour, sizeof tour), kHandled) << "a new tour starts";
    EXPECT_EQ(driver->PtzControl(kStopTour, nullptr, 0), kHandled);
    driver->Release();
}

}  // namespace
}  // namespace vesk::test
