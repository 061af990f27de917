#ifndef VESK_PLATFORM_SETTINGS_FILE_H
#define VESK_PLATFORM_SETTINGS_FILE_H

#include <cstdint>

namespace vesk::platform {

// The settings file relative to the process's current directory at each access.
const char* speed_settings_file();

// Reads key in section of the INI file as the platform's integer profile reader does
// (leading blanks, optional sign, decimal or 0x digits, 32-bit wrap); fallback when the file,
// section or key is missing or the value is empty.
uint32_t read_profile_uint(const char* section, const char* key, uint32_t fallback,
                           const char* file);

// Sets key in section to value, keeping every other byte of the file. False on failure.
bool write_profile_string(const char* section, const char* key, const char* value,
                          const char* file);

}  // namespace vesk::platform

#endif
