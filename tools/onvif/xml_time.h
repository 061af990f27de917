// The XML Schema times the ONVIF front reads and writes: xs:duration for a move's timeout and
// xs:dateTime for a UsernameToken's Created.
#ifndef VESK_TOOLS_ONVIF_XML_TIME_H
#define VESK_TOOLS_ONVIF_XML_TIME_H

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::tool::onvif {

using WallClock = std::chrono::system_clock;

// "PT1.5S", "PT2M", "P0DT0H0M0.25S": days, hours, minutes and seconds (with a fraction). Null
// for anything else, a negative duration, years or months (whose length varies), or one past
// a day.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);
// "PT1.5S".
std::string format_duration(std::chrono::milliseconds duration);

// "2026-12-15T06:01:22Z", "2026-12-15T06:01:22.123Z", "2026-12-15T08:01:22.5+02:00". Null for
// anything else, and for a time without a zone (its instant is unknown).
std::optional<WallClock::time_point> parse_date_time(std::string_view text);
// "2026-12-15T06:01:22.123Z".
std::string format_date_time(WallClock::time_point when);

}  // namespace vesk::tool::onvif

#endif
