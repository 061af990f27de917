// Hosts built against the 32-bit library read some fields of a driver object at fixed
// offsets, and host code built with another compiler expects the table pointer first. This
// translation unit only compiles when the 32-bit layout is exactly that.
#include <cstddef>

#include "driver/speed_dome_driver.h"

namespace {
using vesk::driver::SpeedDomeDriver;

// offsetof on a class with virtual functions is conditionally supported; GCC gives the
// offsets of the one layout it uses and warns only because other compilers need not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(void*) == 4, "this check is for the 32-bit library");
static_assert(offsetof(SpeedDomeDriver, headerWord0) == 4);  // the table pointer is at 0
static_assert(offsetof(SpeedDomeDriver, deviceId) == 8);
static_assert(offsetof(SpeedDomeDriver, headerWord1) == 16);
static_assert(offsetof(SpeedDomeDriver, headerWord2) == 18);
static_assert(offsetof(SpeedDomeDriver, headerWord3) == 20);
static_assert(offsetof(SpeedDomeDriver, headerWord4) == 24);
static_assert(offsetof(SpeedDomeDriver, extraBlock) == 28);
static_assert(offsetof(SpeedDomeDriver, linkWord) == 32);
static_assert(offsetof(SpeedDomeDriver, lastCommand) == 36);
static_assert(offsetof(SpeedDomeDriver, frame) == 40);
static_assert(offsetof(SpeedDomeDriver, frameLength) == 52);
static_assert(offsetof(SpeedDomeDriver, repeatThread) == 56);
static_assert(offsetof(SpeedDomeDriver, wakeEvent) == 60);
static_assert(offsetof(SpeedDomeDriver, waitTimeout) == 64);
static_assert(offsetof(SpeedDomeDriver, repeatState) == 68);
static_assert(offsetof(SpeedDomeDriver, objectLock) == 72);
static_assert(offsetof(SpeedDomeDriver, speedWord) == 96);
static_assert(offsetof(SpeedDomeDriver, tourList) == 100);
static_assert(offsetof(SpeedDomeDriver, tourCount) == 104);
static_assert(offsetof(SpeedDomeDriver, tourThread) == 108);
static_assert(offsetof(SpeedDomeDriver, tourStopEvent) == 112);
static_assert(offsetof(SpeedDomeDriver, tourLock) == 116);
static_assert(offsetof(SpeedDomeDriver, sendFn) == 120);
#pragma GCC diagnostic pop

// Handles are read through these fields as plain handles and atomics as plain integers.
static_assert(sizeof(vesk::platform::Thread) == 4 && sizeof(vesk::platform::Event) == 4);
static_assert(sizeof(vesk::platform::RecursiveLock) == 24);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint16_t>) == 2 && std::atomic<uint16_t>::is_always_lock_free);
}  // namespace
