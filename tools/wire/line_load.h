// What a serial line carries and what keeping domes moving costs on it.
#ifndef VESK_TOOLS_WIRE_LINE_LOAD_H
#define VESK_TOOLS_WIRE_LINE_LOAD_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/wire/line_settings.h"

namespace vesk::tool {

// "4800 bit/s 8N1"
std::string settings_text(const LineSettings& settings);
// Bytes per second: a start bit, the data bits, the parity bit if any and the stop bits per
// byte (4800 bit/s 8N1: 480 bytes/s).
double line_capacity(const LineSettings& settings);
// A moving dome's frames go out again every 200 ms (12 bytes: 60 bytes/s).
double keep_alive_load(uint32_t frameBytes);
// The line's capacity and what `domes` moving at once would take of it; a warning when that
// is more than the line carries.
std::string load_report(std::size_t domes, const LineSettings& settings);

}  // namespace vesk::tool

#endif
