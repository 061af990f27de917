#include "platform/lock.h"

#include <windows.h>

#include <new>

namespace vesk::platform {
namespace {
static_assert(sizeof(CRITICAL_SECTION) == sizeof(LockStorage));
static_assert(alignof(CRITICAL_SECTION) <= alignof(LockStorage));
static_assert(sizeof(RecursiveLock) == sizeof(CRITICAL_SECTION));
static_assert(sizeof(void*) != 4 || sizeof(CRITICAL_SECTION) == 24);

CRITICAL_SECTION* native(LockStorage& storage) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage.bytes));
}
}  // namespace

// A critical section is re-entrant for the thread that holds it.
// Without the system's debug record: a lock of the process-wide saver is never deleted, and its
// record would stay behind at every unload of the DLL.
RecursiveLock::RecursiveLock() {
    InitializeCriticalSectionEx(new (storage_.bytes) CRITICAL_SECTION, 0, CRITICAL_SECTION_NO_DEBUG_INFO);
}
RecursiveLock::~RecursiveLock() { DeleteCriticalSection(native(storage_)); }
void RecursiveLock::lock() { EnterCriticalSection(native(storage_)); }
void RecursiveLock::unlock() { LeaveCriticalSection(native(storage_)); }

}  // namespace vesk::platform
