#include <windows.h>

#include <cstdint>

#include "timing/stack_probe.h"

namespace vesk::bench {
namespace {

// The stack as the memory manager sees it: one reservation whose top part is committed. The
// committed part holds the caller's frame and reaches up to the top of the stack; below it a
// guard page commits one more page when touched, so the committed size is the thread's
// high-water mark, page by page.
struct Span {
    std::uintptr_t low = 0;        // the reservation's base
    std::uintptr_t committed = 0;  // the lowest committed byte
    std::uintptr_t high = 0;       // the top
};

__attribute__((noinline)) Span stack_span() {
    MEMORY_BASIC_INFORMATION region{};
    volatile char local = 0;
    Span span;
    if (VirtualQuery(const_cast<char*>(&local), &region, sizeof region) == 0) return span;
    span.low = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
    span.committed = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
    span.high = span.committed + region.RegionSize;
    return span;
}

}  // namespace

std::size_t stack_reserved() {
    const Span span = stack_span();
    return span.high - span.low;
}

std::size_t stack_depth_here() {
    volatile char local = 0;
    return stack_span().high - reinterpret_cast<std::uintptr_t>(&local);
}

void mark_stack_below_here() {}

std::size_t deepest_stack_use() {
    const Span span = stack_span();
    return span.high - span.committed;
}

}  // namespace vesk::bench
