/*
 * Wraps an unnamed Windows manual-reset event in an atomic handle. Each operation loads the handle
 * first and does nothing on null; wait_for reports Failed instead. close swaps in null before
 * closing, so only one caller ever closes a given handle.
 */
#include "platform/event.h"

#include <windows.h>

namespace vesk::platform {

static_assert(sizeof(Event) == sizeof(HANDLE), "hosts read the event handle at its offset");

bool Event::create() {
    // Manual reset, not signalled, unnamed.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The handle is stored even when creation fails. It is then null, and later calls see no
    // event.
    handle_.store(event, std::memory_order_release);
    return event != nullptr;
}

void Event::set() {
    HANDLE event = handle_.load(std::memory_order_acquire);
    if (event != nullptr) SetEvent(event);
}

void Event::reset() {
    HANDLE event = handle_.load(std::memory_order_acquire);
    if (event != nullptr) ResetEvent(event);
}

WaitResult Event::wait_for(uint32_t ms) {
    HANDLE event = handle_.load(std::memory_order_acquire);
    if (event == nullptr) return WaitResult::Failed;
    // A signalled manual-reset event stays set until reset, so every waiter returns Signalled. Any
    // other result, such as WAIT_FAILED, maps to Failed.
    switch (WaitForMultipleObjects(1, &event, FALSE, ms)) {
        case WAIT_OBJECT_0: return WaitResult::Signalled;
        case WAIT_TIMEOUT: return WaitResult::TimedOut;
        default: return WaitResult::Failed;
    }
}

void Event::close() {
    HANDLE event = handle_.exchange(nullptr, std::memory_order_acq_rel);
    if (event != nullptr) CloseHandle(event);
}

}  // namespace vesk::platform
