/*
 * Reads the process's memory and CPU figures from /proc and getrusage, the platform name from
 * uname, and the thread count from /proc.
 */
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "timing/process_usage.h"

namespace vesk::bench {

ProcessUsage process_usage() {
    ProcessUsage usage;
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long size = 0, resident = 0;
        // statm gives the total and resident sizes in pages, e.g. 2500 pages at 4096 bytes is
        // 10,240,000 bytes; if the file cannot be opened or parsed, both stay 0.
        if (std::fscanf(statm, "%lu %lu", &size, &resident) == 2) {
            usage.addressBytes = static_cast<double>(size) * page;
            usage.residentBytes = static_cast<double>(resident) * page;
        }
        std::fclose(statm);
    }
    rusage self{};
    if (getrusage(RUSAGE_SELF, &self) == 0) {
        const auto seconds = [](const timeval& t) {
            // E.g. 2 s and 500000 us give 2.5 s.
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        usage.cpuSeconds = seconds(self.ru_utime) + seconds(self.ru_stime);
    }
    return usage;
}

std::string platform_name() {
    utsname name{};
    if (uname(&name) != 0) return "posix";
    return std::string(name.sysname) + " " + name.machine;
}

std::size_t thread_count() {
    std::size_t count = 0;
    // /proc/self/task holds one entry per thread of the process.
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace vesk::bench
