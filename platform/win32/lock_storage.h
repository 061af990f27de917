#ifndef VESK_PLATFORM_WIN32_LOCK_STORAGE_H
#define VESK_PLATFORM_WIN32_LOCK_STORAGE_H

namespace vesk::platform {
// Exactly one CRITICAL_SECTION (24 bytes on 32-bit Windows, 40 on 64-bit), held in place:
// the fields after the lock keep their offsets. lock.cpp checks size and alignment.
struct alignas(void*) LockStorage {
    unsigned char bytes[sizeof(void*) == 4 ? 24 : 40];
};
}  // namespace vesk::platform

#endif
