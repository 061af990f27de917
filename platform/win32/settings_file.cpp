#include "platform/settings_file.h"

#include <windows.h>

namespace vesk::platform {

// Relative on purpose: the file lies under the host's current directory at each access.
const char* speed_settings_file() { return ".\\ini\\PTZ.ini"; }

uint32_t read_profile_uint(const char* section, const char* key, uint32_t fallback,
                           const char* file) {
    return GetPrivateProfileIntA(section, key, static_cast<INT>(fallback), file);
}

bool write_profile_string(const char* section, const char* key, const char* value,
                          const char* file) {
    return WritePrivateProfileStringA(section, key, value, file) != FALSE;
}

}  // namespace vesk::platform
