/*
 * Turns a request's JSON body into checked values, refusing anything wrong with a BadRequest whose
 * message the client can act on. parse_body runs first and yields a top-level object that holds
 * only the endpoint's fields. whole_number, text_field and tour_block then read single fields from
 * it, or from a nested object, checking kind and range before returning. tour_block uses
 * whole_number for each entry and puts the entry's place in front of its messages.
 */
#include "tools/serve/request_body.h"

#include <set>

namespace vesk::tool::serve {

using nlohmann::json;

json parse_body(const std::string& body, const std::vector<std::string>& fields) {
    // A body that is empty or only whitespace is taken as {} before the parser sees it, so an
    // endpoint whose fields are all optional can be called with no body.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
    json object;
    // The library keeps the last of keys given twice; a client that sends two has meant one of
    // them, and the bridge cannot know which.
    std::vector<std::set<std::string>> keysOfObjects;
    // Keeps one set of keys per open object, innermost last, so a key is checked only against its
    // own object's siblings: {"a":{"a":1}} passes while {"a":1,"a":2} is refused. Arrays push
    // nothing.
    const json::parser_callback_t refuseRepeatedKeys = [&](int, json::parse_event_t event,
                                                           json& parsed) {
        if (event == json::parse_event_t::object_start) keysOfObjects.emplace_back();
        if (event == json::parse_event_t::object_end) keysOfObjects.pop_back();
        if (event == json::parse_event_t::key &&
            !keysOfObjects.back().insert(parsed.get<std::string>()).second) {
            throw BadRequest("the field '" + parsed.get<std::string>() + "' is given twice");
        }
        return true;
    };
    try {
        // A BadRequest thrown by the callback is not a json exception, so it passes both handlers
        // below unchanged.
        object = json::parse(body, refuseRepeatedKeys);
    } catch (const json::parse_error& e) {
        throw BadRequest("the body is not valid JSON (at byte " + std::to_string(e.byte) + ")");
    } catch (const json::exception&) {
        // A number beyond what a double holds (1e309), among others.
        throw BadRequest("the body holds a value out of range");
    }
    // Valid JSON that is not an object, such as [1] or "x", is refused here.
    if (!object.is_object()) throw BadRequest("the body must be a JSON object");
    const std::set<std::string> known(fields.begin(), fields.end());
    // Only top-level keys are checked here; nested objects are left to their readers, as
    // tour_block does for its entries.
    for (const auto& item : object.items()) {
        if (!known.contains(item.key())) {
            std::string list;
            // Joins the endpoint's fields in their given order, e.g. {"speed", "dome"} gives
            // "speed, dome".
            for (const std::string& field : fields) list += std::string(list.empty() ? "" : ", ") + field;
            throw BadRequest("unknown field '" + item.key() + "'" +
                             (list.empty() ? ": this request takes no fields"
                                           : "; this request takes: " + list));
        }
    }
    return object;
}

std::optional<int64_t> whole_number(const json& object, const char* field, int64_t low,
                                    int64_t high, bool required) {
    const auto found = object.find(field);
    const std::string range = std::to_string(low) + "-" + std::to_string(high);
    if (found == object.end()) {
        if (required) throw BadRequest("'" + std::string(field) + "' is missing (a whole number " + range + ")");
        return std::nullopt;
    }
    // A float such as 5.0 is refused even when whole; the library keeps a non-negative integer as
    // unsigned, hence both tests.
    const bool whole = found->is_number_integer() || found->is_number_unsigned();
    if (!whole) throw BadRequest("'" + std::string(field) + "' must be a whole number " + range);
    // The unsigned form is tested against high first; once it is at most high it fits int64_t, so
    // the cast for the low test is exact. E.g. 300 against 0-255 fails on high.
    const bool inRange = found->is_number_unsigned()
                             ? found->get<uint64_t>() <= static_cast<uint64_t>(high) &&
                                   static_cast<int64_t>(found->get<uint64_t>()) >= low
                             : found->get<int64_t>() >= low && found->get<int64_t>() <= high;
    if (!inRange) {
        throw BadRequest("'" + std::string(field) + "' is out of range: " + found->dump() +
                         " is not in " + range);
    }
    return found->is_number_unsigned() ? static_cast<int64_t>(found->get<uint64_t>())
                                       : found->get<int64_t>();
}

std::string text_field(const json& object, const char* field) {
    const auto found = object.find(field);
    if (found == object.end()) throw BadRequest("'" + std::string(field) + "' is missing");
    if (!found->is_string()) throw BadRequest("'" + std::string(field) + "' must be a string");
    return found->get<std::string>();
}

std::vector<uint8_t> tour_block(const json& object) {
    const auto entries = object.find("entries");
    if (entries == object.end() || !entries->is_array()) {
        throw BadRequest("'entries' must be a list of {preset, first, second, dwell_s}");
    }
    if (entries->empty() || entries->size() > 255) {
        throw BadRequest("a tour has 1-255 entries, not " + std::to_string(entries->size()));
    }
    // The first byte is the count, at most 255 by the check above; each entry then adds four
    // bytes, so two entries give nine bytes.
    std::vector<uint8_t> block{static_cast<uint8_t>(entries->size())};
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const json& entry = (*entries)[i];
        try {
            if (!entry.is_object()) throw BadRequest("must be an object");
            // Keys are checked before values, so a misspelt key is named instead of being reported
            // as a missing field.
            for (const auto& item : entry.items()) {
                if (item.key() != "preset" && item.key() != "first" && item.key() != "second" &&
                    item.key() != "dwell_s") {
                    throw BadRequest("unknown field '" + item.key() +
                                     "'; an entry takes: preset, first, second, dwell_s");
                }
            }
            // Every field is required, and its range check makes the cast to a byte exact.
            block.push_back(static_cast<uint8_t>(*whole_number(entry, "preset", 0, 255, true)));
            block.push_back(static_cast<uint8_t>(*whole_number(entry, "first", 0, 100, true)));
            block.push_back(static_cast<uint8_t>(*whole_number(entry, "second", 0, 100, true)));
            block.push_back(static_cast<uint8_t>(*whole_number(entry, "dwell_s", 0, 255, true)));
        } catch (const BadRequest& e) {
            // Adds the 1-based place, e.g. "tour entry 2: 'first' is out of range: 150 is not in
            // 0-100".
            throw BadRequest("tour entry " + std::to_string(i + 1) + ": " + e.what());
        }
    }
    return block;
}

}  // namespace vesk::tool::serve
