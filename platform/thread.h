#ifndef VESK_PLATFORM_THREAD_H
#define VESK_PLATFORM_THREAD_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vesk::platform {

using ThreadEntry = void (*)(void* arg);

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
    // Gives up on a thread that did not stop in time. No platform can end a thread safely
    // while it may hold a lock or be inside the host's code, so the thread is left to finish
    // what it is doing, and onExit(arg) runs on it just before it ends; the library stays
    // loaded from then on. False when the thread had ended meanwhile: onExit is not called.
    bool abandon(ThreadEntry onExit, void* arg);
    // Releases the handle; the field reads null afterwards.
    void close();

private:
    std::atomic<void*> handle_{nullptr};
};

// The stack each worker reserves (see thread.cpp of each platform for how it was chosen).
std::size_t worker_stack_bytes();

void sleep_ms(uint32_t ms);

}  // namespace vesk::platform

#endif
