#include <windows.h>

#include "module_handle.h"
#include "process_end_hook.h"

// Records the module handle on process attach; never refuses to load. When the process ends
// (reserved is non-null at detach: its other threads are gone), the work left for that moment
// runs here, on the thread that ends it.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        vesk::platform::win32::recordedModule.store(module, std::memory_order_release);
        vesk::platform::win32::look_up_process_end();
    }
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) vesk::platform::win32::run_process_end_work();
    return TRUE;
}
