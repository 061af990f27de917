// A dome command as it comes over MQTT: one JSON object naming the command and its fields,
// read as strictly as the HTTP API reads a request body.
//   {"command":"move","direction":"left","lease_ms":1000,"client":"desk","id":"7",
//    "sent_at":1765800000000,"first":40,"second":60,"take":false}
//   {"command":"stop"}   {"command":"preset","preset":3}   {"command":"aux","aux":1}
//   {"command":"speed","first":50,"second":80}   {"command":"tour-stop"}
//   {"command":"tour-start","entries":[{"preset":1,"first":50,"second":50,"dwell_s":5}]}
// Every command may carry client, id and sent_at.
#ifndef VESK_TOOLS_SERVE_MQTT_COMMAND_H
#define VESK_TOOLS_SERVE_MQTT_COMMAND_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/serve/request_body.h"
#include "tools/serve/serve_config.h"

namespace vesk::tool::serve {

struct MqttCommand {
    enum class Kind { Move, Stop, Preset, Aux, Speed, TourStart, TourStop };
    Kind kind = Kind::Stop;
    uint32_t code = 0;  // a move's direction or lens action
    std::chrono::milliseconds lease{1000};
    bool take = false;
    std::optional<int> first;  // speeds in percent: a move's (both or neither), or a speed's
    std::optional<int> second;
    int number = 0;            // a preset's or aux's
    std::vector<uint8_t> tour;  // the driver's tour block
    std::string client;         // 1-40 letters, digits, '.', '_', '-'; empty when not named
    std::optional<std::string> id;
    std::optional<int64_t> sentAtMs;  // Unix time in milliseconds
};

// Throws BadRequest saying what is wrong.
MqttCommand parse_mqtt_command(const std::string& payload, const LeaseBounds& lease);

// The client named in a payload, if it can be read, for a reply to a command that is refused
// before it is read (a retained one, say); empty otherwise.
std::string client_named_in(const std::string& payload);

// Whether a move is older than its lease: by its sent_at against now (Unix milliseconds).
// A sent_at in the future counts as just sent.
bool outlived_lease(const MqttCommand& command, int64_t nowMs);

}  // namespace vesk::tool::serve

#endif
