#ifndef VESK_PLATFORM_WIN32_PROCESS_END_HOOK_H
#define VESK_PLATFORM_WIN32_PROCESS_END_HOOK_H

namespace vesk::platform::win32 {
// Called by DllMain as the library attaches (ntdll is always loaded by then).
void look_up_process_end();
// Called by DllMain when the ending process detaches the library.
void run_process_end_work();
}  // namespace vesk::platform::win32

#endif
