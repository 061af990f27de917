/*
 * Turns an MQTT payload into an MqttCommand. It checks that the payload is a JSON object with a
 * known "command", checks the body against that command's fields plus the shared ones, and then
 * reads the shared and command-specific values. Errors are BadRequest, worded as in the HTTP API.
 * client_named_in pulls a valid client name without ever throwing. outlived_lease tells whether a
 * move arrived after its lease had run out.
 */
#include "tools/serve/mqtt_command.h"

#include <map>

#include "tools/wire/command_script.h"
#include "boundary/driver_interface.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
using Kind = MqttCommand::Kind;

// Unlike the HTTP API's client names, spaces are not allowed here.
bool is_client_name(const std::string& name) {
    constexpr const char* kAllowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
    return !name.empty() && name.size() <= 40 &&
           name.find_first_not_of(kAllowed) == std::string::npos;
}

struct Shape {
    Kind kind;
    std::vector<std::string> fields;
};

// The allowed body fields for each command name. The table is function-static, so it is built
// once, on first use.
const std::map<std::string, Shape>& shapes() {
    static const std::map<std::string, Shape> table = {
        {"move", {Kind::Move, {"direction", "lease_ms", "take", "first", "second"}}},
        {"stop", {Kind::Stop, {}}},
        {"preset", {Kind::Preset, {"preset"}}},
        {"aux", {Kind::Aux, {"aux"}}},
        {"speed", {Kind::Speed, {"first", "second"}}},
        {"tour-start", {Kind::TourStart, {"entries"}}},
        {"tour-stop", {Kind::TourStop, {}}},
    };
    return table;
}

void read_common(const json& body, MqttCommand& command) {
    if (body.contains("client")) {
        command.client = text_field(body, "client");
        if (!is_client_name(command.client)) {
            throw BadRequest("'client' must be 1-40 letters, digits, '.', '_' or '-'");
        }
    }
    if (body.contains("id")) {
        const json& id = body["id"];
        // The id is kept as text. A string must be 1-64 characters, and an integer such as 42
        // becomes "42". Floats, empty strings and other types are refused.
        if (id.is_string() && !id.get<std::string>().empty() && id.get<std::string>().size() <= 64) {
            command.id = id.get<std::string>();
        } else if (id.is_number_integer() || id.is_number_unsigned()) {
            command.id = id.dump();
        } else {
            throw BadRequest("'id' must be a string of 1-64 characters or a whole number");
        }
    }
    // An optional send time in ms, bounded to 0..2^52.
    if (auto sent = whole_number(body, "sent_at", 0, int64_t{1} << 52, false)) {
        command.sentAtMs = *sent;
    }
}

void read_move(const json& body, const LeaseBounds& lease, MqttCommand& command) {
    const std::string word = text_field(body, "direction");
    const std::optional<uint32_t> code = code_for_word(word);
    // A move may name a pan/tilt direction or a lens action. Any other word, or one with no code,
    // is refused.
    const bool held = code && ((*code >= kUp && *code <= kDownRight) ||
                               (*code >= kZoomIn && *code <= kIrisClose));
    if (!held) {
        throw BadRequest("unknown direction '" + word +
                         "'; one of up, down, left, right, up-left, up-right, down-left, "
                         "down-right, zoom-in, zoom-out, focus-near, focus-far, iris-open, "
                         "iris-close");
    }
    command.code = *code;
    const auto ms = whole_number(body, "lease_ms", lease.shortest.count(), lease.longest.count(), false);
    // A missing lease_ms gives the default; a given value must lie within the configured bounds.
    command.lease = ms ? std::chrono::milliseconds(*ms) : lease.defaultLease;
    if (body.contains("take")) {
        if (!body["take"].is_boolean()) throw BadRequest("'take' must be true or false");
        command.take = body["take"].get<bool>();
    }
}

void read_speeds(const json& body, bool required, MqttCommand& command) {
    const auto first = whole_number(body, "first", 0, 100, required);
    const auto second = whole_number(body, "second", 0, 100, required);
    // Both or neither. When required is true, a missing speed has already thrown in whole_number.
    if (first.has_value() != second.has_value()) {
        throw BadRequest("give the speeds 'first' and 'second' together");
    }
    if (first) {
        command.first = static_cast<int>(*first);
        command.second = static_cast<int>(*second);
    }
}

}  // namespace

MqttCommand parse_mqtt_command(const std::string& payload, const LeaseBounds& lease) {
    // Not JSON or not an object: refused here, with the same words as the HTTP API's.
    const json peek = json::parse(payload, nullptr, false);
    // The non-throwing parse only peeks. A non-object is handed to parse_body for its error
    // message, and an empty payload goes in as "[]".
    if (!peek.is_object()) parse_body(payload.empty() ? "[]" : payload, {});
    if (!peek.contains("command") || !peek["command"].is_string()) {
        throw BadRequest("'command' is missing: one of move, stop, preset, aux, speed, "
                         "tour-start, tour-stop");
    }
    const std::string name = peek["command"].get<std::string>();
    const auto shape = shapes().find(name);
    if (shape == shapes().end()) {
        throw BadRequest("unknown command '" + name +
                         "': one of move, stop, preset, aux, speed, tour-start, tour-stop");
    }
    std::vector<std::string> fields = shape->second.fields;
    // Every command also accepts command, client, id and sent_at.
    fields.insert(fields.end(), {"command", "client", "id", "sent_at"});
    const json body = parse_body(payload, fields);
    MqttCommand command;
    command.kind = shape->second.kind;
    read_common(body, command);
    switch (command.kind) {
    case Kind::Move:
        read_move(body, lease, command);
        read_speeds(body, false, command);
        break;
    // preset and aux are required, with values 0..255.
    case Kind::Preset: command.number = static_cast<int>(*whole_number(body, "preset", 0, 255, true)); break;
    case Kind::Aux: command.number = static_cast<int>(*whole_number(body, "aux", 0, 255, true)); break;
    case Kind::Speed: read_speeds(body, true, command); break;
    case Kind::TourStart: command.tour = tour_block(body); break;
    case Kind::Stop:
    case Kind::TourStop: break;
    }
    return command;
}

std::string client_named_in(const std::string& payload) {
    const json body = json::parse(payload, nullptr, false);
    // Anything off yields "": no object, no string client, or an invalid name.
    if (!body.is_object() || !body.contains("client") || !body["client"].is_string()) return "";
    const std::string name = body["client"].get<std::string>();
    return is_client_name(name) ? name : "";
}

bool outlived_lease(const MqttCommand& command, int64_t nowMs) {
    if (command.kind != Kind::Move || !command.sentAtMs) return false;
    // Example: sent_at 1000 with a 500 ms lease at now 1500 gives 500 >= 500, so the lease has run
    // out. Only moves with sent_at can run out.
    return nowMs - *command.sentAtMs >= command.lease.count();
}

}  // namespace vesk::tool::serve
