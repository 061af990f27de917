/*
 * Checks that load_string, under a UTF-8 locale, cuts a display name to the buffer size at a
 * character boundary, and that an unknown string id leaves the buffer untouched.
 */
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace vesk::platform {
namespace {

TEST(DisplayNameCut, NeverSplitsACharacter) {
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    const std::string full = "Vesk \xE5\xBF\xAB\xE7\x90\x83\xE5\x8D\x8F\xE8\xAE\xAE(4800bps)";
    // "Vesk " is 5 bytes, then 3-byte characters: a cut inside one backs up to its start.
    const std::pair<int, std::size_t> table[] = {{6, 5}, {7, 5}, {8, 5}, {9, 8}, {10, 8}, {12, 11},
                                                 {128, full.size()}};
    for (auto [size, kept] : table) {
        char buffer[128];
        std::memset(buffer, 0x7E, sizeof buffer);
        // With size 10, nine bytes fit before the terminator, but the second 3-byte character
        // would end at byte 11, so only eight are kept.
        load_string(nullptr, 1, buffer, size);
        EXPECT_EQ(std::string(buffer), full.substr(0, kept)) << "buffer " << size;
    }
    char untouched[4] = {'x', 'y', 'z', 0};
    load_string(nullptr, 2, untouched, 4);
    EXPECT_STREQ(untouched, "xyz") << "unknown string ids write nothing";
    unsetenv("LC_ALL");
}

}  // namespace
}  // namespace vesk::platform
