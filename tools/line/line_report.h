// What the host says about its line at the end: what the scheduler sent and dropped, the
// keep-alive period each dome achieved, and whether the last stops reached the wire.
#ifndef VESK_TOOLS_LINE_LINE_REPORT_H
#define VESK_TOOLS_LINE_LINE_REPORT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/wire/line_scheduler.h"
#include "tools/line/serial_line.h"

namespace vesk::tool {

// The frames sent and dropped, and per dome that repeated: its achieved keep-alive period.
std::vector<std::string> line_report(const LineStats& stats);

// Long enough for every frame that waits to go out at the line's rate, and a second more.
std::chrono::milliseconds drain_bound(const SerialLine& line);

// "stopped 2 domes (1, 4): their stop frames have left the line", or why the stop may not
// have reached them.
std::vector<std::string> drain_report(DrainOutcome outcome, const std::vector<uint16_t>& stopped,
                                      const SerialLine& line);

// A warning when a tour block (count, then preset, speeds and dwell per entry) has an entry
// with no dwell: the library then sends go-to-preset frames back to back. Empty otherwise.
std::string tour_dwell_warning(const std::vector<uint8_t>& tourBlock, const LineSettings& settings);

}  // namespace vesk::tool

#endif
