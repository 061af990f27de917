// A dome as the user names it, on the command line and in the bridge's config: its address on
// the line and the device id its driver object gets.
#ifndef VESK_TOOLS_WIRE_DOME_TARGET_H
#define VESK_TOOLS_WIRE_DOME_TARGET_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/wire/syntax.h"

namespace vesk::tool {

struct DomeTarget {
    uint16_t address = 1;
    uint64_t deviceId = 1;
};

// "ADDR" or "ADDR:ID" (address 0-255, id 64 bits); the id defaults to the address. Throws
// SyntaxError.
DomeTarget parse_dome_target(const std::string& text);
// Refuses an address given twice, naming where ("" or " on /dev/ttyUSB0"). Throws SyntaxError.
void check_distinct_addresses(const std::vector<DomeTarget>& domes, const std::string& where);

}  // namespace vesk::tool

#endif
