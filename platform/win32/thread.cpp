#include "platform/thread.h"

#include <windows.h>

#include <new>

namespace vesk::platform {
namespace {

static_assert(sizeof(Thread) == sizeof(HANDLE), "hosts read the thread handle at its offset");

struct StartArgs {
    ThreadEntry entry;
    void* arg;
};

DWORD WINAPI trampoline(LPVOID raw) {
    const StartArgs args = *static_cast<StartArgs*>(raw);
    delete static_cast<StartArgs*>(raw);
    args.entry(args.arg);
    return 0;
}

}  // namespace

bool Thread::start(ThreadEntry entry, void* arg) {
    auto* args = new (std::nothrow) StartArgs{entry, arg};
    if (args == nullptr) return false;
    HANDLE thread = CreateThread(nullptr, 0, &trampoline, args, 0, nullptr);
    if (thread == nullptr) {
        delete args;
        return false;
    }
    handle_.store(thread, std::memory_order_release);
    return true;
}

bool Thread::join_for(uint32_t ms) {
    HANDLE thread = handle_.load(std::memory_order_acquire);
    if (thread == nullptr) return true;
    // Only a time-out means the thread still runs; a failed wait has nothing left to wait for.
    return WaitForMultipleObjects(1, &thread, FALSE, ms) != WAIT_TIMEOUT;
}

ForcedEnd Thread::force_end(ThreadEntry /*onExit*/, void* /*arg*/) {
    HANDLE thread = handle_.load(std::memory_order_acquire);
    if (thread == nullptr) return ForcedEnd::Ended;
    // TerminateThread only starts the end; the owner frees what the thread used right after.
    if (TerminateThread(thread, 0xFFFFFFFFu)) WaitForMultipleObjects(1, &thread, FALSE, INFINITE);
    return ForcedEnd::Ended;
}

void Thread::close() {
    HANDLE thread = handle_.exchange(nullptr, std::memory_order_acq_rel);
    if (thread != nullptr) CloseHandle(thread);
}

void sleep_ms(uint32_t ms) { Sleep(ms); }

}  // namespace vesk::platform
