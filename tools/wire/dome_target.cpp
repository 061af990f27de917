/*
 * Reads a dome written as ADDR or ADDR:ID, and refuses a list that names one address twice.
 */
#include "tools/wire/dome_target.h"

#include <limits>
#include <set>

namespace vesk::tool {

DomeTarget parse_dome_target(const std::string& text) {
    const std::size_t colon = text.find(':');
    DomeTarget target;
    // With no colon, substr(0, npos) is the whole text.
    target.address = static_cast<uint16_t>(parse_decimal(text.substr(0, colon), 255, "dome address"));
    target.deviceId = target.address;
    if (colon != std::string::npos) {
        target.deviceId = parse_decimal(text.substr(colon + 1),
                                        std::numeric_limits<uint64_t>::max(), "dome device id");
    }
    return target;
}

void check_distinct_addresses(const std::vector<DomeTarget>& domes, const std::string& where) {
    std::set<uint16_t> addresses;
    for (const DomeTarget& dome : domes) {
        // insert reports false for an address already seen, so the first repeat throws.
        if (!addresses.insert(dome.address).second) {
            throw SyntaxError("dome " + std::to_string(dome.address) + " is given twice" + where);
        }
    }
}

}  // namespace vesk::tool
