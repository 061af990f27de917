#include "tools/mqtt/mqtt_config.h"

#include <cmath>
#include <fstream>
#include <optional>
#include <set>

namespace vesk::tool::mqtt {
namespace {

std::string where(const toml::node& node) {
    return "line " + std::to_string(node.source().begin.line);
}

std::string text_setting(const toml::table& table, const char* key, const std::string& current) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return current;
    const auto* text = node->as_string();
    if (text == nullptr) {
        throw MqttConfigError(std::string("mqtt.") + key + " (" + where(*node) +
                              "): expected a string");
    }
    for (const char c : text->get()) {
        if (static_cast<unsigned char>(c) < 0x20) {
            throw MqttConfigError(std::string("mqtt.") + key + " (" + where(*node) +
                                  "): control characters are not allowed");
        }
    }
    return text->get();
}

bool flag_setting(const toml::table& table, const char* key, bool current) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return current;
    const auto* flag = node->as_boolean();
    if (flag == nullptr) {
        throw MqttConfigError(std::string("mqtt.") + key + " (" + where(*node) +
                              "): expected true or false");
    }
    return flag->get();
}

int number_setting(const toml::table& table, const char* key, int current, int low, int high) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return current;
    std::optional<long long> value;
    if (const auto* integer = node->as_integer()) value = integer->get();
    if (const auto* floating = node->as_floating_point()) {
        const double number = floating->get();
        if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) <= 1e9) {
            value = static_cast<long long>(number);
        }
    }
    if (!value || *value < low || *value > high) {
        throw MqttConfigError(std::string("mqtt.") + key + " (" + where(*node) +
                              "): expected a whole number " + std::to_string(low) + "-" +
                              std::to_string(high));
    }
    return static_cast<int>(*value);
}

void refuse_unknown(const toml::table& table, const std::set<std::string>& known) {
    for (const auto& [key, node] : table) {
        if (!known.contains(std::string(key.str()))) {
            throw MqttConfigError("unknown setting mqtt." + std::string(key.str()) + " (" +
                                  where(node) + ")");
        }
    }
}

std::string topic_name_setting(const toml::table& table, const char* key,
                               const std::string& current) {
    std::string name = text_setting(table, key, current);
    if (!is_topic_name(name)) {
        throw MqttConfigError(std::string("mqtt.") + key +
                              ": 1-64 letters, digits, '.', '_' or '-' (it stands in topics)");
    }
    return name;
}

}  // namespace

bool is_topic_name(const std::string& name) {
    constexpr const char* kAllowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of(kAllowed) == std::string::npos;
}

void parse_broker_url(const std::string& url, MqttSettings& settings) {
    std::string rest;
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
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535) {
        throw MqttConfigError("mqtt.broker: the port must be 1-65535");
    }
    settings.port = static_cast<uint16_t>(std::stoi(port));
}

void read_mqtt_settings(const toml::table& section, MqttSettings& s) {
    refuse_unknown(section, {"enabled", "broker", "client_id", "site", "topic_prefix", "ca_file",
                             "cert_file", "key_file", "username", "password_file", "discovery",
                             "discovery_prefix", "keep_alive_s"});
    s.enabled = flag_setting(section, "enabled", true);
    if (!section.contains("broker")) throw MqttConfigError("mqtt.broker is missing");
    parse_broker_url(text_setting(section, "broker", ""), s);
    s.site = topic_name_setting(section, "site", s.site);
    s.topicPrefix = topic_name_setting(section, "topic_prefix", s.topicPrefix);
    s.discoveryPrefix = topic_name_setting(section, "discovery_prefix", s.discoveryPrefix);
    s.clientId = text_setting(section, "client_id", s.clientId);
    if (s.clientId.size() > 64) throw MqttConfigError("mqtt.client_id: at most 64 characters");
    s.caFile = text_setting(section, "ca_file", s.caFile);
    s.certFile = text_setting(section, "cert_file", s.certFile);
    s.keyFile = text_setting(section, "key_file", s.keyFile);
    s.username = text_setting(section, "username", s.username);
    s.passwordFile = text_setting(section, "password_file", s.passwordFile);
    s.discovery = flag_setting(section, "discovery", s.discovery);
    s.keepAliveS = number_setting(section, "keep_alive_s", s.keepAliveS, 5, 600);
    if (s.certFile.empty() != s.keyFile.empty()) {
        throw MqttConfigError("mqtt.cert_file and mqtt.key_file go together");
    }
    if (!s.tls && (!s.caFile.empty() || !s.certFile.empty())) {
        throw MqttConfigError("mqtt.ca_file, cert_file and key_file need an mqtts:// broker");
    }
    if (!s.passwordFile.empty() && s.username.empty()) {
        throw MqttConfigError("mqtt.password_file needs mqtt.username");
    }
}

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
