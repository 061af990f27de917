#ifndef VESK_TESTS_EVENTUALLY_H
#define VESK_TESTS_EVENTUALLY_H

#include <chrono>
#include <thread>

namespace vesk::test {

// How long a test waits for an event it expects from a worker, a child process or a peer. Long,
// because it costs nothing when the event comes and an emulator on a busy machine is slow.
inline constexpr std::chrono::seconds kWorkerBound{60};

// For a test that waits on a worker: true as soon as condition holds, false once the bound has
// passed without it. The bound is generous, so that a slow machine or an emulator only makes the
// test take longer.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::steady_clock::duration bound = kWorkerBound,
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace vesk::test

#endif
