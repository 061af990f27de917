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

// The text a write stores, asked for only once the writer holds the file's writers' lock:
// of two writers of one key, the one that writes last writes the newer value.
class ProfileValue {
public:
    // NUL-terminated; valid until the next call.
    virtual const char* text() = 0;

protected:
    ProfileValue() = default;
    ~ProfileValue() = default;
    ProfileValue(const ProfileValue&) = default;
    ProfileValue& operator=(const ProfileValue&) = default;
};

enum class WriteResult { Written, Busy, Failed };

// Sets key in section to value.text(), keeping every other byte of the file. Waits at most
// lockWaitMs for the file's writers' lock, which writers of this and every other process take:
// Busy, with nothing written, when another writer held it all that time.
WriteResult write_profile_value(const char* section, const char* key, ProfileValue& value,
                                const char* file, uint32_t lockWaitMs);

// As write_profile_value with a fixed value, waiting for the lock as long as it takes. False on
// failure.
bool write_profile_string(const char* section, const char* key, const char* value,
                          const char* file);

}  // namespace vesk::platform

#endif
