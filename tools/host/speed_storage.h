// Where the library keeps the domes' speeds, said to the user at the start of a session: the
// library reads and writes ini/PTZ.ini below the current directory, and saves nothing when
// that folder does not exist.
#ifndef VESK_TOOLS_HOST_SPEED_STORAGE_H
#define VESK_TOOLS_HOST_SPEED_STORAGE_H

#include <filesystem>
#include <string>
#include <vector>

#include "tools/host/dome_host.h"

namespace vesk::tool {

// The file the library uses when started in folder.
std::filesystem::path speed_settings_path(const std::filesystem::path& folder);
// One line about the file (read from where, saved or not), then one per dome with its speeds.
std::vector<std::string> speed_storage_report(DomeHost& host);

}  // namespace vesk::tool

#endif
