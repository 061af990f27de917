#include "platform/lock.h"

#include <pthread.h>

#include <new>

namespace vesk::platform {
namespace {
static_assert(sizeof(pthread_mutex_t) <= sizeof(LockStorage));
static_assert(alignof(pthread_mutex_t) <= alignof(LockStorage));

pthread_mutex_t* native(LockStorage& storage) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage.bytes));
}
}  // namespace

void RecursiveLock::init() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (storage_.bytes) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void RecursiveLock::destroy() { pthread_mutex_destroy(native(storage_)); }
void RecursiveLock::lock() { pthread_mutex_lock(native(storage_)); }
void RecursiveLock::unlock() { pthread_mutex_unlock(native(storage_)); }

}  // namespace vesk::platform
