#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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
        // Gives up on both workers after their bounds, 1 s each; the held send would keep it 10 s.
        EXPECT_LT(host.release(driver), 4s);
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

// A host that, inside one send it chooses, makes calls of its own on the thread that sends, with
// the object lock held (the lock is re-entrant). Whatever waits for that lock meanwhile stays
// exactly where it is, which puts a worker where a test needs it every time.
class ReentrantHost {
public:
    struct Send {
        uint32_t mode;
        Bytes bytes;
    };

    static ReentrantHost& instance() {
        static ReentrantHost host;
        return host;
    }

    PtzDriverInterface* create(uint64_t deviceId) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            sends_.clear();
            action_ = nullptr;
        }
        PtzDriverInterface* driver = nullptr;
        FactroyCXDrv(&driver, static_cast<uint32_t>(deviceId), 0, &ReentrantHost::on_send, 0);
        if (driver != nullptr) driver->SetAddress(1, 1, 0);
        return driver;
    }
    // The next direct send of a one-shot (code 9) runs action before it returns.
    void during_next_one_shot(std::function<void()> action) {
        std::lock_guard<std::mutex> hold(mutex_);
        action_ = std::move(action);
    }
    std::vector<Send> sends() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return sends_;
    }
    bool wait_for_send(const std::function<bool(const Send&)>& wanted, std::chrono::milliseconds bound) const {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, bound, [&] {
            for (const Send& send : sends_)
                if (wanted(send)) return true;
            return false;
        });
    }

private:
    static int32_t VESK_CALL on_send(PtzDriverInterface*, uint32_t, uint8_t* bytes, uint32_t count, uint32_t mode) {
        ReentrantHost& host = instance();
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> hold(host.mutex_);
            host.sends_.push_back({mode, Bytes(bytes, bytes + count)});
            host.changed_.notify_all();
            const bool oneShot = mode == kDirectMode && count == 12 && bytes[2] == 0x0F;
            if (oneShot) std::swap(action, host.action_);
        }
        if (action) action();
        return 0;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Send> sends_;
    std::function<void()> action_;
};

bool is_visit_of(const ReentrantHost::Send& send, uint8_t preset) {
    return send.mode == kDirectMode && send.bytes.size() == 11 && send.bytes[3] == preset;
}

uint16_t speed_word_of(PtzDriverInterface* driver) {
    return __atomic_load_n(static_cast<uint16_t*>(driver->GetParam(1, 0)), __ATOMIC_RELAXED);
}

// StopTour gives up, within its bound, on a tour worker that waits for the object lock with its
// visit's speeds set; the visit then sends nothing, and once that worker has ended a new tour
// starts on the same object.
TEST(AbandonedTourWorker, StopTourGivesUpOnAWaitingVisitAndANewTourStartsOnceItEnds) {
    TempWorkdir workdir;
    ReentrantHost& host = ReentrantHost::instance();
    PtzDriverInterface* driver = host.create(12);
    ASSERT_NE(driver, nullptr);
    const uint8_t tour[] = {2, 7, 10, 20, 1, 8, 30, 40, 1};  // dwell 1 s each
    ASSERT_EQ(driver->PtzControl(kStartTour, tour, sizeof tour), kHandled);
    ASSERT_TRUE(host.wait_for_send([](const auto& send) { return is_visit_of(send, 7); }, 5s));

    bool visitWaiting = false;
    int32_t stopResult = -1;
    Clock::duration stopTook{};
    host.during_next_one_shot([&] {
        // The second visit sets its speeds, then waits for the lock this send holds.
        const auto deadline = Clock::now() + 5s;
        while (!(visitWaiting = speed_word_of(driver) == 30 + 256 * 40) && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        const auto start = Clock::now();
        stopResult = driver->PtzControl(kStopTour, nullptr, 0);
        stopTook = Clock::now() - start;
    });
    ASSERT_EQ(driver->PtzControl(kOneShot, nullptr, 0), kHandled);
    ASSERT_TRUE(visitWaiting);
    EXPECT_EQ(stopResult, kHandled);
    EXPECT_GE(stopTook, 900ms) << "the worker cannot have ended: it waits for the lock";
    EXPECT_LT(stopTook, 4s) << "StopTour waited past its 1 s bound";

    const uint8_t nextTour[] = {1, 9, 50, 60, 1};
    int32_t started = kTourNotStarted;
    const auto deadline = Clock::now() + 10s;
    while ((started = driver->PtzControl(kStartTour, nextTour, sizeof nextTour)) == kTourNotStarted &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(started, kHandled) << "no tour starts once the abandoned worker has ended";
    EXPECT_TRUE(host.wait_for_send([](const auto& send) { return is_visit_of(send, 9); }, 5s));
    for (const auto& send : host.sends()) EXPECT_FALSE(is_visit_of(send, 8)) << "the abandoned visit was sent";
    EXPECT_EQ(driver->PtzControl(kStopTour, nullptr, 0), kHandled);
    driver->Release();
}

// The repeat worker decides whether to send only once it holds the object lock: a stop made
// while it waits for that lock ends the repeats, and no repeat follows the stop frames.
TEST(RepeatWorker, StopMadeWhileTheWorkerWaitsForTheLockEndsTheRepeats) {
    TempWorkdir workdir;
    ReentrantHost& host = ReentrantHost::instance();
    PtzDriverInterface* driver = host.create(13);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->PtzControl(kUp, nullptr, 0), kHandled);
    ASSERT_TRUE(host.wait_for_send([](const auto& send) { return send.mode == kRepeatMode; }, 5s));

    host.during_next_one_shot([driver] {
        // The worker's 200 ms wait runs out meanwhile; it then waits for the lock this send holds.
        std::this_thread::sleep_for(450ms);
        driver->PtzControl(kStop, nullptr, 0);
    });
    ASSERT_EQ(driver->PtzControl(kOneShot, nullptr, 0), kHandled);
    std::this_thread::sleep_for(600ms);  // showing that no repeat follows: three periods
    driver->Release();

    const auto sends = host.sends();
    std::size_t stopAt = sends.size();
    for (std::size_t i = 0; i < sends.size(); ++i)
        if (sends[i].mode == kDirectMode && sends[i].bytes[2] == 0x01 && sends[i].bytes[3] == 0 &&
            sends[i].bytes[4] == 0)
            stopAt = i;
    ASSERT_LT(stopAt, sends.size()) << "the stop frames were not sent";
    for (std::size_t i = stopAt + 1; i < sends.size(); ++i)
        EXPECT_NE(sends[i].mode, kRepeatMode) << "send " << i << " repeats after the stop";
}

}  // namespace
}  // namespace vesk::test
