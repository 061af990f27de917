/*
 * Steady-clock helpers for the benchmark: nanosecond timestamps, unit conversions, sleeps and a
 * bounded poll for a condition.
 */
#ifndef VESK_BENCH_TIMING_CLOCK_H
#define VESK_BENCH_TIMING_CLOCK_H

#include <chrono>
#include <cstdint>
#include <thread>

namespace vesk::bench {

using Clock = std::chrono::steady_clock;

// The steady clock's epoch is unspecified, so only differences between two values mean anything.
inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

inline double ns_to_us(int64_t ns) { return static_cast<double>(ns) / 1e3; }
inline double ns_to_ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

inline void pause_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits until ready() holds, checking every 100 us; false when bound_ms ran out first.
template <typename Ready>
bool wait_until(Ready ready, int64_t bound_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    while (!ready()) {
        // ready() is checked before the deadline, so a condition already true returns true even
        // when bound_ms is 0.
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

}  // namespace vesk::bench

#endif
