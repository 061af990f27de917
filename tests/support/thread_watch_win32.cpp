#include "support/thread_watch.h"

#include <windows.h>

#include <cstdint>

namespace vesk::test {

uint64_t current_system_thread_id() { return GetCurrentThreadId(); }

bool wait_for_thread_end(uint64_t systemThreadId, std::chrono::milliseconds bound) {
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(systemThreadId));
    if (thread == nullptr) return true;  // no such thread any more
    const bool ended = WaitForSingleObject(thread, static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

// From the base of the stack's reservation to the top of its committed part, which holds the
// caller's frame.
std::size_t current_thread_stack_reserve() {
    MEMORY_BASIC_INFORMATION region{};
    volatile char local = 0;
    if (VirtualQuery(const_cast<char*>(&local), &region, sizeof region) == 0) return 0;
    const auto top = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    return top - reinterpret_cast<std::uintptr_t>(region.AllocationBase);
}

std::chrono::microseconds process_cpu_time() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) == 0)
        return std::chrono::microseconds(0);
    const auto ticks = [](const FILETIME& time) {  // 100 ns each
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return std::chrono::microseconds((ticks(kernel) + ticks(user)) / 10);
}

}  // namespace vesk::test
