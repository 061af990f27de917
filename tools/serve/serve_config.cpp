/*
 * Reads the bridge's TOML config into a ServeConfig and checks that the result can run.
 * load_config_file parses the file, refuses unknown top-level keys and hands each section to a
 * reader: read_lines and read_line for [[line]] and its domes, read_lease, read_limits, and the
 * ONVIF and MQTT readers. A reader keeps any value the file leaves out as it stood, so the file
 * lays its settings over those already in config. Each reader's error names the TOML line, and
 * load_config_file adds the path. check_config then judges the whole config, and dome_keys derives
 * the keys under which domes are addressed.
 */
#include "tools/serve/serve_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <type_traits>
#include <toml++/toml.h>

#include "tools/mqtt/mqtt_config.h"
#include "tools/onvif/onvif_config.h"

namespace vesk::tool::serve {
namespace {

// The shared syntax's error as the config's, so that each message also says where.
template <class Parse>
auto config_value(Parse parse) {
    // Only SyntaxError is converted; its message is kept, and callers add where the value came
    // from.
    try {
        return parse();
    } catch (const SyntaxError& e) {
        throw ConfigError(e.what());
    }
}

// Gives only the line where the value starts; the file's path is added once, by load_config_file.
std::string where(const toml::node& node) {
    const toml::source_position at = node.source().begin;
    return "line " + std::to_string(at.line);
}

void refuse_unknown_keys(const toml::table& table, const std::set<std::string>& known,
                         const std::string& what);

template <class T>
T read_number(const toml::table& table, const char* key, T current, double low, double high,
              const std::string& section) {
    // An absent key returns current, so the caller passes the existing setting and an unset key
    // leaves it unchanged.
    const toml::node* node = table.get(key);
    if (node == nullptr) return current;
    std::optional<double> value;
    // Integers and floats are both read through a double; any other kind leaves value empty and is
    // refused below. A float 2.0 passes as the whole number 2, while 2.5 is refused when T is
    // integral.
    if (const auto* integer = node->as_integer()) value = static_cast<double>(integer->get());
    if (const auto* floating = node->as_floating_point()) value = floating->get();
    // nan compares false with everything: it would pass the range check below.
    const bool finite = value && std::isfinite(*value);
    const bool whole = finite && (!std::is_integral_v<T> || std::floor(*value) == *value);
    if (!finite || !whole || *value < low || *value > high) {
        std::ostringstream message;
        message << section << key << " (" << where(*node) << "): expected "
                << (std::is_integral_v<T> ? "a whole number " : "a number ") << low << "-" << high;
        throw ConfigError(message.str());
    }
    return static_cast<T>(*value);
}

std::string read_text(const toml::table& table, const char* key, const std::string& current) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return current;
    const auto* text = node->as_string();
    if (text == nullptr) {
        throw ConfigError(std::string(key) + " (" + where(*node) + "): expected a string");
    }
    return text->get();
}

DomeTarget read_dome(const toml::node& node) {
    // A bare address is its own device id, so 3 becomes {3, 3}.
    if (const auto* integer = node.as_integer()) {
        if (integer->get() < 0 || integer->get() > 255) {
            throw ConfigError("dome " + std::to_string(integer->get()) + " (" + where(node) +
                              "): an address is 0-255");
        }
        const auto address = static_cast<uint16_t>(integer->get());
        return DomeTarget{address, address};
    }
    if (const auto* text = node.as_string()) {
        // A string such as "3:1003" goes to parse_dome_target, and its message gains the TOML line
        // here.
        try {
            return config_value([&] { return parse_dome_target(text->get()); });
        } catch (const ConfigError& e) {
            throw ConfigError(std::string(e.what()) + " (" + where(node) + ")");
        }
    }
    throw ConfigError("domes (" + where(node) +
                      "): each dome is an address, \"ADDRESS:DEVICEID\" or "
                      "{ address = 1, id = 1001, name = \"...\", presets = { 1 = \"...\" }, "
                      "preset_travel_s = 10 }");
}

std::map<int, std::string> read_preset_names(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) {
        throw ConfigError("presets (" + where(node) + "): expected a table such as { 1 = \"Gate\" }");
    }
    std::map<int, std::string> names;
    // Each key is a string in TOML, read here as a decimal preset number up to 255.
    for (const auto& [key, value] : *table) {
        const std::string word(key.str());
        const auto number =
            static_cast<int>(config_value([&] { return parse_decimal(word, 255, "preset"); }));
        const auto* text = value.as_string();
        if (text == nullptr) {
            throw ConfigError("preset " + std::to_string(number) + " (" + where(value) +
                              "): its name is a string");
        }
        names[number] = text->get();
    }
    return names;
}

// { address = 3, id = 1003, name = "Yard", presets = { 1 = "Gate" } }: a dome with names.
DomeTarget read_named_dome(const toml::table& table, LineConfig& line) {
    // address is required, so read_number's default of 0 below is never taken.
    if (!table.contains("address")) {
        throw ConfigError("dome (" + where(table) + "): address is missing");
    }
    DomeTarget target;
    target.address = read_number<uint16_t>(table, "address", 0, 0, 255, "dome.");
    // Without id, the device id equals the address, as for a bare address.
    target.deviceId = target.address;
    if (const toml::node* id = table.get("id")) {
        const auto* integer = id->as_integer();
        // id may be any non-negative integer; TOML integers are signed 64-bit, so the cast to
        // uint64_t is exact.
        if (integer == nullptr || integer->get() < 0) {
            throw ConfigError("dome.id (" + where(*id) + "): expected a whole number 0 or more");
        }
        target.deviceId = static_cast<uint64_t>(integer->get());
    }
    DomeNames named;
    named.name = read_text(table, "name", "");
    if (const toml::node* presets = table.get("presets")) named.presets = read_preset_names(*presets);
    if (table.contains("preset_travel_s")) {
        // Seconds from 0.5 to 300 become milliseconds, truncated, e.g. 2.5 gives 2500. Domes
        // without this key are absent from presetTravel.
        const double seconds = read_number<double>(table, "preset_travel_s", 0, 0.5, 300, "dome.");
        line.presetTravel[target.address] =
            std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
    // Known keys are read before unknown ones are refused, so a bad value in a known key is
    // reported first.
    refuse_unknown_keys(table, {"address", "id", "name", "presets", "preset_travel_s"},
                        "dome setting");
    // Stored even when name and presets are empty, so every dome written as a table has an entry
    // in names.
    line.names[target.address] = named;
    return target;
}

}  // namespace

bool is_loopback(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    // Only the literal name localhost is accepted; no other name is resolved.
    return host == "localhost";
}

void parse_listen(const std::string& text, ServeConfig& config) {
    // The split is at the last colon, so "[::1]:8080" gives the host "[::1]" and the port "8080".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        throw ConfigError("bad listen address '" + text + "': expected HOST:PORT, e.g. 127.0.0.1:8080");
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // ":9000" listens on 127.0.0.1.
    if (host.empty()) host = "127.0.0.1";
    in_addr v4{};
    in6_addr v6{};
    // A host name other than localhost is refused, not resolved.
    if (host != "localhost" && inet_pton(AF_INET, host.c_str(), &v4) != 1 &&
        inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        throw ConfigError("bad listen address '" + text +
                          "': the host must be an IP address (or localhost)");
    }
    // The port is parsed before the host is stored, so a bad port throws before either field of
    // config changes.
    config.port = static_cast<uint16_t>(
        config_value([&] { return parse_decimal(text.substr(colon + 1), 65535, "listen port"); }));
    config.host = host == "localhost" ? "127.0.0.1" : host;
}

namespace {

// Turns the library's parse error into a ConfigError of the form path:line:column: description.
toml::table parse_toml_file(const std::string& path) {
    try {
        return toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        const auto at = e.source().begin;
        throw ConfigError(path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) +
                          ": " + std::string(e.description()));
    }
}

// Refuses a key of the table that is not among the known ones; what names the setting's kind.
void refuse_unknown_keys(const toml::table& table, const std::set<std::string>& known,
                         const std::string& what) {
    // The first unknown key ends the check, and its TOML line is named.
    for (const auto& [key, node] : table) {
        if (!known.contains(std::string(key.str()))) {
            throw ConfigError("unknown " + what + " '" + std::string(key.str()) + "' (" +
                              where(node) + ")");
        }
    }
}

// ["dome.example.com"]: host names without a port, lower case as Host is compared.
std::vector<std::string> read_host_names(const toml::node& node) {
    const auto* array = node.as_array();
    std::vector<std::string> out;
    // Stops at the first entry that is not a non-empty string of lower-case letters, digits, dots
    // and hyphens. The size check below turns that into one error, as it does for a value that is
    // no array.
    for (std::size_t i = 0; array != nullptr && i < array->size(); ++i) {
        const auto* text = (*array)[i].as_string();
        if (text == nullptr || text->get().empty() ||
            text->get().find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") !=
                std::string::npos) {
            break;
        }
        out.push_back(text->get());
    }
    if (array == nullptr || out.size() != array->size()) {
        throw ConfigError("host_names (" + where(node) + "): expected a list of lower-case host " +
                          "names without a port, such as [\"dome.example.com\"]");
    }
    return out;
}

// ["127.0.0.1", "::1"]: IP addresses, as the peer's address is written.
std::vector<std::string> read_addresses(const toml::node& node, const std::string& key) {
    const auto* array = node.as_array();
    std::vector<std::string> out;
    // Each entry must parse as IPv4 or IPv6; a name such as localhost stops the loop, and the size
    // check refuses the whole list.
    for (std::size_t i = 0; array != nullptr && i < array->size(); ++i) {
        const auto* text = (*array)[i].as_string();
        in_addr v4{};
        in6_addr v6{};
        if (text == nullptr || (inet_pton(AF_INET, text->get().c_str(), &v4) != 1 &&
                                inet_pton(AF_INET6, text->get().c_str(), &v6) != 1)) {
            break;
        }
        out.push_back(text->get());
    }
    if (array == nullptr || out.size() != array->size()) {
        throw ConfigError(key + " (" + where(node) + "): expected a list of IP addresses, " +
                          "such as [\"127.0.0.1\"]");
    }
    return out;
}

void read_lease(const toml::table& lease, LeaseBounds& bounds) {
    // Each bound may be 50-60000 ms; their order is checked only in check_config, after every
    // source has been applied.
    auto ms = [&](const char* key, std::chrono::milliseconds current) {
        return std::chrono::milliseconds(
            read_number<long>(lease, key, current.count(), 50, 60000, "lease."));
    };
    bounds.defaultLease = ms("default_ms", bounds.defaultLease);
    bounds.shortest = ms("min_ms", bounds.shortest);
    bounds.longest = ms("max_ms", bounds.longest);
}

void read_limits(const toml::table& limits, ClientLimits& l) {
    l.connections = read_number<unsigned>(limits, "connections_per_client", l.connections, 1,
                                          10000, "limits.");
    l.requestsPerSecond = read_number<double>(limits, "requests_per_second", l.requestsPerSecond,
                                              0.1, 1e6, "limits.");
    l.burst = read_number<double>(limits, "burst", l.burst, 1, 1e6, "limits.");
    l.totalConnections = read_number<unsigned>(limits, "connections", l.totalConnections, 4, 4096,
                                               "limits.");
}

// The serial settings a [[line]] sets over the library's defaults.
LineOverrides read_line_overrides(const toml::table& table) {
    LineOverrides o;
    // A field is set only when its key is present, so an absent key leaves the library's default
    // for that line; the 0 passed as current is never returned.
    if (table.contains("baud")) {
        o.baudRate = read_number<int>(table, "baud", 0, 50, 4000000, "line.");
    }
    if (table.contains("data_bits")) {
        o.dataBits = read_number<int>(table, "data_bits", 0, 5, 8, "line.");
    }
    if (table.contains("stop_bits")) {
        o.stopBits = read_number<int>(table, "stop_bits", 0, 1, 2, "line.");
    }
    if (table.contains("parity")) {
        o.parity = config_value([&] { return parse_parity(read_text(table, "parity", "")); });
    }
    return o;
}

// One [[line]]; number is its default line number.
LineConfig read_line(const toml::node& entry, uint32_t number) {
    const auto* table = entry.as_table();
    if (table == nullptr) throw ConfigError("line (" + where(entry) + "): expected a table");
    LineConfig line;
    // device has no default, and an empty string counts as missing.
    line.device = read_text(*table, "device", "");
    if (line.device.empty()) {
        throw ConfigError("[[line]] (" + where(entry) + "): device is missing");
    }
    line.lineNumber = read_number<uint32_t>(*table, "number", number, 0, 65535, "line.");
    const auto* domes = (*table)["domes"].as_array();
    if (domes == nullptr) {
        throw ConfigError("[[line]] " + line.device + " (" + where(entry) +
                          "): domes = [1, 2, \"3:1003\"] is missing");
    }
    for (const toml::node& dome : *domes) {
        const auto* named = dome.as_table();
        // A table entry is a named dome and also fills line.names and line.presetTravel; any other
        // entry goes to read_dome.
        line.domes.push_back(named != nullptr ? read_named_dome(*named, line) : read_dome(dome));
    }
    line.overrides = read_line_overrides(*table);
    refuse_unknown_keys(*table,
                        {"device", "number", "domes", "baud", "data_bits", "stop_bits", "parity"},
                        "line setting");
    return line;
}

void read_lines(const toml::node& lines, std::vector<LineConfig>& out) {
    const auto* array = lines.as_array();
    if (array == nullptr) {
        throw ConfigError("line (" + where(lines) + "): write each line as [[line]]");
    }
    // Lines from the file replace any given before, such as on the command line, instead of adding
    // to them.
    out.clear();
    for (const toml::node& entry : *array) {
        out.push_back(read_line(entry, static_cast<uint32_t>(out.size() + 1)));
    }
}

}  // namespace

void load_config_file(const std::string& path, ServeConfig& config) {
    std::error_code error;
    // A directory is refused by name before any parsing.
    if (std::filesystem::is_directory(path, error)) {
        throw ConfigError(path + ": a directory, not a config file");
    }
    // Outside the try below: parse_toml_file's message already starts with the path, so the path
    // is not added again.
    const toml::table root = parse_toml_file(path);
    try {
        refuse_unknown_keys(root,
                            {"listen", "token_file", "library", "lease", "limits", "line", "onvif",
                             "trusted_proxies", "host_names", "mqtt"},
                            "setting");
        // listen is applied only when present, so an address already in config stays otherwise.
        if (root.contains("listen")) parse_listen(read_text(root, "listen", ""), config);
        config.tokenFile = read_text(root, "token_file", config.tokenFile);
        config.library = read_text(root, "library", config.library);
        if (const toml::node* names = root.get("host_names")) {
            config.hostNames = read_host_names(*names);
        }
        if (const toml::node* proxies = root.get("trusted_proxies")) {
            config.trustedProxies = read_addresses(*proxies, "trusted_proxies");
        }
        if (const auto* lease = root["lease"].as_table()) read_lease(*lease, config.lease);
        if (const auto* limits = root["limits"].as_table()) read_limits(*limits, config.limits);
        if (const toml::node* lines = root.get("line")) read_lines(*lines, config.lines);
        // The preset names that clients change are kept beside the config, ONVIF or not.
        config.onvif.presetsFile =
            (std::filesystem::path(path).parent_path() / "onvif-presets.tsv").string();
        // The section must be a table; the ONVIF reader also receives the config's path.
        if (const toml::node* onvif = root.get("onvif")) {
            const auto* section = onvif->as_table();
            if (section == nullptr) throw ConfigError("onvif (" + where(*onvif) + "): expected a table");
            onvif::read_onvif_settings(*section, path, config.onvif);
        }
        if (const toml::node* mqtt = root.get("mqtt")) {
            const auto* section = mqtt->as_table();
            if (section == nullptr) throw ConfigError("mqtt (" + where(*mqtt) + "): expected a table");
            mqtt::read_mqtt_settings(*section, config.mqtt);
        }
    } catch (const mqtt::MqttConfigError& e) {
        throw ConfigError(path + ": " + e.what());
    } catch (const onvif::OnvifConfigError& e) {
        throw ConfigError(path + ": " + e.what());
    } catch (const ConfigError& e) {
        throw ConfigError(path + ": " + e.what());
    }
}

std::vector<std::string> dome_keys(const ServeConfig& config) {
    // Counts how many domes, over all lines, have each address.
    std::map<uint16_t, int> linesWithAddress;
    for (const LineConfig& line : config.lines) {
        for (const DomeTarget& dome : line.domes) ++linesWithAddress[dome.address];
    }
    std::vector<std::string> keys;
    for (const LineConfig& line : config.lines) {
        for (const DomeTarget& dome : line.domes) {
            const std::string address = std::to_string(dome.address);
            keys.push_back(linesWithAddress[dome.address] == 1
                               ? address
                               : std::to_string(line.lineNumber) + "." + address);
        }
    }
    return keys;
}

namespace {

// ONVIF beyond loopback needs its users; its stream and snapshot addresses name known domes.
void check_onvif(const ServeConfig& config) {
    const onvif::OnvifSettings& settings = config.onvif;
    // With ONVIF disabled, every check here is skipped, including those of its dome keys.
    if (!settings.enabled) return;
    if (settings.usersFile.empty() && !is_loopback(config.host)) {
        throw ConfigError("ONVIF on " + config.host +
                          " needs users: set onvif.users_file to a file of user:password lines");
    }
    // Both fronts drive the same domes: one left open makes the other's lock worthless.
    const bool apiLocked = !config.tokenFile.empty() || !is_loopback(config.host);
    if (apiLocked && settings.usersFile.empty()) {
        throw ConfigError("the API needs its token but ONVIF would be open to anyone: set "
                          "onvif.users_file to a file of user:password lines");
    }
    if (!apiLocked && !settings.usersFile.empty()) {
        throw ConfigError("ONVIF needs users but the API would be open to anyone: set token_file "
                          "(or --token-file) to a file holding the API's token");
    }
    const std::vector<std::string> keys = dome_keys(config);
    // Each key in the stream, snapshot and aux settings must equal a dome_keys entry exactly, so
    // "2" fails when address 2 is on two lines and must be written "1.2".
    for (const auto* uris : {&settings.streamUris, &settings.snapshotUris}) {
        for (const auto& [key, uri] : *uris) {
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                throw ConfigError("onvif: no dome '" + key + "' for its stream or snapshot URI");
            }
        }
    }
    for (const auto& [key, commands] : settings.auxCommands) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            throw ConfigError("onvif.aux: no dome '" + key + "' for its auxiliary commands");
        }
    }
}

}  // namespace

void check_config(const ServeConfig& config) {
    if (config.lines.empty()) {
        throw ConfigError("no line to serve: give --device PATH --dome ADDR, or a config file");
    }
    std::set<std::string> devices;
    std::set<uint32_t> numbers;
    for (const LineConfig& line : config.lines) {
        // Each device path and each line number may appear only once across all lines.
        if (!devices.insert(line.device).second) {
            throw ConfigError("the device " + line.device + " is given twice");
        }
        if (!numbers.insert(line.lineNumber).second) {
            throw ConfigError("the line number " + std::to_string(line.lineNumber) +
                              " is given twice");
        }
        if (line.domes.empty()) throw ConfigError("the line " + line.device + " has no dome");
        // Addresses need only differ within a line; the same address on two lines is allowed and
        // is told apart by dome_keys.
        config_value([&] { check_distinct_addresses(line.domes, " on " + line.device); });
    }
    // ONVIF is checked after the lines, since its key checks use dome_keys over lines already
    // found valid.
    check_onvif(config);
    const LeaseBounds& lease = config.lease;
    // The lease bounds are checked only here, once the file and the command line have both been
    // applied; e.g. min 200, default 1000, max 5000 passes.
    if (!(lease.shortest <= lease.defaultLease && lease.defaultLease <= lease.longest)) {
        throw ConfigError("the lease bounds must satisfy min_ms <= default_ms <= max_ms");
    }
}

}  // namespace vesk::tool::serve
