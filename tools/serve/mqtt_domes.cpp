/*
 * Adapts the bridge to the MQTT front: run turns a parsed MqttCommand into one bridge call picked
 * by its kind and maps the bridge's Outcome to a refusal word, while domes, state and state_of
 * reshape the bridge's dome views and JSON. state and state_of keep the same fixed list of fields,
 * so a state read on request and one rebuilt from a bridge state event publish alike and can be
 * compared as text.
 */
#include "tools/serve/mqtt_domes.h"

#include "boundary/driver_interface.h"
#include "tools/serve/view_json.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
using Kind = MqttCommand::Kind;

// Done gives an empty refusal, which MqttOutcome::ok reads as success; a holder conflict becomes
// "busy", line or shutdown trouble "down", a driver refusal "refused". The return after the switch
// covers a value outside the listed enumerators.
MqttOutcome outcome_of(const Outcome& outcome) {
    switch (outcome.result) {
    case CommandResult::Done: return {};
    // Its hint, "take": true, is MQTT's field too.
    case CommandResult::HeldByAnother:
    case CommandResult::EndedByAnother: return {"busy", outcome.message};
    case CommandResult::LineDown:
    case CommandResult::TourNotStarted:
    case CommandResult::ShuttingDown: return {"down", outcome.message};
    case CommandResult::DriverRefused: return {"refused", outcome.message};
    }
    return {"refused", outcome.message};
}

// The int-to-uint8_t conversion is modular: 258 goes out as 2 and -1 as 255.
uint8_t byte_of(int value) { return static_cast<uint8_t>(value); }

}  // namespace

MqttDomes::MqttDomes(Bridge& bridge) : bridge_(bridge) {}

// One discovery entry for each dome the bridge lists, in the bridge's order.
std::vector<mqtt::DiscoveredDome> MqttDomes::domes() const {
    std::vector<mqtt::DiscoveredDome> out;
    for (DomeView& dome : bridge_.views()) {
        mqtt::DiscoveredDome entry;
        entry.key = std::move(dome.key);
        entry.name = std::move(dome.name);
        entry.presets = std::move(dome.presetNames);
        out.push_back(std::move(entry));
    }
    return out;
}

MqttOutcome MqttDomes::run(const std::string& key, const MqttCommand& command,
                           const std::string& holder) {
    std::string why;
    Bridge::Dome* dome = bridge_.find(key, why);
    // why carries the bridge's own reason for not finding the key.
    if (dome == nullptr) return {"no-dome", why};
    switch (command.kind) {
    case Kind::Move: {
        MoveRequest request;
        request.code = command.code;
        request.lease = command.lease;
        request.client = holder;
        request.take = command.take;
        // Speeds go with the move only when both are given; with one or neither, the request
        // carries none.
        if (command.first && command.second) request.speeds = Speeds{*command.first, *command.second};
        return outcome_of(bridge_.move(*dome, request));
    }
    case Kind::Stop: return outcome_of(bridge_.stop(*dome, holder));
    case Kind::Preset:
        return outcome_of(bridge_.command(*dome, kGotoPreset, {byte_of(command.number)}, holder));
    case Kind::Aux:
        return outcome_of(bridge_.command(*dome, kAuxiliary, {byte_of(command.number)}, holder));
    case Kind::Speed:
        // A missing speed goes out as the byte 0.
        return outcome_of(bridge_.command(
            *dome, kSetSpeed, {byte_of(command.first.value_or(0)), byte_of(command.second.value_or(0))},
            holder));
    case Kind::TourStart: return outcome_of(bridge_.command(*dome, kStartTour, command.tour, holder));
    case Kind::TourStop: return outcome_of(bridge_.command(*dome, kStopTour, {}, holder));
    }
    // Reached only for a kind outside the enum.
    return {"refused", "unknown command"};
}

json MqttDomes::state(const std::string& key) const {
    std::string why;
    Bridge::Dome* dome = bridge_.find(key, why);
    // The null is what MqttFront::publish_state skips, so an unknown key publishes nothing.
    if (dome == nullptr) return nullptr;
    return state_of(dome_json(bridge_.view(*dome)));
}

json MqttDomes::state_of(const json& domeJson) {
    json out = json::object();
    // A field absent from domeJson is left out rather than written as null.
    for (const char* field : {"key", "line", "address", "name", "reachable", "activity", "direction",
                              "lens", "preset", "aux", "touring", "speeds", "holder"}) {
        if (domeJson.contains(field)) out[field] = domeJson[field];
    }
    return out;
}

}  // namespace vesk::tool::serve
