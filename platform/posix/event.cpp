/*
 * A manual-reset event on POSIX: create allocates a mutex, a condition variable and a flag and
 * publishes them through the atomic handle. set raises the flag and wakes all waiters, reset
 * lowers it, and wait_for blocks until the flag is up or the bound passes. While the handle is
 * null (before create, after close, or after allocation failed), set and reset do nothing and
 * wait_for reports Failed.
 */
#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace vesk::platform {
namespace {

struct EventState {
    std::mutex mutex;
    std::condition_variable changed;  // waits on the steady clock
    bool signalled = false;
};

EventState* state_of(const std::atomic<void*>& handle) {
    return static_cast<EventState*>(handle.load(std::memory_order_acquire));
}

}  // namespace

bool Event::create() {
    auto* state = new (std::nothrow) EventState;
    handle_.store(state, std::memory_order_release);
    return state != nullptr;
}

void Event::set() {
    EventState* state = state_of(handle_);
    if (state == nullptr) return;
    std::lock_guard<std::mutex> hold(state->mutex);
    state->signalled = true;
    state->changed.notify_all();
}

void Event::reset() {
    EventState* state = state_of(handle_);
    if (state == nullptr) return;
    std::lock_guard<std::mutex> hold(state->mutex);
    state->signalled = false;
}

WaitResult Event::wait_for(uint32_t ms) {
    EventState* state = state_of(handle_);
    if (state == nullptr) return WaitResult::Failed;
    std::unique_lock<std::mutex> hold(state->mutex);
    return state->changed.wait_for(hold, std::chrono::milliseconds(ms),
                                   [state] { return state->signalled; })
               ? WaitResult::Signalled
               : WaitResult::TimedOut;
}

// exchange leaves null behind, so a second close deletes nothing.
void Event::close() { delete static_cast<EventState*>(handle_.exchange(nullptr)); }

}  // namespace vesk::platform
