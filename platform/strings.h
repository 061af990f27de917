#ifndef VESK_PLATFORM_STRINGS_H
#define VESK_PLATFORM_STRINGS_H

#include <cstdint>

namespace vesk::platform {

// Copies string resource id, in the user's language, into buffer as a NUL-terminated text
// of at most bufferSize - 1 bytes. Writes nothing when the string does not exist.
void load_string(void* module, uint32_t id, char* buffer, int bufferSize);

}  // namespace vesk::platform

#endif
