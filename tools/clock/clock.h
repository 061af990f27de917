// The one time that `vesk serve` decides by: leases, sessions, the line keeper's retries, the
// HTTP server's deadlines, the rate gate, and ONVIF's sign-in times. The program runs on the
// machine's clocks; tests move a manual one and know, when a step returns, that every waiter
// has looked at the new time and is waiting again.
#ifndef VESK_TOOLS_CLOCK_CLOCK_H
#define VESK_TOOLS_CLOCK_CLOCK_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vesk::tool {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    // What deadlines are measured on: never jumps.
    virtual TimePoint now() const = 0;
    // The time of day, for what a client dates (ONVIF's sign-in tokens, its clock).
    virtual WallTime wall_now() const = 0;
    // Waits, with lock held by the caller, until deadline or a notification of wake. The caller
    // decides again afterwards: a return says nothing about why it woke.
    virtual void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) = 0;
    // The waiter on wake has gone for good.
    virtual void forget(std::condition_variable& wake) { (void)wake; }
};

// The machine's clocks, for the program.
Clock& machine_clock();

// A clock that moves only when told to; its time of day starts at wallStart and moves with it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime wallStart = WallTime(std::chrono::seconds(1796000000)))
        : wallStart_(wallStart) {}

    TimePoint now() const override;
    WallTime wall_now() const override;
    void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                    TimePoint deadline) override;
    void forget(std::condition_variable& wake) override;

    // Moves the time on, wakes every waiter and returns once each has waited again (or gone),
    // so that what the new time made due has been done. False when a waiter did not come back
    // within a generous bound of real time.
    bool advance(Duration step);
    // Returns once count waiters wait (false after a generous bound): a thread that has just
    // started is waiting on this clock before a test moves it.
    bool await_waiters(std::size_t count);

private:
    struct Waiter {
        std::condition_variable* wake;
        std::mutex* lock;
        bool parked;
    };

    mutable std::mutex mutex_;
    std::condition_variable parked_;
    const WallTime wallStart_;
    TimePoint now_{};
    std::vector<Waiter> waiters_;
};

}  // namespace vesk::tool

#endif
