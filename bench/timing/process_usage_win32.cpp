/*
 * Gives the Windows figures for process usage, platform name and thread count. Resident memory is
 * the working set, address space is the sum of every region that is not free, and CPU is kernel
 * plus user time. The platform name adds the Wine version when the process runs under Wine.
 */
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include "timing/process_usage.h"

namespace vesk::bench {

ProcessUsage process_usage() {
    ProcessUsage usage;
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    // If the call fails, residentBytes stays 0.
    if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory))
        usage.residentBytes = static_cast<double>(memory.WorkingSetSize);
    // Every region that is reserved or committed, walked region by region: the address space
    // that a 32-bit process runs out of.
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    auto* at = static_cast<char*>(system.lpMinimumApplicationAddress);
    auto* const end = static_cast<char*>(system.lpMaximumApplicationAddress);
    MEMORY_BASIC_INFORMATION region{};
    while (at < end && VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State != MEM_FREE) usage.addressBytes += static_cast<double>(region.RegionSize);
        // Each step jumps past the region just described, so every address is counted once; the
        // walk ends at the top of application addresses or when VirtualQuery fails.
        at = static_cast<char*>(region.BaseAddress) + region.RegionSize;
    }
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        const auto seconds = [](const FILETIME& t) {
            const ULONGLONG ticks = (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
            // E.g. 25,000,000 ticks give 2.5 s.
            return static_cast<double>(ticks) / 1e7;  // 100 ns ticks
        };
        usage.cpuSeconds = seconds(kernel) + seconds(user);
    }
    return usage;
}

std::string platform_name() {
    // The pointer size gives the architecture of this build, not of the machine.
    std::string name = sizeof(void*) == 4 ? "windows i686" : "windows x86_64";
    using WineVersion = const char*(__cdecl*)();
    if (HMODULE ntdll = GetModuleHandleA("ntdll.dll")) {
        auto version = reinterpret_cast<WineVersion>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
        // ntdll exports wine_get_version only under Wine, so finding it appends the Wine version.
        if (version != nullptr) name += std::string(" under wine ") + version();
    }
    return name;
}

std::size_t thread_count() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    std::size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    // The snapshot holds threads of every process, so only those owned by this one are counted; 0
    // when no snapshot could be taken.
    for (BOOL more = Thread32First(snapshot, &entry); more != FALSE; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

}  // namespace vesk::bench
