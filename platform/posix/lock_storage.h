#ifndef VESK_PLATFORM_POSIX_LOCK_STORAGE_H
#define VESK_PLATFORM_POSIX_LOCK_STORAGE_H

namespace vesk::platform {
// Room for a pthread mutex; lock.cpp checks that it fits.
struct alignas(8) LockStorage {
    unsigned char bytes[48];
};
}  // namespace vesk::platform

#endif
