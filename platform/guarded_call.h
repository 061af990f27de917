#ifndef VESK_PLATFORM_GUARDED_CALL_H
#define VESK_PLATFORM_GUARDED_CALL_H

namespace vesk::platform {

using GuardedCall = void (*)(void* context);

// Runs call(context), which runs the host's code. True when it returned. False when it ended
// by an exception that this platform can catch (posix: any C++ exception; Windows: an exception
// a language runtime raises through the system, such as an MSVC C++ throw): the frames between
// were unwound and the exception goes no further. Faults (an access violation, say) are never
// caught.
bool run_guarded(GuardedCall call, void* context);

}  // namespace vesk::platform

#endif
