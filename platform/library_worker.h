#ifndef VESK_PLATFORM_LIBRARY_WORKER_H
#define VESK_PLATFORM_LIBRARY_WORKER_H

#include <cstdint>

#include "platform/thread.h"

namespace vesk::platform {

// A worker of the library's own whose owner need not wait for it to end. On Windows it holds a
// reference to the library and lets go of it as it ends (FreeLibraryAndExitThread): the library
// stays loaded under it, and nobody waits for it, DllMain under the loader lock included. POSIX
// has no such end for a thread, so there finish() joins it, within a bound.
class LibraryWorker {
public:
    // False when the thread cannot be made.
    bool start(ThreadEntry entry, void* arg);
    // The worker has been told to end: waits at most ms for that where unloading the library
    // under it would otherwise be unsafe, and keeps the library loaded for it if it outstays
    // the bound. The worker may be started again afterwards.
    void finish(uint32_t ms);
    // The worker goes on without its owner: the library stays loaded for it.
    void leave();

private:
    Thread thread_;
};

}  // namespace vesk::platform

#endif
