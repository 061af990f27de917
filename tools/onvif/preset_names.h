// The names of the domes' presets: the dome stores positions but no names, and reports neither.
// The config names a dome's presets; a dome it names none of lists presets 1..N as "Preset N".
// What clients change (a name set, a name removed) is kept in a file of its own, one line a
// change, "DOME<TAB>NUMBER<TAB>NAME", an empty NAME for a removed preset; it wins over the
// config. The file is rewritten whole at each change: a temporary file flushed to disk, renamed
// over the old one, the folder flushed, so a crash leaves the old file or the new one.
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

// Number -> name.
using PresetList = std::map<int, std::string>;

// Where the names start from before any change: the config's names by dome key, and how many
// presets a dome without names lists.
struct PresetDefaults {
    std::map<std::string, PresetList> named;
    int unnamedCount = 0;
};

class PresetNames {
public:
    // An empty path keeps the changes in memory only. Throws PresetNamesError when the file
    // exists and cannot be read or is malformed.
    explicit PresetNames(std::string path, int reservedPreset = 0, PresetDefaults defaults = {});

    // The dome's presets as clients see them.
    PresetList of(const std::string& dome) const;
    // The lowest number without a name (and other than the reserved one, the home), or null.
    std::optional<int> lowest_free(const std::string& dome) const;
    // Throws PresetNamesError when the file cannot be written; nothing changes then.
    void set(const std::string& dome, int number, const std::string& name);
    // False when there was no such preset.
    bool remove(const std::string& dome, int number);

private:
    using Changes = std::map<std::pair<std::string, int>, std::string>;  // "" : removed

    PresetList listed(const std::string& dome, const Changes& changes) const;
    void save(const Changes& changes) const;

    std::string path_;
    int reservedPreset_;
    PresetDefaults defaults_;
    mutable std::mutex lock_;
    Changes changes_;
};

// A name fit for the file and for XML: printable, no tabs or line breaks, 1-64 bytes.
bool is_acceptable_preset_name(const std::string& name);

}  // namespace vesk::tool::onvif

#endif
