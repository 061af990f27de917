#ifndef VESK_BENCH_TIMING_BARE_THREAD_H
#define VESK_BENCH_TIMING_BARE_THREAD_H

#include <cstddef>
#include <cstdint>

namespace vesk::bench {

// The platform's own thread, started and joined with nothing around it. (std::thread frees
// its start record on the new thread, which makes that thread set up a heap cache of its own
// and so costs more to end than the thread that the floor stands for.)
class BareThread {
public:
    using Entry = void (*)(void* arg);
    // Runs entry(arg) on a new thread that reserves stackBytes of stack (0: the platform's
    // default). False when no thread could be made.
    bool start(Entry entry, void* arg, std::size_t stackBytes = 0);
    bool joinable() const { return started_; }
    void join();

    // The platform's thread routine calls this.
    void run() { entry_(arg_); }

private:
    Entry entry_ = nullptr;
    void* arg_ = nullptr;
    std::uintptr_t handle_ = 0;
    bool started_ = false;
};

}  // namespace vesk::bench

#endif
