#ifndef VESK_TESTS_WINDOWS_SETTINGS_PLUGIN_H
#define VESK_TESTS_WINDOWS_SETTINGS_PLUGIN_H

#include <cstdint>

// The domes the test plug-in drives from its DllMain and the speeds it gives them, shared with
// the host that checks the settings file. Every dome has its own speed, so that a speed written
// under the wrong key shows.
inline constexpr uint32_t kAttachReleasedId = 4101;
inline constexpr uint16_t kAttachReleasedSpeed = 41 + 256 * 2;
inline constexpr uint32_t kAttachKeptId = 4102;
inline constexpr uint16_t kAttachKeptSpeed = 43 + 256 * 4;

inline constexpr int kMostDetachDomes = 8;
constexpr uint32_t detach_dome_id(int index) { return 5201 + static_cast<uint32_t>(index); }
constexpr uint16_t detach_dome_speed(int index) { return static_cast<uint16_t>(52 + index + 256 * (10 + index)); }

#endif
