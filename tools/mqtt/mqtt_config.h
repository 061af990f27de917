// Reads the [mqtt] section of the bridge's TOML config into MqttSettings.
#ifndef VESK_TOOLS_MQTT_MQTT_CONFIG_H
#define VESK_TOOLS_MQTT_MQTT_CONFIG_H

#include <stdexcept>
#include <string>

#include <toml++/toml.h>

#include "tools/mqtt/mqtt_settings.h"

namespace vesk::tool::mqtt {

class MqttConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws MqttConfigError naming the setting, its line and what is wrong.
void read_mqtt_settings(const toml::table& section, MqttSettings& settings);
// "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" (1883 and 8883 by default).
void parse_broker_url(const std::string& url, MqttSettings& settings);
// A name that may stand alone in a topic: 1-64 letters, digits, '.', '_' or '-'.
bool is_topic_name(const std::string& name);
// The first line of the file, without surrounding blanks. Throws MqttConfigError (which never
// holds the password).
std::string read_password_file(const std::string& path);

}  // namespace vesk::tool::mqtt

#endif
