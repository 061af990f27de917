// What `vesk serve` runs: the lines with their domes, where it listens, how long a move lasts
// without a renewal and what one client may ask of it. From the command line or a TOML file.
#ifndef VESK_TOOLS_SERVE_SERVE_CONFIG_H
#define VESK_TOOLS_SERVE_SERVE_CONFIG_H

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/wire/dome_target.h"
#include "tools/wire/line_settings.h"
#include "tools/mqtt/mqtt_settings.h"
#include "tools/onvif/onvif_settings.h"

namespace vesk::tool::serve {

// What the page calls a dome and its presets.
struct DomeNames {
    std::string name;
    std::map<int, std::string> presets;
};

struct LineConfig {
    std::string device;
    uint32_t lineNumber = 1;
    std::vector<DomeTarget> domes;
    std::map<uint16_t, DomeNames> names;  // by address; domes without names are absent
    // By address: how long the dome takes at most to reach a preset; others take the default.
    std::map<uint16_t, std::chrono::milliseconds> presetTravel;
    LineOverrides overrides;  // over the library's serial defaults, for domes set otherwise
};

// A go-to-preset is repeated on the line until a stop; the bridge sends that stop once the dome
// has had this long to get there: a full turn at the preset speed of a slow dome.
inline constexpr std::chrono::milliseconds kDefaultPresetTravel{10000};

struct LeaseBounds {
    std::chrono::milliseconds defaultLease{1000};
    std::chrono::milliseconds shortest{200};
    std::chrono::milliseconds longest{5000};
};

struct ClientLimits {
    unsigned connections = 16;         // open at once per client address
    double requestsPerSecond = 50;     // sustained, per client address
    double burst = 100;                // requests a client may make at once after a quiet spell
    unsigned totalConnections = 1024;  // served at once; beyond, a reserve for stops, then 503
};

struct ServeConfig {
    std::string library;  // empty: the default
    std::string host = "127.0.0.1";
    uint16_t port = 8080;
    std::string tokenFile;  // empty: none on loopback, a generated one elsewhere
    std::vector<LineConfig> lines;
    LeaseBounds lease;
    ClientLimits limits;
    // Reverse proxies whose X-Forwarded-For names the client, for the per-client limits and
    // the logs. Their requests still need credentials.
    std::vector<std::string> trustedProxies;
    // Names the bridge answers to on loopback besides this machine's: the public name a
    // reverse proxy passes on in Host.
    std::vector<std::string> hostNames;
    onvif::OnvifSettings onvif;  // the [onvif] section
    mqtt::MqttSettings mqtt;     // the [mqtt] section
};

// A config that cannot be run; the message says where and what is wrong.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "HOST:PORT", "[IPV6]:PORT" or ":PORT" (loopback); port 0 picks a free one. Throws ConfigError.
void parse_listen(const std::string& text, ServeConfig& config);
// Reads a TOML file into config (values it does not name stay as they are). Throws ConfigError
// naming the file, the place and what is wrong.
void load_config_file(const std::string& path, ServeConfig& config);
// Refuses a config the bridge cannot run: no line, a line without domes, a dome given twice on
// a line, a device given twice, lease bounds out of order. Throws ConfigError.
void check_config(const ServeConfig& config);

// The keys the bridge gives its domes: "ADDR" when only one line has that address, else
// "LINE.ADDR".
std::vector<std::string> dome_keys(const ServeConfig& config);

// Whether the address is one that only this machine can reach.
bool is_loopback(const std::string& host);

}  // namespace vesk::tool::serve

#endif
