// Home Assistant's MQTT discovery for the domes of a site: one device per dome, with a stop
// button, a button per named preset and a select of presets, a speed number, an activity sensor
// and short move buttons (each a move with a short lease). Every entity is available while the
// site's availability topic says online.
#ifndef VESK_TOOLS_MQTT_HOME_ASSISTANT_DISCOVERY_H
#define VESK_TOOLS_MQTT_HOME_ASSISTANT_DISCOVERY_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tools/mqtt/mqtt_settings.h"
#include "tools/mqtt/site_topics.h"

namespace vesk::tool::mqtt {

struct DiscoveredDome {
    std::string key;
    std::string name;                   // empty: "Dome KEY"
    std::map<int, std::string> presets;  // named presets; none: presets 1-8 in the select
};

struct DiscoveryMessage {
    std::string topic;    // PREFIX/COMPONENT/NODE/OBJECT/config, published retained
    std::string payload;  // JSON
};

// The client name the entities' commands carry, so the bridge knows them as one holder.
inline constexpr const char* kHomeAssistantClient = "home-assistant";

std::vector<DiscoveryMessage> discovery_messages(const MqttSettings& settings,
                                                 const SiteTopics& topics,
                                                 const DiscoveredDome& dome,
                                                 std::chrono::milliseconds shortMove);

}  // namespace vesk::tool::mqtt

#endif
