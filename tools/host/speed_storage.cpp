#include "tools/host/speed_storage.h"

#include <system_error>

#include <unistd.h>

namespace vesk::tool {

std::filesystem::path speed_settings_path(const std::filesystem::path& folder) {
    return folder / "ini" / "PTZ.ini";
}

namespace {

// Where the speeds come from and whether changes are kept, as one line.
std::string storage_line(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return "speeds: " + folder.string() +
               " does not exist, so the domes start at the library's default speed and speed "
               "changes are not saved (create that folder to keep them)";
    }
    const bool exists = std::filesystem::exists(file, error);
    const bool writable = ::access(folder.c_str(), W_OK) == 0 &&
                          (!exists || ::access(file.c_str(), W_OK) == 0);
    if (!exists) {
        return "speeds: " + file.string() +
               " does not exist, so the domes start at the library's default speed; " +
               (writable ? "the first speed change creates it"
                         : "its folder cannot be written, so speed changes are not saved");
    }
    if (!writable) {
        return "speeds: read from " + file.string() +
               "; it cannot be written, so speed changes are not saved";
    }
    return "speeds: read from " + file.string() +
           " (section Vesk, one entry per device id); speed changes are saved there";
}

}  // namespace

std::vector<std::string> speed_storage_report(DomeHost& host) {
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    std::vector<std::string> lines{storage_line(speed_settings_path(here))};
    for (std::size_t i = 0; i < host.dome_count(); ++i) {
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
