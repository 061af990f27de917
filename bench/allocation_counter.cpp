/*
 * Replaces the process's malloc, calloc, realloc and free, forwarding each to glibc and counting
 * calls to the first three while a flag is raised; start zeroes the count, then raises the flag,
 * and stop lowers it and reads the total.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstddef>

// glibc's own entry points: the replacements below count and hand over to them.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);
extern "C" void __libc_free(void* block);

namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

void note_allocation() {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" void* malloc(std::size_t size) {
    note_allocation();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
    note_allocation();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, std::size_t size) {
    note_allocation();
    return __libc_realloc(block, size);
}

// Not counted, so the figure is calls that obtain memory, not blocks still live.
extern "C" void free(void* block) { __libc_free(block); }

namespace vesk::bench {

void start_counting_allocations() {
    // Zeroed before the flag goes up, so no call counted after the flag rises is wiped out.
    allocations.store(0);
    counting.store(true);
}

uint64_t stop_counting_allocations() {
    counting.store(false);
    return allocations.load();
}

}  // namespace vesk::bench
