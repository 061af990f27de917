#ifndef VESK_BENCH_TIMING_PROCESS_USAGE_H
#define VESK_BENCH_TIMING_PROCESS_USAGE_H

#include <string>

namespace vesk::bench {

struct ProcessUsage {
    double residentBytes = 0;  // memory the process has touched and holds
    double addressBytes = 0;   // address space it has reserved
    double cpuSeconds = 0;     // user + system time of all its threads
};

ProcessUsage process_usage();
// The threads the process has now.
std::size_t thread_count();
// What the figures were measured on, e.g. "linux x86_64" or "windows i686 under wine 8.0".
std::string platform_name();

}  // namespace vesk::bench

#endif
