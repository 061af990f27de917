/*
 * Starts and joins a BareThread on Win32 threads, keeping the thread HANDLE in the object's
 * integer handle.
 */
#include <windows.h>

#include "timing/bare_thread.h"

namespace vesk::bench {
namespace {
DWORD WINAPI routine(LPVOID self) {
    static_cast<BareThread*>(self)->run();
    return 0;
}
}  // namespace

bool BareThread::start(Entry entry, void* arg, std::size_t stackBytes) {
    entry_ = entry;
    arg_ = arg;
    // With stackBytes nonzero, the flag makes it a reservation rather than the committed size; 0
    // passes the executable's default.
    HANDLE thread = CreateThread(nullptr, stackBytes, &routine, this,
                                 stackBytes != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (thread == nullptr) return false;
    handle_ = reinterpret_cast<std::uintptr_t>(thread);
    started_ = true;
    return true;
}

void BareThread::join() {
    HANDLE thread = reinterpret_cast<HANDLE>(handle_);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    started_ = false;
}

}  // namespace vesk::bench
