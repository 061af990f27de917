#ifndef VESK_PLATFORM_THREAD_H
#define VESK_PLATFORM_THREAD_H

#include <atomic>
#include <cstdint>

namespace vesk::platform {

using ThreadEntry = void (*)(void* arg);

enum class ForcedEnd {
    Ended,      // the thread no longer runs
    Abandoned,  // the thread still runs; the given exit hook runs on it when it ends
};

// A worker thread with a bounded join. The wrapper is exactly one handle wide: the host may
// read the handle through the object's fields, and it is non-null exactly while the thread's
// handle is open.
class Thread {
public:
    // Starts entry(arg) at once. False when the thread could not be made.
    bool start(ThreadEntry entry, void* arg);
    bool started() const { return handle_.load(std::memory_order_acquire) != nullptr; }
    // True when the thread ended within ms milliseconds.
    bool join_for(uint32_t ms);
    // Ends a thread that did not stop in time. Where the platform can end a thread outright
    // (exit code 0xFFFFFFFF) it does so and returns Ended. Where it cannot do so safely the
    // thread is left to finish what it is doing: onExit(arg) then runs on it just before it
    // ends and the result is Abandoned; if it ended meanwhile, onExit is not called.
    ForcedEnd force_end(ThreadEntry onExit, void* arg);
    // Releases the handle; the field reads null afterwards.
    void close();

private:
    std::atomic<void*> handle_{nullptr};
};

void sleep_ms(uint32_t ms);

}  // namespace vesk::platform

#endif
