/*
 * Measures the calling thread's stack from the bounds pthread reports, assuming it grows downward:
 * marking fills the unused part below the caller with one byte value, and a later upward scan from
 * the base finds the first overwritten byte as the deepest point reached.
 */
#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "timing/stack_probe.h"

namespace vesk::bench {
namespace {

constexpr unsigned char kMark = 0xA5;
constexpr std::size_t kLeaveBelowFrame = 1024;  // the marking call's own frames

struct Span {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

Span stack_span() {
    Span span;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return span;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
        span.low = reinterpret_cast<std::uintptr_t>(low);
        span.high = span.low + size;
    }
    pthread_attr_destroy(&attributes);
    return span;
}

std::uintptr_t here() {
    volatile char local = 0;
    return reinterpret_cast<std::uintptr_t>(&local);
}

}  // namespace

std::size_t stack_reserved() {
    const Span span = stack_span();
    return span.high - span.low;
}

std::size_t stack_depth_here() { return stack_span().high - here(); }

__attribute__((noinline)) void mark_stack_below_here() {
    const Span span = stack_span();
    const std::uintptr_t top = here() - kLeaveBelowFrame;
    // A zero base means pthread_getattr_np failed, and a top at or below the base leaves no room
    // to mark; either way nothing is filled.
    if (span.low == 0 || top <= span.low) return;
    std::memset(reinterpret_cast<void*>(span.low), kMark, top - span.low);
}

std::size_t deepest_stack_use() {
    const Span span = stack_span();
    const auto* byte = reinterpret_cast<const unsigned char*>(span.low);
    // The scan stops at the caller's frame: an unmarked stack reports the full reserved size, and
    // one whose fill is untouched reports the depth here.
    const auto* end = reinterpret_cast<const unsigned char*>(here());
    while (byte < end && *byte == kMark) ++byte;
    return span.high - reinterpret_cast<std::uintptr_t>(byte);
}

}  // namespace vesk::bench
