/*
 * Checks the exported functions that need no object: GetDrvInfo's name and its two integer
 * outputs, GetDefaultComParam's record, GetUsertypeParam, GetConnectType, and the module handle
 * that objects share. On POSIX, the language of the display name is checked against LC_ALL,
 * LC_MESSAGES and LANG. A helper sets those variables for one test and restores them on
 * destruction, so no test passes its locale on to the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/recording_host.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

// Any of the three pointers may be null. Each integer output that is given is set to 0, whatever
// it held, and the result is 1 every time.
TEST(DriverInfo, NullArgumentsAreSkipped) {
    EXPECT_EQ(GetDrvInfo(nullptr, nullptr, nullptr), 1);
    int32_t a = 77;
    int32_t b = 78;
    EXPECT_EQ(GetDrvInfo(nullptr, &a, &b), 1);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    a = 77;
    EXPECT_EQ(GetDrvInfo(nullptr, &a, nullptr), 1);
    EXPECT_EQ(a, 0);
}

// Filling the buffer with 0xFF makes any write past the terminator visible. The name must end
// below 128 bytes and leave every byte after its null untouched.
TEST(DriverInfo, NameLeavesTheBufferPastItsEndAlone) {
    char name[160];
    std::memset(name, 0xFF, sizeof name);
    int32_t a = 5;
    ASSERT_EQ(GetDrvInfo(name, &a, nullptr), 1);
    const std::size_t length = std::strlen(name);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, 128u);
    for (std::size_t i = length + 1; i < sizeof name; ++i)
        EXPECT_EQ(static_cast<unsigned char>(name[i]), 0xFF) << "byte " << i;
    EXPECT_EQ(a, 0);
}

#ifndef _WIN32
// The display name follows the message locale: LC_ALL, then LC_MESSAGES, then LANG.
struct LocaleCase {
    // Used as the test's name suffix. In the fields below, null means the variable is unset, and
    // an empty string means it is set but empty.
    const char* name;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* expected;
};

// Sets the locale variables for one test and puts back what they held.
class LocaleVariables {
public:
    // Saves all three variables before changing any of them, so the destructor can put back each
    // earlier value, or remove a variable that was unset.
    LocaleVariables(const char* lcAll, const char* lcMessages, const char* lang) {
        for (const char* variable : kVariables) {
            const char* value = std::getenv(variable);
            saved_.emplace_back(variable, value ? std::optional<std::string>(value) : std::nullopt);
        }
        put("LC_ALL", lcAll);
        put("LC_MESSAGES", lcMessages);
        put("LANG", lang);
    }
    ~LocaleVariables() {
        // A variable that was absent before the test is unset again, rather than left empty.
        for (auto& [variable, value] : saved_) put(variable, value ? value->c_str() : nullptr);
    }
    LocaleVariables(const LocaleVariables&) = delete;
    LocaleVariables& operator=(const LocaleVariables&) = delete;

private:
    static void put(const char* variable, const char* value) {
        // Setting overwrites any current value; a null value removes the variable instead.
        if (value) setenv(variable, value, 1);
        else unsetenv(variable);
    }

    static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // Variable names point at kVariables' literals, which last for the whole program. Values are
    // owned copies, because the string getenv returns may change with the next setenv.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class DriverInfoLanguage : public testing::TestWithParam<LocaleCase> {};

constexpr const char* kEnglish = "Vesk Speed Demo protocol(4800bps)";
constexpr const char* kSimplified = "Vesk \xE5\xBF\xAB\xE7\x90\x83\xE5\x8D\x8F\xE8\xAE\xAE(4800bps)";
constexpr const char* kTraditional = "Vesk \xE5\xBF\xAB\xE7\x90\x83\xE5\x8D\x94\xE8\xAD\xB0(4800bps)";

// Presetting the buffer to 0xFF means the text only matches if GetDrvInfo writes its own
// terminator.
TEST_P(DriverInfoLanguage, GivesTheExactText) {
    const LocaleCase& c = GetParam();
    const LocaleVariables locale(c.lcAll, c.lcMessages, c.lang);
    char name[128];
    std::memset(name, 0xFF, sizeof name);
    ASSERT_EQ(GetDrvInfo(name, nullptr, nullptr), 1);
    EXPECT_STREQ(name, c.expected);
}

// lc_all_wins sets all three variables differently, an empty LC_ALL falls through to LC_MESSAGES,
// and lang_last leaves only LANG non-empty. C, POSIX, unset and German locales give English, and
// the zh region picks between the two Chinese names.
INSTANTIATE_TEST_SUITE_P(
    Locales, DriverInfoLanguage,
    testing::Values(LocaleCase{"english", "en_US.UTF-8", nullptr, nullptr, kEnglish},
                    LocaleCase{"unset", nullptr, nullptr, nullptr, kEnglish},
                    LocaleCase{"c_locale", "C", nullptr, nullptr, kEnglish},
                    LocaleCase{"posix_locale", nullptr, nullptr, "POSIX", kEnglish},
                    LocaleCase{"german", nullptr, nullptr, "de_DE.UTF-8", kEnglish},
                    LocaleCase{"simplified", "zh_CN.UTF-8", nullptr, nullptr, kSimplified},
                    LocaleCase{"singapore", nullptr, nullptr, "zh_SG", kSimplified},
                    LocaleCase{"traditional", "zh_TW.UTF-8", nullptr, nullptr, kTraditional},
                    LocaleCase{"hong_kong", nullptr, "zh_HK.UTF-8", "en_US", kTraditional},
                    LocaleCase{"macau", nullptr, nullptr, "zh_MO", kTraditional},
                    LocaleCase{"lc_all_wins", "en_US", "zh_CN", "zh_TW", kEnglish},
                    LocaleCase{"empty_lc_all_is_skipped", "", "zh_CN.UTF-8", "en_US", kSimplified},
                    LocaleCase{"lang_last", "", "", "zh_TW.Big5", kTraditional}),
    [](const auto& row) { return std::string(row.param.name); });

// Under the C locale the name is the English text, 33 bytes long, which fits a 128-byte buffer.
TEST(DriverInfo, EnglishNameIs33Bytes) {
    const LocaleVariables locale("C", nullptr, nullptr);
    char name[128];
    ASSERT_EQ(GetDrvInfo(name, nullptr, nullptr), 1);
    EXPECT_EQ(std::strlen(name), 33u) << name;
}
#endif

// Presetting to 0xFF means all 16 bytes, padding included, must be written. The named fields
// confirm a 4800 baud rate and 'N' parity, and a null record gives null.
TEST(DefaultComParam, FillsEveryByteAndReturnsItsArgument) {
    ComParam record;
    std::memset(&record, 0xFF, sizeof record);
    EXPECT_EQ(GetDefaultComParam(&record), &record);
    const uint8_t expected[16] = {0xC0, 0x12, 0x00, 0x00, 0x4E, 0x08, 0x01, 0x00,
                                  0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(&record, expected, sizeof expected), 0);
    EXPECT_EQ(record.baudRate, 4800);
    EXPECT_EQ(record.parity, 'N');
    EXPECT_EQ(GetDefaultComParam(nullptr), nullptr);
}

// Returns 0 for any arguments, all ones included.
TEST(UsertypeParam, AlwaysZero) {
    EXPECT_EQ(GetUsertypeParam(0, 0, 0, 0), 0);
    EXPECT_EQ(GetUsertypeParam(1, 2, 3, 0xFFFFFFFFu), 0);
}

// The connection type is 1 both before and after objects exist.
TEST(ConnectType, OneWithAndWithoutObjects) {
    EXPECT_EQ(GetConnectType(), 1);
    TempWorkdir workdir;
    RecordingHost host;
    for (uint64_t id = 1; id <= 3; ++id) ASSERT_NE(host.create(id), nullptr);
    EXPECT_EQ(GetConnectType(), 1);
}

// Two separate objects report the same non-null module handle.
TEST(ModuleHandle, SameForEveryObject) {
    TempWorkdir workdir;
    RecordingHost host;
    PtzDriverInterface* first = host.create(1);
    PtzDriverInterface* second = host.create(2);
    EXPECT_NE(first->GetModuleInstance(), nullptr);
    EXPECT_EQ(first->GetModuleInstance(), second->GetModuleInstance());
}

}  // namespace
}  // namespace vesk::test
