#ifndef VESK_BENCH_TIMING_BARE_WORKER_H
#define VESK_BENCH_TIMING_BARE_WORKER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "timing/bare_thread.h"
#include "timing/clock.h"
#include "timing/recorder.h"

namespace vesk::bench {

// The floor for every timing figure: a bare thread with the repeat worker's shape, built
// straight on the standard library (a mutex + condition variable event, a re-entrant lock,
// the same timed waits) and doing the same work on each cycle, with none of the driver's
// layers. Whatever the driver costs above this is its own.
class BareWorker {
public:
    explicit BareWorker(Recorder& recorder) : recorder_(recorder) {}
    ~BareWorker();
    BareWorker(const BareWorker&) = delete;
    BareWorker& operator=(const BareWorker&) = delete;

    // Starts the thread, idle (5000 ms waits), with stackBytes of stack (0: the platform's
    // default). False when no thread could be made.
    bool start(std::size_t stackBytes = 0);
    // As arming a command: 200 ms waits, record on each cycle, wake now. build runs first,
    // under the same lock, as PtzControl builds its frames under the object's lock.
    template <typename Build>
    void repeat_with(Build build) {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        build();
        waitMs_.store(200);
        state_.store(Repeating);
        signal();
    }
    void repeat() {
        repeat_with([] {});
    }
    // As the stop command: 5000 ms waits, nothing recorded; then build, under the lock.
    template <typename Build>
    void idle_with(Build build) {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        state_.store(Idle);
        waitMs_.store(5000);
        reset();
        build();
    }
    void idle() {
        idle_with([] {});
    }
    // Signals the exit, pauses (as the tour stop does) and joins.
    void stop(std::chrono::milliseconds pauseBeforeJoin = std::chrono::milliseconds(0));

private:
    enum State : uint32_t { Exit = 0, Repeating = 1, Idle = 2 };
    void run();
    void signal();
    void reset();

    Recorder& recorder_;
    std::mutex eventMutex_;
    std::condition_variable eventChanged_;
    bool signalled_ = false;
    std::recursive_mutex lock_;
    std::atomic<uint32_t> waitMs_{5000};
    std::atomic<uint32_t> state_{Idle};
    BareThread thread_;
};

}  // namespace vesk::bench

#endif
