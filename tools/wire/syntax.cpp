/*
 * Reads a user's decimal word up to a bound, throwing SyntaxError with one message for every bad
 * word.
 */
#include "tools/wire/syntax.h"

namespace vesk::tool {

uint64_t parse_decimal(const std::string& text, uint64_t high, const std::string& what) {
    const std::string expected = "bad " + what + " '" + text + "': expected a number 0-" +
                                 std::to_string(high);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        throw SyntaxError(expected);
    }
    uint64_t value = 0;
    for (const char digit : text) {
        const auto next = static_cast<uint64_t>(digit - '0');
        // Checked before multiplying, so the value never passes high or wraps: with high 255 and
        // value 25, next 5 gives (250)/10 = 25 and passes to 255, while next 6 gives 249/10 = 24
        // and is rejected.
        if (value > (high - next) / 10) throw SyntaxError(expected);
        value = value * 10 + next;
    }
    return value;
}

}  // namespace vesk::tool
