#ifndef VESK_BENCH_ALLOCATION_COUNTER_H
#define VESK_BENCH_ALLOCATION_COUNTER_H

#include <cstdint>

namespace vesk::bench {

// Counts every malloc, calloc and realloc in the process (operator new included, since it
// allocates through malloc) while counting is on. The library is a shared object, so its
// calls reach this process's malloc through the dynamic linker.
void start_counting_allocations();
// Stops counting and returns the number of allocations since start.
uint64_t stop_counting_allocations();

}  // namespace vesk::bench

#endif
