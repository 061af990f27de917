/*
 * Turns the [mqtt] TOML table into MqttSettings. read_mqtt_settings refuses unknown keys, then
 * parses the broker URL, whose scheme sets tls and the default port. It then reads each remaining
 * key over the value already held in the settings, and ends with the checks on settings that only
 * make sense together. Every check throws MqttConfigError on the first problem, so a failed read
 * can leave the settings partly filled. read_password_file is separate: it turns the file that
 * password_file names into the password itself.
 */
#include "tools/mqtt/mqtt_config.h"

#include <fstream>
#include <optional>
#include <set>

#include "tools/config/section_reader.h"

namespace vesk::tool::mqtt {
namespace {

using Reader = config::SectionReader<MqttConfigError>;

// Keeps the current value when the key is absent, then checks the result, so even a default must
// pass is_topic_name. The message names the key with its mqtt. prefix but never echoes the bad
// value.
std::string topic_name_setting(const Reader& read, const char* key, const std::string& current) {
    std::string name = read.text(key, current);
    if (!is_topic_name(name)) {
        throw MqttConfigError(std::string("mqtt.") + key +
                              ": 1-64 letters, digits, '.', '_' or '-' (it stands in topics)");
    }
    return name;
}

}  // namespace

// Only ASCII letters, digits, '.', '_' and '-' pass, so '/', '+' and '#' are refused, as each
// would add a topic level or a wildcard. An empty name is refused, and so is one of 65 characters.
bool is_topic_name(const std::string& name) {
    constexpr const char* kAllowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of(kAllowed) == std::string::npos;
}

void parse_broker_url(const std::string& url, MqttSettings& settings) {
    std::string rest;
    // The scheme sets both tls and the default port first, so a URL without a port still ends up
    // with 1883 or 8883.
    if (url.starts_with("mqtt://")) {
        settings.tls = false;
        settings.port = 1883;
        rest = url.substr(7);
    } else if (url.starts_with("mqtts://")) {
        settings.tls = true;
        settings.port = 8883;
        rest = url.substr(8);
    } else {
        throw MqttConfigError("mqtt.broker: expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    if (rest.ends_with("/")) rest.pop_back();
    // Not echoed: what stands before '@' may be a password.
    if (rest.find('@') != std::string::npos) {
        throw MqttConfigError("mqtt.broker: credentials go in username and password_file, not in "
                              "the URL");
    }
    std::string host = rest;
    std::string port;
    // A bracketed host keeps its colons: [::1]:1884 gives host ::1 and port 1884, while [::1]
    // alone keeps the default port.
    if (rest.starts_with("[")) {  // [IPv6]:PORT
        const auto close = rest.find(']');
        if (close == std::string::npos) throw MqttConfigError("mqtt.broker: unclosed '['");
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') throw MqttConfigError("mqtt.broker: expected ':' after ']'");
            port = rest.substr(close + 2);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of(" /?#") != std::string::npos) {
        throw MqttConfigError("mqtt.broker: expected mqtt://HOST[:PORT], with a host and no path");
    }
    settings.host = host;
    if (port.empty()) return;
    // At most five digits keeps std::stoi well inside int, and the range check then refuses 0 and
    // values such as 70000.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535) {
        throw MqttConfigError("mqtt.broker: the port must be 1-65535");
    }
    settings.port = static_cast<uint16_t>(std::stoi(port));
}

// The broker is parsed before the closing checks because they read tls, which only the URL's
// scheme sets.
void read_mqtt_settings(const toml::table& section, MqttSettings& s) {
    const Reader read(section, "mqtt.");
    read.refuse_unknown({"enabled", "broker", "client_id", "site", "topic_prefix", "ca_file",
                         "cert_file", "key_file", "username", "password_file", "discovery",
                         "discovery_prefix", "keep_alive_s"});
    // A present [mqtt] section is enabled unless it says otherwise.
    s.enabled = read.flag("enabled", true);
    // The broker has no default, and its absence gets its own message rather than reaching the
    // parser as an empty URL.
    if (!section.contains("broker")) throw MqttConfigError("mqtt.broker is missing");
    parse_broker_url(read.text("broker", ""), s);
    s.site = topic_name_setting(read, "site", s.site);
    s.topicPrefix = topic_name_setting(read, "topic_prefix", s.topicPrefix);
    s.discoveryPrefix = topic_name_setting(read, "discovery_prefix", s.discoveryPrefix);
    s.clientId = read.text("client_id", s.clientId);
    if (s.clientId.size() > 64) throw MqttConfigError("mqtt.client_id: at most 64 characters");
    s.caFile = read.text("ca_file", s.caFile);
    s.certFile = read.text("cert_file", s.certFile);
    s.keyFile = read.text("key_file", s.keyFile);
    s.username = read.text("username", s.username);
    s.passwordFile = read.text("password_file", s.passwordFile);
    s.discovery = read.flag("discovery", s.discovery);
    s.keepAliveS = static_cast<int>(read.number("keep_alive_s", s.keepAliveS, 5, 600));
    // A client certificate and its key go together: giving only one of the two is refused.
    if (s.certFile.empty() != s.keyFile.empty()) {
        throw MqttConfigError("mqtt.cert_file and mqtt.key_file go together");
    }
    if (!s.tls && (!s.caFile.empty() || !s.certFile.empty())) {
        throw MqttConfigError("mqtt.ca_file, cert_file and key_file need an mqtts:// broker");
    }
    // A username without a password file is allowed; a password file without a username is not.
    if (!s.passwordFile.empty() && s.username.empty()) {
        throw MqttConfigError("mqtt.password_file needs mqtt.username");
    }
}

// Only the first line counts, with spaces, tabs and carriage returns cut from both ends, so "
// secret \r" gives "secret". A first line of blanks alone is refused. Messages name the path,
// never the content.
std::string read_password_file(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw MqttConfigError("cannot read the MQTT password file " + path);
    std::string line;
    std::getline(file, line);
    const auto first = line.find_first_not_of(" \t\r");
    const auto last = line.find_last_not_of(" \t\r");
    if (first == std::string::npos) {
        throw MqttConfigError("the MQTT password file " + path + " is empty");
    }
    return line.substr(first, last - first + 1);
}

}  // namespace vesk::tool::mqtt
