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

// None of these calls can fail as used: glibc allocates nothing for a mutex or its attributes
// and accepts the recursive type; a recursive lock fails only past 2^32 nested holds (the
// driver nests two at most); unlock and destroy fail only for a caller that does not hold the
// lock or a lock still held, which the scope guards and the owners' lifetimes rule out.
RecursiveLock::RecursiveLock() {
    pthread_mutexattr_t attributes;
    (void)pthread_mutexattr_init(&attributes);
    (void)pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    (void)pthread_mutex_init(new (storage_.bytes) pthread_mutex_t, &attributes);
    (void)pthread_mutexattr_destroy(&attributes);
}

RecursiveLock::~RecursiveLock() { (void)pthread_mutex_destroy(native(storage_)); }
void RecursiveLock::lock() { (void)pthread_mutex_lock(native(storage_)); }
void RecursiveLock::unlock() { (void)pthread_mutex_unlock(native(storage_)); }

}  // namespace vesk::platform
