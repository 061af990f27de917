/*
 * Starts and joins a BareThread on POSIX threads, keeping the pthread_t in the object's integer
 * handle.
 */
#include <pthread.h>

#include "timing/bare_thread.h"

namespace vesk::bench {
namespace {
void* routine(void* self) {
    static_cast<BareThread*>(self)->run();
    return nullptr;
}
}  // namespace

// entry_ and arg_ are set before the thread exists because routine may call run() at once; a stack
// size that pthread_attr_setstacksize rejects makes start fail rather than fall back to the
// default.
bool BareThread::start(Entry entry, void* arg, std::size_t stackBytes) {
    static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
    entry_ = entry;
    arg_ = arg;
    pthread_t thread{};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    const bool sized = stackBytes == 0 || pthread_attr_setstacksize(&attributes, stackBytes) == 0;
    const bool created = sized && pthread_create(&thread, &attributes, &routine, this) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) return false;
    handle_ = static_cast<std::uintptr_t>(thread);
    started_ = true;
    return true;
}

void BareThread::join() {
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    started_ = false;
}

}  // namespace vesk::bench
