/*
 * Builds the Home Assistant MQTT discovery messages for one dome: buttons for stop, the six moves
 * and each known preset, a preset select, a speed slider and an activity sensor. DomeEntities
 * fills in what every entity shares (unique id, device block, availability topic, origin and, for
 * anything but a sensor, the dome's command topic) and queues one config message per entity;
 * discovery_messages adds the entities in order and takes the queue at the end. Button payloads
 * and the select and slider templates all produce the same JSON command shape, tagged with
 * kHomeAssistantClient.
 */
#include "tools/mqtt/home_assistant_discovery.h"

#include <nlohmann/json.hpp>

namespace vesk::tool::mqtt {
namespace {

using nlohmann::json;

// Home Assistant's ids allow letters, digits, '_' and '-': a dome key's '.' becomes '_'.
std::string id_part(std::string text) {
    // Example: "1.2" becomes "1_2"; every other character passes unchanged, so "zoom-in" stays as
    // it is.
    for (char& c : text) {
        if (c == '.') c = '_';
    }
    return text;
}

class DomeEntities {
public:
    DomeEntities(const MqttSettings& settings, const SiteTopics& topics, const DiscoveredDome& dome)
        : settings_(settings), topics_(topics), dome_(dome),
          node_("vesk_" + id_part(settings.site) + "_" + id_part(dome.key)) {
        // A dome without a name shows as "Dome " plus its key, and the site follows in brackets,
        // e.g. "Dome 1.2 (yard)".
        const std::string name = dome.name.empty() ? "Dome " + dome.key : dome.name;
        device_ = {{"identifiers", json::array({node_})},
                   {"name", name + " (" + settings.site + ")"},
                   {"model", "PTZ speed dome"},
                   {"suggested_area", settings.site}};
    }

    void add(const std::string& component, const std::string& object, json entity) {
        // Example, with node vesk_yard_1_2 and a discovery prefix of homeassistant: the stop
        // button gets unique id vesk_yard_1_2_stop and config topic
        // homeassistant/button/vesk_yard_1_2/stop/config.
        entity["unique_id"] = node_ + "_" + object;
        entity["device"] = device_;
        entity["availability_topic"] = topics_.availability();
        entity["payload_available"] = "online";
        entity["payload_not_available"] = "offline";
        entity["origin"] = {{"name", "vesk serve"}};
        // Sensors only report state, so they get no command topic; every other entity sends to the
        // dome's command topic at QoS 1, not retained.
        if (component != "sensor") {
            entity["command_topic"] = topics_.command(dome_.key);
            entity["qos"] = 1;
            entity["retain"] = false;
        }
        messages_.push_back({settings_.discoveryPrefix + "/" + component + "/" + node_ + "/" +
                                 object + "/config",
                             entity.dump()});
    }

    // Moves the queued messages out to the caller.
    std::vector<DiscoveryMessage> take() { return std::move(messages_); }

private:
    // References only: the settings, topics and dome must outlive the DomeEntities, as they do
    // within discovery_messages.
    const MqttSettings& settings_;
    const SiteTopics& topics_;
    const DiscoveredDome& dome_;
    std::string node_;
    json device_;
    std::vector<DiscoveryMessage> messages_;
};

// Adds the command's name and the client tag to the given fields, e.g. a preset command with
// {"preset": 3} also carries "command": "preset" and the client.
json command(const char* name, json fields = json::object()) {
    fields["command"] = name;
    fields["client"] = kHomeAssistantClient;
    return fields;
}

void add_presets(DomeEntities& entities, const DiscoveredDome& dome) {
    // Copied so that the default list below does not touch the dome's own presets.
    std::map<int, std::string> presets = dome.presets;
    for (const auto& [number, name] : presets) {
        entities.add("button", "preset_" + std::to_string(number),
                     {{"name", "Preset " + std::to_string(number) + " " + name},
                      {"icon", "mdi:map-marker"},
                      {"payload_press", command("preset", {{"preset", number}}).dump()}});
    }
    if (presets.empty()) {
        // With no known presets there are no preset buttons, but the select still offers numbers 1
        // to 8.
        for (int number = 1; number <= 8; ++number) presets[number] = "";
    }
    json options = json::array();
    for (const auto& [number, name] : presets) {
        // Options read "3" or "3 Gate"; the select's template sends the first word as the preset
        // number.
        options.push_back(name.empty() ? std::to_string(number) : std::to_string(number) + " " + name);
    }
    // The option's first word is the preset's number.
    entities.add("select", "preset",
                 {{"name", "Go to preset"},
                  {"icon", "mdi:map-marker-path"},
                  {"options", options},
                  {"optimistic", true},
                  {"command_template",
                   R"({"command":"preset","preset":{{ value.split(' ')[0] | int }},"client":")" +
                       std::string(kHomeAssistantClient) + "\"}"}});
}

}  // namespace

std::vector<DiscoveryMessage> discovery_messages(const MqttSettings& settings,
                                                 const SiteTopics& topics,
                                                 const DiscoveredDome& dome,
                                                 std::chrono::milliseconds shortMove) {
    DomeEntities entities(settings, topics, dome);
    entities.add("button", "stop",
                 {{"name", "Stop"}, {"icon", "mdi:stop"}, {"payload_press", command("stop").dump()}});
    struct Move {
        const char* word;
        const char* name;
        const char* icon;
    };
    for (const Move& move : {Move{"up", "Up", "mdi:arrow-up-bold"},
                             Move{"down", "Down", "mdi:arrow-down-bold"},
                             Move{"left", "Left", "mdi:arrow-left-bold"},
                             Move{"right", "Right", "mdi:arrow-right-bold"},
                             Move{"zoom-in", "Zoom in", "mdi:magnify-plus"},
                             Move{"zoom-out", "Zoom out", "mdi:magnify-minus"}}) {
        // Each move button sends lease_ms set to shortMove's count, e.g. 500 for 500 ms.
        const json press = command("move", {{"direction", move.word},
                                            {"lease_ms", shortMove.count()}});
        // Ids come from the direction word: move_up, move_zoom-in.
        entities.add("button", "move_" + id_part(move.word),
                     {{"name", move.name}, {"icon", move.icon}, {"payload_press", press.dump()}});
    }
    add_presets(entities, dome);
    // The slider runs from 10 to 100 in steps of 10 and sends one value as both first and second
    // speed; it reads back speeds.first from the dome's state, or none when no speeds are
    // reported.
    entities.add("number", "speed",
                 {{"name", "Speed"},
                  {"icon", "mdi:speedometer"},
                  {"min", 10},
                  {"max", 100},
                  {"step", 10},
                  {"unit_of_measurement", "%"},
                  {"mode", "slider"},
                  {"state_topic", topics.state(dome.key)},
                  {"value_template", "{{ value_json.speeds.first if value_json.speeds else none }}"},
                  {"command_template",
                   R"({"command":"speed","first":{{ value | int }},"second":{{ value | int }},"client":")" +
                       std::string(kHomeAssistantClient) + "\"}"}});
    // Shows the state's activity field and takes the whole state JSON as its attributes.
    entities.add("sensor", "activity",
                 {{"name", "Activity"},
                  {"icon", "mdi:cctv"},
                  {"state_topic", topics.state(dome.key)},
                  {"value_template", "{{ value_json.activity }}"},
                  {"json_attributes_topic", topics.state(dome.key)}});
    return entities.take();
}

}  // namespace vesk::tool::mqtt
