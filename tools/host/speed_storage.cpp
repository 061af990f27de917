/*
 * Tells the user, as text lines, where the driver library keeps dome speeds and what speed each
 * dome starts at: first one line about ini/PTZ.ini below the current directory, then one line per
 * dome.
 */
#include "tools/host/speed_storage.h"

#include <system_error>

#include <unistd.h>

namespace vesk::tool {

std::filesystem::path speed_settings_path(const std::filesystem::path& folder) {
    return folder / "ini" / "PTZ.ini";
}

std::vector<std::string> speed_storage_report(DomeHost& host) {
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    const std::filesystem::path file = speed_settings_path(here);
    const std::filesystem::path folder = file.parent_path();
    std::vector<std::string> lines;
    // The folder is checked first. Speeds are then not saved if the folder cannot be written, or
    // if the file exists and cannot be written; a missing file in a writable folder counts as
    // saved.
    if (!std::filesystem::is_directory(folder, error)) {
        lines.push_back("speeds: " + folder.string() +
                        " does not exist, so the domes start at the library's default speed "
                        "and speed changes are not saved (create that folder to keep them)");
    } else if (::access(folder.c_str(), W_OK) != 0 ||
               (std::filesystem::exists(file, error) && ::access(file.c_str(), W_OK) != 0)) {
        lines.push_back("speeds: read from " + file.string() +
                        "; it cannot be written, so speed changes are not saved");
    } else {
        lines.push_back("speeds: read from " + file.string() +
                        " (section Vesk, one entry per device id); speed changes are saved there");
    }
    for (std::size_t i = 0; i < host.dome_count(); ++i) {
        // The word packs two percentages, low byte first in the text, so 0x3214 reads "20% / 50%".
        // Either byte at zero adds the note about standing still.
        const uint16_t word = host.speed_word(i);
        lines.push_back("dome " + std::to_string(host.target(i).address) + " (device id " +
                        std::to_string(host.target(i).deviceId) + ") starts at speed " +
                        std::to_string(word & 0xFF) + "% / " + std::to_string(word >> 8) + "%" +
                        ((word & 0xFF) == 0 || (word >> 8) == 0
                             ? ": at 0% a dome told to move stands still"
                             : ""));
    }
    return lines;
}

}  // namespace vesk::tool
