// Reading the JSON body of a request strictly: an object, only the fields the endpoint knows,
// each of the right kind and range. Every fault is a BadRequest with a message for the client.
#ifndef VESK_TOOLS_SERVE_REQUEST_BODY_H
#define VESK_TOOLS_SERVE_REQUEST_BODY_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::tool::serve {

class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An empty body is an empty object.
nlohmann::json parse_body(const std::string& body, const std::vector<std::string>& fields);
// A whole number in [low, high]; nothing when absent and not required.
std::optional<int64_t> whole_number(const nlohmann::json& object, const char* field, int64_t low,
                                    int64_t high, bool required);
std::string text_field(const nlohmann::json& object, const char* field);
// The tour block of the driver (count, then preset, first, second, dwell per entry) from
// {"entries": [{"preset": 1, "first": 50, "second": 50, "dwell_s": 5}, ...]}.
std::vector<uint8_t> tour_block(const nlohmann::json& object);

}  // namespace vesk::tool::serve

#endif
