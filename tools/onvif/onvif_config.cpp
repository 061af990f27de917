/*
 * Reads the [onvif] TOML section into OnvifSettings. Unknown keys are refused first. Each scalar
 * is read through SectionReader with a default and a range: mostly the incoming value, except
 * enabled, which defaults to true, and presets_file, which defaults to a file beside the config.
 * Then come the optional video table, the stream and snapshot URI tables, and the per-dome aux
 * tables; the three tables are always replaced, and are empty when absent. Any bad value throws
 * OnvifConfigError naming the key and, through where(), its place in the file.
 */
#include "tools/onvif/onvif_config.h"

#include <filesystem>
#include <optional>
#include <set>

#include "tools/config/section_reader.h"
#include "tools/onvif/preset_names.h"

namespace vesk::tool::onvif {
namespace {

using Reader = config::SectionReader<OnvifConfigError>;
using config::where;

// A table of dome key -> URI, each URI starting with one of the schemes.
std::map<std::string, std::string> uri_table(const toml::table& section, const char* key,
                                             std::initializer_list<const char*> schemes) {
    // An absent key gives an empty table. It is not an error.
    std::map<std::string, std::string> out;
    const toml::node* node = section.get(key);
    if (node == nullptr) return out;
    const auto* table = node->as_table();
    if (table == nullptr) {
        throw OnvifConfigError(std::string("onvif.") + key + " (" + where(*node) +
                               "): expected a table of dome = \"URI\"");
    }
    for (const auto& [dome, value] : *table) {
        const std::string name = std::string("onvif.") + key + "." + std::string(dome.str());
        const auto* text = value.as_string();
        bool good = text != nullptr;
        bool schemeOk = false;
        if (good) {
            for (const char* scheme : schemes) schemeOk = schemeOk || text->get().starts_with(scheme);
            // Every byte must be above 0x20, so spaces, tabs and control characters are refused.
            // An empty string passes this loop but fails the scheme test.
            for (const char c : text->get()) good = good && static_cast<unsigned char>(c) > 0x20;
        }
        if (!good || !schemeOk) {
            // The message names only the first scheme in the list.
            throw OnvifConfigError(name + " (" + where(value) + "): expected a URI starting with " +
                                   *schemes.begin() + " and without spaces");
        }
        out.emplace(std::string(dome.str()), text->get());
    }
    return out;
}

// [onvif.aux."KEY"]: "tt:Wiper|On" = 1, ... for each dome that has them.
std::map<std::string, std::map<std::string, int>> aux_table(const toml::table& section) {
    // An absent aux key gives an empty map. Each dome key must map to a table of command names.
    std::map<std::string, std::map<std::string, int>> out;
    const toml::node* node = section.get("aux");
    if (node == nullptr) return out;
    const auto* domes = node->as_table();
    if (domes == nullptr) {
        throw OnvifConfigError("onvif.aux (" + where(*node) +
                               "): expected tables such as [onvif.aux.\"1\"] with \"tt:Wiper|On\" = 1");
    }
    for (const auto& [dome, commands] : *domes) {
        const std::string sectionName = "onvif.aux." + std::string(dome.str()) + ".";
        const auto* table = commands.as_table();
        if (table == nullptr) {
            throw OnvifConfigError("onvif.aux." + std::string(dome.str()) + " (" + where(commands) +
                                   "): expected a table of \"COMMAND\" = AUX NUMBER");
        }
        // The dome's entry is created before its commands are read, so a dome with an empty table
        // ends up with an empty map.
        auto& mapped = out[std::string(dome.str())];
        for (const auto& [command, value] : *table) {
            const std::string name(command.str());
            // A command name is 1 to 64 bytes. Each byte must be above 0x20 and not 0x7F, so names
            // with spaces or control characters are refused.
            bool printable = !name.empty() && name.size() <= 64;
            for (const char c : name) printable = printable && static_cast<unsigned char>(c) > 0x20 && c != 0x7F;
            if (!printable) {
                throw OnvifConfigError(sectionName + name + " (" + where(value) +
                                       "): a command is 1-64 printable characters without spaces");
            }
            // A Reader on the dome's own table prefixes its errors with "onvif.aux.KEY.". The
            // value is read as a number from 0 to 255.
            mapped[name] = static_cast<int>(Reader(*table, sectionName).number(name.c_str(), 0, 0, 255));
        }
    }
    return out;
}

}  // namespace

// s must already hold the defaults. Any setting that is not present keeps the value s came in
// with.
void read_onvif_settings(const toml::table& section, const std::string& configFile,
                         OnvifSettings& s) {
    const Reader read(section, "onvif.");
    read.refuse_unknown({"enabled", "users_file", "presets_file", "name", "location", "home_preset",
                         "discovery", "discovery_port", "auth_window_s", "video", "stream_uri",
                         "snapshot_uri", "unnamed_presets", "move_until_stop_s", "aux"});
    s.enabled = read.flag("enabled", true);
    s.usersFile = read.text("users_file", s.usersFile);
    // A config at "conf/bridge.toml" gives "conf/onvif-presets.tsv". A bare file name has an empty
    // parent, so the default becomes a relative "onvif-presets.tsv".
    const std::filesystem::path beside =
        std::filesystem::path(configFile).parent_path() / "onvif-presets.tsv";
    s.presetsFile = read.text("presets_file", beside.string());
    s.name = read.text("name", s.name);
    s.location = read.text("location", s.location);
    // Checked after reading, so an empty name that came in as the default is refused too. The
    // length is counted in bytes.
    if (s.name.empty() || s.name.size() > 64) {
        throw OnvifConfigError("onvif.name: 1-64 characters");
    }
    s.homePreset = static_cast<int>(read.number("home_preset", s.homePreset, 0, 255));
    // The upper bound is kLastPreset, not a fixed number.
    s.unnamedPresets =
        static_cast<int>(read.number("unnamed_presets", s.unnamedPresets, 0, kLastPreset));
    s.moveUntilStop =
        std::chrono::seconds(read.number("move_until_stop_s", s.moveUntilStop.count(), 1, 3600));
    s.discovery = read.flag("discovery", s.discovery);
    s.discoveryPort =
        static_cast<uint16_t>(read.number("discovery_port", s.discoveryPort, 0, 65535));
    s.authWindow =
        std::chrono::seconds(read.number("auth_window_s", s.authWindow.count(), 5, 3600));
    // The video table is optional. Inside it, any field left out keeps its current value.
    if (const toml::node* node = section.get("video")) {
        const auto* video = node->as_table();
        if (video == nullptr) throw OnvifConfigError("onvif.video (" + where(*node) + "): expected a table");
        const Reader readVideo(*video, "onvif.video.");
        readVideo.refuse_unknown({"width", "height", "frame_rate"});
        s.video.width = static_cast<int>(readVideo.number("width", s.video.width, 16, 16384));
        s.video.height = static_cast<int>(readVideo.number("height", s.video.height, 16, 16384));
        s.video.frameRate = static_cast<int>(readVideo.number("frame_rate", s.video.frameRate, 1, 120));
    }
    // Stream URIs must be RTSP or RTSPS, and snapshot URIs HTTP or HTTPS.
    s.streamUris = uri_table(section, "stream_uri", {"rtsp://", "rtsps://"});
    s.snapshotUris = uri_table(section, "snapshot_uri", {"http://", "https://"});
    s.auxCommands = aux_table(section);
}

}  // namespace vesk::tool::onvif
