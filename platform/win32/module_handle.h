#ifndef VESK_PLATFORM_WIN32_MODULE_HANDLE_H
#define VESK_PLATFORM_WIN32_MODULE_HANDLE_H

#include <atomic>

namespace vesk::platform::win32 {
// Written once by DllMain on process attach, before any export can run.
inline std::atomic<void*> recordedModule{nullptr};
}  // namespace vesk::platform::win32

#endif
