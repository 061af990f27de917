#ifndef VESK_PLATFORM_CLOCK_H
#define VESK_PLATFORM_CLOCK_H

#include <cstdint>

namespace vesk::platform {

// Milliseconds on a clock that only goes forward (not the time of day), from an arbitrary start.
uint64_t monotonic_ms();

}  // namespace vesk::platform

#endif
