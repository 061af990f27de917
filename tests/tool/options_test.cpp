// The one syntax of a dome and a line's settings, wherever the user writes them, and the
// domes of `run` and `joystick` from their options.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/cli/line_options.h"
#include "tools/wire/dome_target.h"
#include "tools/wire/line_settings.h"
#include "tools/wire/syntax.h"

namespace vesk::tool {
namespace {

// Runs the parse and returns the SyntaxError text, or "(accepted)" when nothing throws, so each
// case compares one string; any other exception type escapes and fails the test.
std::string refusal(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const SyntaxError& e) {
        return e.what();
    }
    return "(accepted)";
}

// An address alone also becomes the device id ("7" gives 7 and 7); "ADDR:ID" sets the id
// separately.
TEST(DomeSyntax, TakesAddressAndOptionalDeviceId) {
    struct Case {
        const char* text;
        uint16_t address;
        uint64_t deviceId;
    };
    // The last case checks that the largest uint64_t id is taken whole rather than wrapped or cut.
    for (const Case& c : std::vector<Case>{{"7", 7, 7},
                                           {"0", 0, 0},
                                           {"255", 255, 255},
                                           {"12:1003", 12, 1003},
                                           {"3:0", 3, 0},
                                           {"9:18446744073709551615", 9, 18446744073709551615u}}) {
        const DomeTarget target = parse_dome_target(c.text);
        EXPECT_EQ(target.address, c.address) << c.text;
        EXPECT_EQ(target.deviceId, c.deviceId) << c.text;
    }
}

// Only plain decimal digits pass: spaces, signs, a hex prefix, empty text and values past the
// bound all get the same message for their part, and everything after the first colon is the id,
// so "7:1:2" reports '1:2'.
TEST(DomeSyntax, RefusesWhatIsNotPlainDigits) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {" 5", "bad dome address ' 5': expected a number 0-255"},
             {"+5", "bad dome address '+5': expected a number 0-255"},
             {"5 ", "bad dome address '5 ': expected a number 0-255"},
             {"-1", "bad dome address '-1': expected a number 0-255"},
             {"", "bad dome address '': expected a number 0-255"},
             {"256", "bad dome address '256': expected a number 0-255"},
             {"0x10", "bad dome address '0x10': expected a number 0-255"},
             {"7:", "bad dome device id '': expected a number 0-18446744073709551615"},
             {"7:+1", "bad dome device id '+1': expected a number 0-18446744073709551615"},
             {"7: 1", "bad dome device id ' 1': expected a number 0-18446744073709551615"},
             {"7:18446744073709551616",
              "bad dome device id '18446744073709551616': expected a number 0-18446744073709551615"},
             {"7:1:2", "bad dome device id '1:2': expected a number 0-18446744073709551615"}}) {
        EXPECT_EQ(refusal([&] { parse_dome_target(c.text); }), c.message) << c.text;
    }
}

// The bound is inclusive and leading zeros are taken ("007" is 7); text too long for any integer
// still gets the bound message, not an overflow.
TEST(DecimalSyntax, HoldsItsBoundExactly) {
    EXPECT_EQ(parse_decimal("65535", 65535, "port"), 65535u);
    EXPECT_EQ(parse_decimal("007", 65535, "port"), 7u);
    EXPECT_EQ(refusal([] { parse_decimal("65536", 65535, "port"); }),
              "bad port '65536': expected a number 0-65535");
    EXPECT_EQ(refusal([] { parse_decimal("99999999999999999999", 65535, "port"); }),
              "bad port '99999999999999999999': expected a number 0-65535");
}

// Whole names match in any letter case and give their uppercase first letter; a lone letter, empty
// text or a trailing space is refused.
TEST(ParitySyntax, NamesInAnyCaseAsTheirLetter) {
    struct Case {
        const char* text;
        char letter;
    };
    for (const Case& c : std::vector<Case>{
             {"none", 'N'}, {"EVEN", 'E'}, {"Odd", 'O'}, {"mark", 'M'}, {"sPace", 'S'}}) {
        EXPECT_EQ(parse_parity(c.text), c.letter) << c.text;
    }
    for (const char* bad : {"often", "", "n", "even "}) {
        EXPECT_EQ(refusal([&] { parse_parity(bad); }),
                  "bad parity '" + std::string(bad) + "': one of none, even, odd, mark, space");
    }
}

// The id attaches to the single --address (3 gets 1003), and the --dome texts follow, each parsed
// as parse_dome_target does.
TEST(HostDomes, FromAddressesIdAndDomesInThatOrder) {
    const std::vector<DomeTarget> domes = collect_domes({3}, 1003, {"5", "6:60"});
    ASSERT_EQ(domes.size(), 3u);
    EXPECT_EQ(domes[0].address, 3);
    EXPECT_EQ(domes[0].deviceId, 1003u);
    EXPECT_EQ(domes[1].address, 5);
    EXPECT_EQ(domes[1].deviceId, 5u);
    EXPECT_EQ(domes[2].address, 6);
    EXPECT_EQ(domes[2].deviceId, 60u);
}

// --id needs exactly one --address, even beside a --dome; no dome at all is refused; a repeated
// address is refused whatever its id ("3" and "3:9"); a bad --dome text keeps the parser's own
// message.
TEST(HostDomes, RefusesWhatNamesNoDomeOrOneTwice) {
    struct Case {
        std::vector<unsigned> addresses;
        std::optional<uint64_t> id;
        std::vector<std::string> domes;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {{3, 4}, 1003, {}, "--id goes with exactly one --address; use --dome ADDR:ID"},
             {{}, 1003, {"3"}, "--id goes with exactly one --address; use --dome ADDR:ID"},
             {{}, std::nullopt, {}, "give the dome with --address N (or --dome ADDR[:ID])"},
             {{3}, std::nullopt, {"3:9"}, "dome 3 is given twice"},
             {{}, std::nullopt, {"4", "5", "4:40"}, "dome 4 is given twice"},
             {{}, std::nullopt, {" 5"}, "bad dome address ' 5': expected a number 0-255"}}) {
        EXPECT_EQ(refusal([&] { collect_domes(c.addresses, c.id, c.domes); }), c.message);
    }
}

// The options as every subcommand declares them: parsed by CLI11, read by the one syntax.
class LineOptionsTest : public ::testing::Test {
protected:
    // Each test builds its own app, so options declared here start unset and domes starts empty.
    LineOptionsTest() {
        options.add_to(app);
        add_dome_option(app, domes, "a dome");
    }
    // args is a copy taken by value, so the char pointers stay valid through app.parse; "vesk"
    // fills argv[0], which CLI11 does not read as an option.
    void parse(std::vector<std::string> args) {
        args.insert(args.begin(), "vesk");
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        app.parse(static_cast<int>(argv.size()), argv.data());
    }

    CLI::App app;
    LineOptions options;
    std::vector<std::string> domes;
};

// Only the options given are set: "Mark" becomes 'M', stop bits 2, while baud rate and data bits
// stay empty; --dome keeps its raw text for later collection.
TEST_F(LineOptionsTest, GivenSettingsOverrideTheRestStayUnset) {
    parse({"--parity", "Mark", "--stop-bits", "2", "--dome", "7:70"});
    const LineOverrides overrides = options.overrides();
    EXPECT_EQ(overrides.parity, 'M');
    EXPECT_EQ(overrides.stopBits, 2);
    EXPECT_FALSE(overrides.baudRate);
    EXPECT_FALSE(overrides.dataBits);
    EXPECT_EQ(domes, std::vector<std::string>{"7:70"});
}

// Bad dome and parity text is refused inside CLI11's parse as CLI::ValidationError, before any
// later collection step.
TEST_F(LineOptionsTest, RefusesABadDomeOrParityWhileParsing) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--dome", " 5"}, {"--dome", "+5"}, {"--dome", "5:x"}, {"--parity", "often"}}) {
        EXPECT_THROW(parse(args), CLI::ValidationError) << args[1];
    }
}

}  // namespace
}  // namespace vesk::tool
