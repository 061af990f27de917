#include <windows.h>

#include "module_handle.h"

// Records the module handle on process attach; never refuses to load.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH)
        vesk::platform::win32::recordedModule.store(module, std::memory_order_release);
    return TRUE;
}
