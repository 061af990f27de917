// Hosts read some fields of a driver object at fixed offsets, and host code built with another
// compiler expects the table pointer first. This translation unit only compiles when the
// layout is exactly the one boundary/driver_interface.h documents: the 32-bit DLL's, or the
// natural 64-bit layout of the same declarations.
#include <cstddef>

#include "driver/speed_dome_driver.h"

namespace {
using vesk::driver::SpeedDomeDriver;

static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
struct Offset {
    std::size_t win32;
    std::size_t win64;
};
constexpr std::size_t here(Offset offset) {
    return sizeof(void*) == 4 ? offset.win32 : offset.win64;
}

// offsetof on a class with virtual functions is conditionally supported; GCC gives the
// offsets of the one layout it uses and warns only because other compilers need not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(SpeedDomeDriver, headerWord0) == here({4, 8}));  // the table pointer is at 0
static_assert(offsetof(SpeedDomeDriver, deviceId) == here({8, 16}));
static_assert(offsetof(SpeedDomeDriver, headerWord1) == here({16, 24}));
static_assert(offsetof(SpeedDomeDriver, headerWord2) == here({18, 26}));
static_assert(offsetof(SpeedDomeDriver, headerWord3) == here({20, 28}));
static_assert(offsetof(SpeedDomeDriver, headerWord4) == here({24, 32}));
static_assert(offsetof(SpeedDomeDriver, extraBlock) == here({28, 40}));
static_assert(offsetof(SpeedDomeDriver, linkWord) == here({32, 48}));
static_assert(offsetof(SpeedDomeDriver, lastCommand) == here({36, 52}));
static_assert(offsetof(SpeedDomeDriver, frame) == here({40, 56}));
static_assert(offsetof(SpeedDomeDriver, frameLength) == here({52, 68}));
static_assert(offsetof(SpeedDomeDriver, repeatThread) == here({56, 72}));
static_assert(offsetof(SpeedDomeDriver, wakeEvent) == here({60, 80}));
static_assert(offsetof(SpeedDomeDriver, waitTimeout) == here({64, 88}));
static_assert(offsetof(SpeedDomeDriver, repeatState) == here({68, 92}));
static_assert(offsetof(SpeedDomeDriver, objectLock) == here({72, 96}));
static_assert(offsetof(SpeedDomeDriver, speedWord) == here({96, 136}));
static_assert(offsetof(SpeedDomeDriver, tourList) == here({100, 144}));
static_assert(offsetof(SpeedDomeDriver, tourCount) == here({104, 152}));
static_assert(offsetof(SpeedDomeDriver, tourThread) == here({108, 160}));
static_assert(offsetof(SpeedDomeDriver, tourStopEvent) == here({112, 168}));
static_assert(offsetof(SpeedDomeDriver, tourLock) == here({116, 176}));
static_assert(offsetof(SpeedDomeDriver, sendFn) == here({120, 184}));
#pragma GCC diagnostic pop

// Handles are read through these fields as plain handles and atomics as plain integers.
static_assert(sizeof(vesk::platform::Thread) == sizeof(void*));
static_assert(sizeof(vesk::platform::Event) == sizeof(void*));
static_assert(sizeof(vesk::platform::RecursiveLock) == here({24, 40}));  // a CRITICAL_SECTION
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint16_t>) == 2 && std::atomic<uint16_t>::is_always_lock_free);
}  // namespace
