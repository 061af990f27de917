// Where `vesk serve` meets its MQTT broker and how it names itself there: the [mqtt] section of
// the bridge's config.
#ifndef VESK_TOOLS_MQTT_MQTT_SETTINGS_H
#define VESK_TOOLS_MQTT_MQTT_SETTINGS_H

#include <cstdint>
#include <string>

namespace vesk::tool::mqtt {

struct MqttSettings {
    bool enabled = false;
    std::string host;
    uint16_t port = 1883;
    bool tls = false;          // mqtts://: the broker's certificate is always checked
    std::string caFile;        // empty: the system's certificate authorities
    std::string certFile;      // a client certificate, with keyFile
    std::string keyFile;
    std::string username;
    std::string passwordFile;  // its first line is the password, never logged
    std::string clientId;      // empty: "vesk-SITE"
    std::string site = "site";
    std::string topicPrefix = "vesk";
    bool discovery = false;    // Home Assistant discovery messages
    std::string discoveryPrefix = "homeassistant";
    int keepAliveS = 10;       // how soon the broker gives the bridge up and sends its will
};

}  // namespace vesk::tool::mqtt

#endif
