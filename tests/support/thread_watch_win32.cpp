#include "support/thread_watch.h"

#include <windows.h>

namespace vesk::test {

uint64_t current_system_thread_id() { return GetCurrentThreadId(); }

bool wait_for_thread_end(uint64_t systemThreadId, std::chrono::milliseconds bound) {
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(systemThreadId));
    if (thread == nullptr) return true;  // no such thread any more
    const bool ended = WaitForSingleObject(thread, static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

}  // namespace vesk::test
