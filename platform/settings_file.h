#ifndef VESK_PLATFORM_SETTINGS_FILE_H
#define VESK_PLATFORM_SETTINGS_FILE_H

#include <cstddef>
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

// Failed covers a write that may succeed later (a full disk, an I/O error); Refused one that
// only a person can fix: a read-only file, something other than a plain file, a link another
// user planted in a shared folder, or a file the write would push past the size the reader
// takes. NoFolder: the file's folder is missing, where the host keeps no settings.
enum class WriteResult { Written, Busy, Failed, Refused, NoFolder };

// The keys and values of one write, asked for only once the writer holds the file's writers'
// lock, as ProfileValue; applied in order, so that of two values of one key the later stays.
class ProfileValues {
public:
    // The number of keys to set, read once the lock is held.
    virtual std::size_t collect() = 0;
    // NUL-terminated; valid until the write returns. index < collect().
    virtual const char* key(std::size_t index) = 0;
    virtual const char* text(std::size_t index) = 0;

protected:
    ProfileValues() = default;
    ~ProfileValues() = default;
    ProfileValues(const ProfileValues&) = default;
    ProfileValues& operator=(const ProfileValues&) = default;
};

// Sets every key the values list, in one replace of the file where the platform allows it (all
// or none), with the lock wait of write_profile_value.
WriteResult write_profile_values(const char* section, ProfileValues& values, const char* file,
                                 uint32_t lockWaitMs);

// The greatest file the reader takes and the writer makes.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{64} << 20;

// Sets key in section to value.text(), keeping every other byte of the file. Waits at most
// lockWaitMs for the file's writers' lock, which writers of this and every other process take:
// Busy, with nothing written, when another writer held it all that time.
WriteResult write_profile_value(const char* section, const char* key, ProfileValue& value,
                                const char* file, uint32_t lockWaitMs);

// A temporary file that a writer killed in the middle of a write left beside the settings file
// is removed, when no writer holds the file's lock (one that does may be writing it right now).
// Where the platform's writer uses no temporary file, nothing is done.
void remove_leftover_temporary(const char* file);

// As write_profile_value with a fixed value, waiting for the lock as long as it takes. False on
// failure.
bool write_profile_string(const char* section, const char* key, const char* value,
                          const char* file);

}  // namespace vesk::platform

#endif
