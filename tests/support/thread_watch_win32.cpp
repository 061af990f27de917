#include "support/thread_watch.h"

#include <windows.h>

#include <tlhelp32.h>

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

// The system's snapshot lists every thread of every process: those of this one are counted.
std::size_t process_thread_count() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = GetCurrentProcessId();
    std::size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more != FALSE; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
        entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
    return count;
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
