/*
 * Parses and formats the two XML Schema time forms by hand, with no locale involved. Small readers
 * move a shared position `at` through the text and report success. parse_duration and
 * parse_date_time chain those readers and fail as soon as one refuses or text is left over. A date
 * becomes a day count through days_from_civil, then seconds shifted by the zone offset. Formatting
 * goes back through the standard calendar types.
 */
#include "tools/onvif/xml_time.h"

#include <cstdio>

namespace vesk::tool::onvif {
namespace {

// Reads digits at text[at...] into value; false when there is none or too many.
bool read_digits(std::string_view text, std::size_t& at, long long& value, std::size_t most = 9) {
    // The cap keeps value below 10^9, so multiplying it by a day's milliseconds cannot overflow;
    // "1234567890" fails on its tenth digit.
    const std::size_t first = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (at - first >= most) return false;
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    return at > first;
}

// A fraction after '.', as milliseconds (digits past the third are dropped).
bool read_fraction(std::string_view text, std::size_t& at, long long& millis) {
    // No '.' means a zero fraction and succeeds with `at` unmoved; a '.' with no digit after it
    // fails.
    millis = 0;
    if (at >= text.size() || text[at] != '.') return true;
    ++at;
    const std::size_t first = at;
    // Each digit is worth a tenth of the one before: ".5" gives 500 and ".25" gives 250. From the
    // fourth digit on, scale is 0, so ".1239" gives 123.
    long long scale = 100;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        millis += (text[at] - '0') * scale;
        scale /= 10;
        ++at;
        if (at - first > 9) return false;
    }
    return at > first;
}

// Exactly count digits with no sign: reading two from "7:" fails where read_digits would accept
// it.
bool read_fixed(std::string_view text, std::size_t& at, std::size_t count, long long& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

// Counts days from 1970-01-01, with years starting in March so a leap day ends its year. For
// 2000-03-01, era is 5 and yoe, doy and doe are 0, giving 5 * 146097 - 719468 = 11017; 1970-01-01
// gives 0.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The zone's offset east of UTC in minutes; false when there is none or it is malformed.
bool read_zone(std::string_view text, std::size_t& at, long long& offsetMinutes) {
    if (at < text.size() && text[at] == 'Z') {
        ++at;
        offsetMinutes = 0;
        return true;
    }
    // Only "Z" or a signed hh:mm offset passes, so a time with no zone never parses; "-05:30"
    // gives -330 minutes.
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return false;
    const long long sign = text[at] == '-' ? -1 : 1;
    ++at;
    long long hours = 0;
    long long minutes = 0;
    if (!read_fixed(text, at, 2, hours) || at >= text.size() || text[at] != ':') return false;
    ++at;
    if (!read_fixed(text, at, 2, minutes) || hours > 14 || minutes > 59) return false;
    offsetMinutes = sign * (hours * 60 + minutes);
    return true;
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
    // "P1D" is the shortest form, and a leading '-' fails here, so a negative duration never
    // parses.
    if (text.size() < 3 || text[0] != 'P') return std::nullopt;
    std::size_t at = 1;
    bool inTime = false;
    bool any = false;
    char lastUnit = 0;
    long long total = 0;  // milliseconds
    while (at < text.size()) {
        if (text[at] == 'T') {
            if (inTime) return std::nullopt;
            inTime = true;
            ++at;
            continue;
        }
        long long value = 0;
        long long millis = 0;
        const std::size_t numberStart = at;
        if (!read_digits(text, at, value) || !read_fraction(text, at, millis) ||
            at >= text.size()) {
            return std::nullopt;
        }
        const bool fraction =
            text.substr(numberStart, at - numberStart).find('.') != std::string_view::npos;
        const char unit = text[at++];
        static constexpr std::string_view kOrder = "DHMS";
        const std::size_t rank = kOrder.find(unit);
        // Units must rise strictly through D, H, M, S, with D only before 'T' and the others only
        // after it, and only S may carry a fraction. "PT2M" passes, while "P1M" (a month) and
        // "PT1S2M" fail.
        if (rank == std::string_view::npos || (unit == 'D') == inTime ||
            (lastUnit != 0 && rank <= kOrder.find(lastUnit)) || (fraction && unit != 'S')) {
            return std::nullopt;
        }
        static constexpr long long kUnitMs[] = {86400000, 3600000, 60000, 1000};
        total += value * kUnitMs[rank] + millis;
        lastUnit = unit;
        any = true;
        // Checked after each unit, so the sum never passes one day: "PT86400S" passes and
        // "PT86400.001S" fails.
        if (total > 86400000) return std::nullopt;
    }
    // "P1DT" reads a day and then a 'T' with no time unit after it, so it fails here.
    if (!any || (inTime && lastUnit == 'D')) return std::nullopt;
    return std::chrono::milliseconds(total);
}

std::string format_duration(std::chrono::milliseconds duration) {
    // Always written in seconds: 1500 ms gives "PT1.5S" and 120000 gives "PT120S", never minutes.
    const long long ms = duration.count();
    std::string fraction;
    if (ms % 1000 != 0) {
        char digits[8];
        // Three padded digits with trailing zeros removed, so 100 ms writes ".1".
        std::snprintf(digits, sizeof digits, "%03lld", ms % 1000);
        fraction = std::string(".") + digits;
        while (fraction.back() == '0') fraction.pop_back();
    }
    return "PT" + std::to_string(ms / 1000) + fraction + "S";
}

std::optional<WallClock::time_point> parse_date_time(std::string_view text) {
    std::size_t at = 0;
    long long year = 0;
    long long month = 0;
    long long day = 0;
    long long hour = 0;
    long long minute = 0;
    long long second = 0;
    long long millis = 0;
    long long zone = 0;
    auto expect = [&](char c) { return at < text.size() && text[at++] == c; };
    if (!read_fixed(text, at, 4, year) || !expect('-') || !read_fixed(text, at, 2, month) ||
        !expect('-') || !read_fixed(text, at, 2, day) || !expect('T') ||
        !read_fixed(text, at, 2, hour) || !expect(':') || !read_fixed(text, at, 2, minute) ||
        !expect(':') || !read_fixed(text, at, 2, second) || !read_fraction(text, at, millis) ||
        !read_zone(text, at, zone) || at != text.size()) {
        return std::nullopt;
    }
    // Years the clock's nanoseconds can hold, with room for any zone offset.
    if (year < 1971 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31 ||
        hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    // A second of 60 passes the checks above and counts into the next minute.
    const long long days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is east of UTC, so it is subtracted: "2026-12-15T08:01:22.5+02:00" names the same
    // instant as "2026-12-15T06:01:22.5Z".
    const long long seconds = days * 86400 + hour * 3600 + minute * 60 + second - zone * 60;
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
        std::chrono::seconds(seconds) + std::chrono::milliseconds(millis)));
}

std::string format_date_time(WallClock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    // floor, not truncation, so an instant before 1970 still lands in its own day and inDay stays
    // between 0 and 86399999; for example, 21682123 writes 06:01:22.123.
    const auto days = std::chrono::floor<std::chrono::days>(ms);
    const std::chrono::year_month_day date{std::chrono::sys_days(days)};
    const long long inDay = (ms - days).count();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), inDay / 3600000, inDay / 60000 % 60,
                  inDay / 1000 % 60, inDay % 1000);
    return text;
}

}  // namespace vesk::tool::onvif
