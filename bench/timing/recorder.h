#ifndef VESK_BENCH_TIMING_RECORDER_H
#define VESK_BENCH_TIMING_RECORDER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::bench {

// What the host does with each send: note the time. The driver's SendFn and the floors'
// bare workers run exactly this, so both sides pay for the same work.
class Recorder {
public:
    // Keeps the first `keep` repeat times; counts all of them.
    void reserve(std::size_t keep) { times_.reserve(keep); }

    // One writer: the dome's repeat worker (or the bare worker standing in for it).
    void note_repeat(int64_t ns) {
        if (times_.size() < times_.capacity()) times_.push_back(ns);
        last_.store(ns, std::memory_order_relaxed);
        repeats_.fetch_add(1, std::memory_order_release);
    }
    void note_direct() { directs_.fetch_add(1, std::memory_order_release); }

    uint64_t repeats() const { return repeats_.load(std::memory_order_acquire); }
    uint64_t directs() const { return directs_.load(std::memory_order_acquire); }
    int64_t last_repeat_ns() const { return last_.load(std::memory_order_relaxed); }
    // Read only once the writer has stopped.
    const std::vector<int64_t>& times() const { return times_; }

private:
    std::vector<int64_t> times_;
    std::atomic<int64_t> last_{0};
    std::atomic<uint64_t> repeats_{0};
    std::atomic<uint64_t> directs_{0};
};

}  // namespace vesk::bench

#endif
