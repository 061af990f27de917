/*
 * Implements the two clocks. machine_clock returns one shared instance that reads the steady and
 * system clocks and waits with a plain condition-variable wait. ManualClock keeps a waiter per
 * condition variable, each with its mutex and a parked flag. A thread blocks through wait_until,
 * which registers it, marks it parked and waits. advance moves time, clears every flag, notifies
 * each waiter under that waiter's own mutex, and then blocks until all have parked again or 30
 * seconds of real time pass. forget removes a waiter so that advance no longer waits for it.
 */
#include "tools/clock/clock.h"

#include <algorithm>

namespace vesk::tool {
namespace {

class MachineClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                    TimePoint deadline) override {
        wake.wait_until(lock, deadline);
    }
};

}  // namespace

Clock& machine_clock() {
    // A function-local static, built on the first call and shared by every caller for the rest of
    // the program.
    static MachineClock clock;
    return clock;
}

ManualClock::TimePoint ManualClock::now() const {
    std::lock_guard guard(mutex_);
    return now_;
}

ManualClock::WallTime ManualClock::wall_now() const {
    std::lock_guard guard(mutex_);
    // The time of day is wallStart_ plus the manual time moved so far; after advance(2s) from the
    // start it reads wallStart_ + 2 s.
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch());
}

void ManualClock::wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                             TimePoint deadline) {
    {
        std::lock_guard guard(mutex_);
        auto found = std::find_if(waiters_.begin(), waiters_.end(),
                                  [&](const Waiter& w) { return w.wake == &wake; });
        if (found == waiters_.end()) {
            // A waiter is registered on its first wait and stays until forget, even while it is
            // busy acting on what woke it.
            waiters_.push_back({&wake, lock.mutex(), false});
            found = std::prev(waiters_.end());
        }
        // Something is due: the caller acts on it and comes back before it counts as waiting.
        if (now_ >= deadline) return;
        // Marking it parked wakes advance or await_waiters so that they can recount.
        found->parked = true;
        parked_.notify_all();
    }
    // advance takes this lock before it notifies, so the notification cannot fall between the
    // check above and the wait.
    wake.wait(lock);
}

void ManualClock::forget(std::condition_variable& wake) {
    std::lock_guard guard(mutex_);
    std::erase_if(waiters_, [&](const Waiter& w) { return w.wake == &wake; });
    parked_.notify_all();
}

bool ManualClock::advance(Duration step) {
    std::vector<Waiter> woken;
    {
        std::lock_guard guard(mutex_);
        now_ += step;
        // Cleared before any notification, so advance cannot return until each waiter has actually
        // waited again at the new time.
        for (Waiter& waiter : waiters_) waiter.parked = false;
        woken = waiters_;
    }
    for (const Waiter& waiter : woken) {
        // Holding the waiter's own mutex while notifying is what stops the notification from
        // landing between its deadline check and its wait.
        std::lock_guard held(*waiter.lock);
        waiter.wake->notify_all();
    }
    std::unique_lock guard(mutex_);
    // With no waiters this returns true at once; false means some waiter did not park again within
    // 30 s.
    return parked_.wait_for(guard, std::chrono::seconds(30), [&] {
        return std::all_of(waiters_.begin(), waiters_.end(), [](const Waiter& w) { return w.parked; });
    });
}

bool ManualClock::await_waiters(std::size_t count) {
    std::unique_lock guard(mutex_);
    return parked_.wait_for(guard, std::chrono::seconds(30), [&] {
        const auto parked = std::count_if(waiters_.begin(), waiters_.end(),
                                          [](const Waiter& w) { return w.parked; });
        // A count of 0 is met at once.
        return static_cast<std::size_t>(parked) >= count;
    });
}

}  // namespace vesk::tool
