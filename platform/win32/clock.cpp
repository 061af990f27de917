/*
 * Monotonic milliseconds from the system's 64-bit tick count since startup.
 */
#include "platform/clock.h"

#include <windows.h>

namespace vesk::platform {

uint64_t monotonic_ms() { return GetTickCount64(); }

}  // namespace vesk::platform
