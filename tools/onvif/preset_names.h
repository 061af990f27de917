// The names of the domes' presets, kept by the bridge in a file of its own: the dome stores
// positions but no names, and reports neither. One line a preset, "DOME<TAB>NUMBER<TAB>NAME";
// rewritten whole (to a temporary file, then renamed) at each change.
#ifndef VESK_TOOLS_ONVIF_PRESET_NAMES_H
#define VESK_TOOLS_ONVIF_PRESET_NAMES_H

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vesk::tool::onvif {

class PresetNamesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kFirstPreset = 1;
inline constexpr int kLastPreset = 255;

class PresetNames {
public:
    // An empty path keeps the names in memory only. Throws PresetNamesError when the file exists
    // and cannot be read or is malformed.
    explicit PresetNames(std::string path, int reservedPreset = 0);

    // Number -> name, for one dome.
    std::map<int, std::string> of(const std::string& dome) const;
    // The lowest number without a name (and other than the reserved one, the home), or null.
    std::optional<int> lowest_free(const std::string& dome) const;
    // Throws PresetNamesError when the file cannot be written; nothing changes then.
    void set(const std::string& dome, int number, const std::string& name);
    // False when there was no such preset.
    bool remove(const std::string& dome, int number);

private:
    void save(const std::map<std::pair<std::string, int>, std::string>& names) const;

    std::string path_;
    int reservedPreset_;
    mutable std::mutex lock_;
    std::map<std::pair<std::string, int>, std::string> names_;
};

// A name fit for the file and for XML: printable, no tabs or line breaks, 1-64 bytes.
bool is_acceptable_preset_name(const std::string& name);

}  // namespace vesk::tool::onvif

#endif
