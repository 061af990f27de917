// The bridge as the MQTT front sees it. Every call the front makes into the bridge is here, so
// that the holder rules, the leases and the line's state are the HTTP front's own.
#ifndef VESK_TOOLS_SERVE_MQTT_DOMES_H
#define VESK_TOOLS_SERVE_MQTT_DOMES_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/mqtt/home_assistant_discovery.h"
#include "tools/serve/bridge.h"
#include "tools/serve/mqtt_command.h"

namespace vesk::tool::serve {

struct MqttOutcome {
    // "" when done; else no-dome, busy, down, refused or bad-request.
    std::string refusal;
    std::string error;
    bool ok() const { return refusal.empty(); }
};

class MqttDomes {
public:
    explicit MqttDomes(Bridge& bridge);

    std::vector<mqtt::DiscoveredDome> domes() const;
    // holder is who the bridge knows the sender as.
    MqttOutcome run(const std::string& key, const MqttCommand& command, const std::string& holder);
    // The dome's state as MQTT publishes it: what it does and who holds it, without the figures
    // that change with every frame (lease left, last frame, keep-alive). Null for no such dome.
    nlohmann::json state(const std::string& key) const;
    // The same, from a state event of the bridge.
    static nlohmann::json state_of(const nlohmann::json& domeJson);

private:
    Bridge& bridge_;
};

}  // namespace vesk::tool::serve

#endif
