#ifndef VESK_PLATFORM_LOCK_H
#define VESK_PLATFORM_LOCK_H

#include "lock_storage.h"  // chosen by the build: the platform's native lock, held in place

namespace vesk::platform {

// A re-entrant lock held inside the object that owns it (no allocation), exactly the size of
// the platform's native lock.
class RecursiveLock {
public:
    RecursiveLock();
    ~RecursiveLock();
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;
    void lock();
    void unlock();

private:
    LockStorage storage_;
};

// Holds a RecursiveLock for one scope.
class LockGuard {
public:
    explicit LockGuard(RecursiveLock& lock) : lock_(lock) { lock_.lock(); }
    ~LockGuard() { lock_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    RecursiveLock& lock_;
};

}  // namespace vesk::platform

#endif
