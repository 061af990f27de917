#ifndef VESK_PLATFORM_PROCESS_END_H
#define VESK_PLATFORM_PROCESS_END_H

namespace vesk::platform {

// True once the process has begun to end with its other threads already gone (Windows ends
// them before the libraries are detached): nothing may wait for them then, nor for anything
// they held when they were stopped.
bool process_is_ending();

// Has work() run once on the thread that ends the process, as the library is let go of (at
// exit, or on Windows as the process detaches it). The last call's work counts.
void at_process_end(void (*work)());

}  // namespace vesk::platform

#endif
