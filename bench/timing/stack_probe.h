#ifndef VESK_BENCH_TIMING_STACK_PROBE_H
#define VESK_BENCH_TIMING_STACK_PROBE_H

#include <cstddef>

namespace vesk::bench {

// The calling thread's stack, seen from code running on it (a SendFn on a worker).
// Bytes of stack the thread reserved.
std::size_t stack_reserved();
// Bytes from the top of the stack down to the caller's frame.
std::size_t stack_depth_here();
// Marks the part of the stack below the caller's frame, so that deepest_stack_use can tell
// later how deep the thread went in between.
void mark_stack_below_here();
// Bytes from the top of the stack down to the deepest byte used since the mark (POSIX), or
// the stack the system has committed to the thread, page by page (Windows).
std::size_t deepest_stack_use();

}  // namespace vesk::bench

#endif
