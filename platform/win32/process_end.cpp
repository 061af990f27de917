#include "platform/process_end.h"

#include <windows.h>

#include <atomic>

#include "process_end_hook.h"

namespace vesk::platform {
namespace {

using ShutdownInProgress = BOOLEAN(WINAPI*)();

std::atomic<void (*)()> endWork{nullptr};
// Looked up once as the library attaches: GetProcAddress takes the loader lock, which a speed
// change must never wait for.
std::atomic<ShutdownInProgress> shutdownInProgress{nullptr};

}  // namespace

// The loader says so from the moment the process ends its threads until it is gone; asked of
// ntdll by name, as the SDK's import libraries do not list it.
bool process_is_ending() {
    ShutdownInProgress inProgress = shutdownInProgress.load(std::memory_order_acquire);
    return inProgress != nullptr && inProgress() != FALSE;
}

void at_process_end(void (*work)()) { endWork.store(work); }

namespace win32 {
void look_up_process_end() {
    shutdownInProgress.store(reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
                                 GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress"))),
                             std::memory_order_release);
}

void run_process_end_work() {
    if (auto* work = endWork.exchange(nullptr)) work();
}
}  // namespace win32

}  // namespace vesk::platform
