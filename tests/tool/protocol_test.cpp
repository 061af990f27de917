// The tool's pure parts: frame splitting and meaning, the dome model, command words, keys.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "boundary/driver_interface.h"
#include "tools/wire/command_script.h"
#include "tools/sim/dome_model.h"
#include "tools/wire/frame_decoder.h"
#include "tools/cli/joystick_keys.h"
#include "tools/wire/line_load.h"
#include "tools/cli/terminal_keys.h"

namespace vesk::tool {
namespace {

// Reads whitespace-separated tokens as base-16 bytes; a token that is not hex makes std::stoul
// throw.
std::vector<uint8_t> bytes_of(const std::string& hex) {
    std::vector<uint8_t> bytes;
    std::istringstream in(hex);
    std::string pair;
    while (in >> pair) bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    return bytes;
}

// Expected values are compared as text, so the tests rely on hex_bytes writing the same spaced
// uppercase pairs the cases use.
std::string hex_of(const std::vector<uint8_t>& bytes) { return hex_bytes(bytes.data(), bytes.size()); }

struct FrameCase {
    const char* hex;
    const char* meaning;
};

class FrameMeaning : public testing::TestWithParam<FrameCase> {};

// A whole well-formed frame must come back as exactly one Frame item with its bytes unchanged and
// the given description.
TEST_P(FrameMeaning, GoodFrameIsOneItemWithItsMeaning) {
    const auto items = split_frames(bytes_of(GetParam().hex));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, ItemKind::Frame);
    EXPECT_EQ(hex_of(items[0].bytes), GetParam().hex);
    EXPECT_EQ(describe(items[0]), GetParam().meaning);
}

// The cases cover every move shown, speed pairs with their percent text ("7F FF" reads 50% and
// 100%, "01" reads "?", "80 60" reads preset travel), one-shot, preset, auxiliary and reset;
// frames here are six or five bytes long.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, FrameMeaning,
    testing::Values(FrameCase{"02 01 01 04 00 08", "move up"},
                    FrameCase{"02 20 01 09 00 2C", "move down-right"},
                    FrameCase{"02 20 01 06 00 29", "move up-left"},
                    FrameCase{"02 01 01 00 00 04", "move stop"},
                    FrameCase{"02 FF 01 00 01 03", "move zoom-in"},
                    FrameCase{"02 FE 01 80 00 81", "move focus-near"},
                    FrameCase{"02 01 01 10 00 14", "move iris-open"},
                    FrameCase{"02 01 0E C6 C6 9D", "speed C6 C6 (78%, 78%)"},
                    FrameCase{"02 FE 0E 7F FF 8C", "speed 7F FF (50%, 100%)"},
                    FrameCase{"02 20 0E 01 FF 30", "speed 01 FF (?, 100%)"},
                    FrameCase{"02 01 0E 80 60 F1", "speed 80 60 (preset travel)"},
                    FrameCase{"02 01 0F 03 00 15", "one-shot 03 00"},
                    FrameCase{"02 01 02 07 0C", "go to preset 7"},
                    FrameCase{"02 05 02 FF 08", "go to preset 255"},
                    FrameCase{"02 01 05 07 0F", "auxiliary 7"},
                    FrameCase{"02 01 08 00 0B", "reset"}));

// The name becomes the test name suffix; items lists each expected kind with its exact hex.
struct StreamCase {
    const char* name;
    const char* stream;
    std::vector<std::pair<ItemKind, const char*>> items;
};

class StreamSplitting : public testing::TestWithParam<StreamCase> {};

// check also demands that offsets run from 0 with no gap: each item starts where the previous one
// ended, so the items cover the stream exactly.
TEST_P(StreamSplitting, SplitsAndResynchronises) {
    const std::vector<uint8_t> stream = bytes_of(GetParam().stream);
    const auto check = [&](const std::vector<StreamItem>& items) {
        ASSERT_EQ(items.size(), GetParam().items.size());
        uint64_t offset = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].kind, GetParam().items[i].first) << "item " << i;
            EXPECT_EQ(hex_of(items[i].bytes), GetParam().items[i].second) << "item " << i;
            EXPECT_EQ(items[i].offset, offset) << "item " << i;
            offset += items[i].bytes.size();
        }
    };
    check(split_frames(stream));

    // Bytes arrive one at a time on a line: the result must not depend on how they are cut.
    FrameSplitter splitter;
    std::vector<StreamItem> items;
    // One byte per feed call, as on a live line, must give the same items as the whole buffer in
    // one call.
    for (uint8_t b : stream) splitter.feed(&b, 1, items);
    // flush comes after the last byte; in EndsInsideAFrame the trailing Truncated item must come
    // out by this path as well.
    splitter.flush(items);
    check(items);
}

// The cases: a stray byte between frames, a bad checksum taken as one frame-sized item, a start
// byte inside a corrupted frame not starting a new one, a lone start byte before a frame, noise
// plus an unknown opcode read as stray up to the next good frame, and a stream cut mid-frame.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamSplitting,
    testing::Values(
        StreamCase{"StrayByteBetweenFrames", "02 01 01 04 00 08 FF 02 01 01 00 00 04",
                   {{ItemKind::Frame, "02 01 01 04 00 08"},
                    {ItemKind::Stray, "FF"},
                    {ItemKind::Frame, "02 01 01 00 00 04"}}},
        StreamCase{"CorruptedChecksumIsOneBadFrame", "02 01 01 04 00 09 02 01 08 00 0B",
                   {{ItemKind::BadChecksum, "02 01 01 04 00 09"},
                    {ItemKind::Frame, "02 01 08 00 0B"}}},
        StreamCase{"CorruptedFrameOfDomeTwoHoldsAStartByte", "02 02 01 04 00 00 02 02 01 00 00 05",
                   {{ItemKind::BadChecksum, "02 02 01 04 00 00"},
                    {ItemKind::Frame, "02 02 01 00 00 05"}}},
        StreamCase{"StrayStartByteBeforeAFrame", "02 02 01 01 04 00 08",
                   {{ItemKind::Stray, "02"}, {ItemKind::Frame, "02 01 01 04 00 08"}}},
        StreamCase{"UnknownOpcodeAndNoise", "AA 55 02 01 07 00 02 01 05 07 0F",
                   {{ItemKind::Stray, "AA 55 02 01 07 00"}, {ItemKind::Frame, "02 01 05 07 0F"}}},
        StreamCase{"EndsInsideAFrame", "02 01 08 00 0B 02 01 0E C6",
                   {{ItemKind::Frame, "02 01 08 00 0B"}, {ItemKind::Truncated, "02 01 0E C6"}}}),
    [](const testing::TestParamInfo<StreamCase>& param) { return param.param.name; });

TEST(DomeModel, FollowsMovesPresetsAndCountsErrors) {
    DomeModel model;
    // Splits the hex and applies each item at the given millisecond time.
    auto apply = [&](const char* hex, double ms) {
        for (const StreamItem& item : split_frames(bytes_of(hex))) model.apply(item, ms);
    };
    apply("02 01 01 04 00 08 02 01 0E C6 C6 9D", 0);
    // This reference is kept and read after later applies, so the test relies on dome 1's state
    // staying in place and being updated.
    const DomeState& dome = model.domes().at(1);
    EXPECT_EQ(dome.activity(), "moving up");
    EXPECT_EQ(dome.speed1, 0xC6);

    // After the move at 0 ms, tick at 900 reports nothing and at 1300 reports one lapse; at 1500
    // nothing again because the same lapse is reported only once.
    EXPECT_TRUE(model.tick(900).empty());
    EXPECT_EQ(model.tick(1300).size(), 1u) << "a move without keep-alive for over a second";
    EXPECT_TRUE(model.tick(1500).empty()) << "reported once per lapse";

    apply("02 01 02 07 0C 02 01 0E 80 60 F1", 1600);
    EXPECT_EQ(dome.activity(), "at preset 7");
    apply("02 01 01 00 00 04 02 01 0E 00 00 11", 1700);
    EXPECT_EQ(dome.activity(), "stopped");
    // The last frame fails its checksum: good frames total 8 (two in each of four applies) and
    // that one only raises checksumErrors, leaving the dome stopped.
    apply("02 01 05 07 0F 02 01 0F 03 00 15 02 01 01 04 00 00", 1800);
    EXPECT_EQ(dome.lastShort, "auxiliary 7");
    EXPECT_EQ(dome.lastOneShot, "03 00");
    EXPECT_EQ(dome.frames, 8u);
    EXPECT_EQ(dome.checksumErrors, 1u);
    EXPECT_EQ(dome.activity(), "stopped") << "a corrupted frame changes nothing";
}

// Words may arrive split across arguments ("preset", "7"), joined in one ("aux 9"), or several in
// one separated by ";"; these 15 arguments make 14 steps.
TEST(CommandScript, MapsWordsToCodesAndParameters) {
    const auto steps = parse_script({"up", "wait 1.5s; speed 30 90", "preset", "7", "aux 9",
                                     "tour 1:50:50:2,3:80:70:0", "@2", "down-right", "wait",
                                     "200ms", "@all", "one-shot", "reset", "tour-stop", "stop"});
    ASSERT_EQ(steps.size(), 14u);
    EXPECT_EQ(steps[0].code, uint32_t{kUp});
    EXPECT_EQ(steps[1].kind, Step::Kind::Wait);
    EXPECT_EQ(steps[1].wait, std::chrono::milliseconds(1500));
    EXPECT_EQ(steps[2].code, uint32_t{kSetSpeed});
    EXPECT_EQ(steps[2].param, (std::vector<uint8_t>{30, 90}));
    EXPECT_EQ(steps[3].code, uint32_t{kGotoPreset});
    EXPECT_EQ(steps[3].param, (std::vector<uint8_t>{7}));
    EXPECT_EQ(steps[4].code, uint32_t{kAuxiliary});
    EXPECT_EQ(steps[4].param, (std::vector<uint8_t>{9}));
    EXPECT_EQ(steps[5].code, uint32_t{kStartTour});
    // The tour gives its stop count first, then each stop's four fields in order:
    // "1:50:50:2,3:80:70:0" gives 2, 1, 50, 50, 2, 3, 80, 70, 0.
    EXPECT_EQ(steps[5].param, (std::vector<uint8_t>{2, 1, 50, 50, 2, 3, 80, 70, 0}));
    EXPECT_EQ(steps[6].kind, Step::Kind::Select);
    EXPECT_EQ(steps[6].dome, std::optional<uint16_t>(2));
    EXPECT_EQ(steps[7].code, uint32_t{kDownRight});
    EXPECT_EQ(steps[8].wait, std::chrono::milliseconds(200));
    // "@all" is a Select step with no dome, the opposite of "@2".
    EXPECT_FALSE(steps[9].dome.has_value());
    EXPECT_EQ(steps[10].code, uint32_t{kOneShot});
    EXPECT_EQ(steps[11].code, uint32_t{kReset});
    EXPECT_EQ(steps[12].code, uint32_t{kStopTour});
    EXPECT_EQ(steps[13].code, uint32_t{kStop});
}

// Each message must quote the word refused, or say "'X' needs" when parameters are missing: preset
// is 0-255, speed stops above 100, wait needs a unit and no sign, a tour stop needs four fields,
// and 500 is refused inside a tour.
TEST(CommandScript, RefusesWithTheWordItCannotTake) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"up", "wiat", "1s"}, "'wiat'"},
        {{"preset", "256"}, "'256'"},
        {{"preset", "-1"}, "'-1'"},
        {{"preset"}, "'preset' needs"},
        {{"speed", "50", "101"}, "'101'"},
        {{"speed", "50"}, "'speed' needs"},
        {{"aux", "x"}, "'x'"},
        {{"wait", "5"}, "'5'"},
        {{"wait", "-2s"}, "'-2s'"},
        {{"tour", "1:50:50"}, "'1:50:50'"},
        {{"tour", "1:50:50:1,2:50:500:1"}, "'500'"},
        {{"@x"}, "'@x'"},
    };
    // ADD_FAILURE marks a case that parsed; an exception other than ScriptError is not caught and
    // fails the test.
    for (const auto& [words, named] : cases) {
        try {
            parse_script(words);
            ADD_FAILURE() << "accepted " << words[0];
        } catch (const ScriptError& e) {
            EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
        }
    }
}

// Command words and the wait unit ("1.5S") are read in any letter case.
TEST(CommandScript, TakesWordsInAnyCase) {
    const auto steps = parse_script({"UP", "Wait 1.5S", "Preset 7", "@ALL", "Tour-Stop"});
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].code, uint32_t{kUp});
    EXPECT_EQ(steps[1].wait, std::chrono::milliseconds(1500));
    EXPECT_EQ(steps[2].param, (std::vector<uint8_t>{7}));
    EXPECT_EQ(steps[3].kind, Step::Kind::Select);
    EXPECT_FALSE(steps[3].dome.has_value());
    EXPECT_EQ(steps[4].code, uint32_t{kStopTour});
}

TEST(CommandScript, NamesABadDomeSelectionOnce) {
    try {
        parse_script({"@abc"});
        ADD_FAILURE() << "accepted @abc";
    } catch (const ScriptError& e) {
        // The whole message is compared, so the selection text appears once and no second error is
        // added.
        EXPECT_STREQ(e.what(), "bad dome selection '@abc': expected @ADDRESS (0-255) or @all");
    }
}

// Feeds one character key into the given keys object, so preset entry state carries over between
// presses.
JoystickAction press(JoystickKeys& keys, char c) { return keys.action_for({Key::Char, c}); }

TEST(JoystickKeyTable, QuitKeysNeverMoveADome) {
    // A new JoystickKeys for each key keeps any entry state from one press away from the next.
    for (const char c : {'q', 'Q', 'x', 'X', '\x04'}) {
        JoystickKeys keys;
        EXPECT_EQ(press(keys, c).kind, JoystickAction::Kind::Quit) << int{c};
    }
    JoystickKeys keys;
    // Control characters 0x03 and 0x1c give Signal actions with SIGINT and SIGQUIT, not Quit and
    // no control code.
    const JoystickAction interrupt = press(keys, '\x03');
    EXPECT_EQ(interrupt.kind, JoystickAction::Kind::Signal);
    EXPECT_EQ(interrupt.signalNumber, SIGINT);
    EXPECT_EQ(press(keys, '\x1c').signalNumber, SIGQUIT);
}

TEST(JoystickKeyTable, MapsKeysToCommands) {
    const std::vector<std::pair<KeyPress, uint32_t>> cases = {
        {{Key::Up, 0}, kUp},          {{Key::Char, 'w'}, kUp},         {{Key::Char, 'S'}, kDown},
        {{Key::Left, 0}, kLeft},      {{Key::Char, 'd'}, kRight},      {{Key::Home, 0}, kUpLeft},
        {{Key::PageUp, 0}, kUpRight}, {{Key::End, 0}, kDownLeft},      {{Key::PageDown, 0}, kDownRight},
        {{Key::Char, 'i'}, kZoomIn},  {{Key::Char, 'o'}, kZoomOut},    {{Key::Char, 'n'}, kFocusNear},
        {{Key::Char, 'f'}, kFocusFar}, {{Key::Char, 'u'}, kIrisOpen},  {{Key::Char, 'j'}, kIrisClose},
        {{Key::Char, ' '}, kStop},
    };
    // Both cursor keys and letters map, letters in either case ('S' gives kDown), and each case
    // uses fresh keys.
    for (const auto& [key, code] : cases) {
        JoystickKeys keys;
        const JoystickAction action = keys.action_for(key);
        EXPECT_EQ(action.kind, JoystickAction::Kind::Control) << key.ch;
        EXPECT_EQ(action.code, code) << key.ch;
    }
    JoystickKeys keys;
    // Tab selects the next dome, '+' and '-' change speed by kJoystickSpeedStep, an unmapped 'c'
    // does nothing, and a bare digit carries that digit as its parameter.
    EXPECT_EQ(press(keys, '\t').kind, JoystickAction::Kind::NextDome);
    EXPECT_EQ(press(keys, '+').speedStep, kJoystickSpeedStep);
    EXPECT_EQ(press(keys, '-').speedStep, -kJoystickSpeedStep);
    EXPECT_EQ(press(keys, 'c').kind, JoystickAction::Kind::None);
    EXPECT_EQ(press(keys, '4').param, (std::vector<uint8_t>{4}));
}

TEST(JoystickKeyTable, TypedPresetNumbersGoAboveNine) {
    JoystickKeys keys;
    // 'p' starts entry and digits build up to three, so the fourth digit '9' is dropped, leaving
    // "209".
    for (const char c : {'p', '2', '0', '9', '9'}) EXPECT_EQ(press(keys, c).kind, JoystickAction::Kind::None);
    EXPECT_EQ(keys.preset_entry(), std::optional<std::string>("209")) << "at most three digits";
    // 0x7f removes the last digit ("20") and '4' makes "204"; Enter then sends kGotoPreset 204 and
    // ends the entry.
    EXPECT_EQ(press(keys, '\x7f').kind, JoystickAction::Kind::None);
    EXPECT_EQ(press(keys, '4').kind, JoystickAction::Kind::None);
    const JoystickAction go = press(keys, '\r');
    EXPECT_EQ(go.code, uint32_t{kGotoPreset});
    EXPECT_EQ(go.param, (std::vector<uint8_t>{204}));
    EXPECT_FALSE(keys.preset_entry().has_value());

    // Above 255 nothing is sent; any other key ends the entry and does what it always does.
    for (const char c : {'p', '3', '0', '0'}) press(keys, c);
    EXPECT_EQ(press(keys, '\r').kind, JoystickAction::Kind::None);
    for (const char c : {'p', '1'}) press(keys, c);
    EXPECT_EQ(press(keys, ' ').code, uint32_t{kStop});
    EXPECT_FALSE(keys.preset_entry().has_value());
    for (const char c : {'p', '1'}) press(keys, c);
    EXPECT_EQ(press(keys, 'q').kind, JoystickAction::Kind::Quit);
}

TEST(JoystickKeyTable, SpeedStaysBetweenTenAndAHundredPercent) {
    // The packed value gives first from its low byte and second from its high one: 0x3214 is 20
    // and 50, stepped by -10 to 10 and 40.
    const SpeedChange down = stepped_speeds(0x3214, -10);  // 20 % and 50 %
    EXPECT_EQ(down.first, 10);
    EXPECT_EQ(down.second, 40);
    EXPECT_TRUE(down.refusal.empty());
    // Both speeds already at 10 (0x0A0A) cannot go lower, so a refusal text is returned instead.
    const SpeedChange floor = stepped_speeds(0x0A0A, -10);
    EXPECT_EQ(floor.first, 10);
    EXPECT_NE(floor.refusal.find("speed stays at 10% / 10%"), std::string::npos);
    // 0x5F00 is 0 and 95: +10 gives 10 and 105 capped to 100; at 100 and 100 (0x6464) the step is
    // refused.
    const SpeedChange up = stepped_speeds(0x5F00, 10);  // 0 % and 95 %
    EXPECT_EQ(up.first, 10);
    EXPECT_EQ(up.second, 100);
    EXPECT_FALSE(stepped_speeds(0x6464, 10).refusal.empty());
}

TEST(TerminalKeys, DecodesCursorAndEditingKeysAcrossReads) {
    KeyDecoder decoder;
    std::vector<KeyPress> keys;
    const std::string input = "\x1b[A\x1bOB\x1b[1~\x1b[4~\x1b[5~\x1b[6~\x1b[Hq ";
    // One character per feed call, so each escape sequence is split across reads and must still
    // decode.
    for (char c : input) {
        for (const KeyPress& k : decoder.feed(&c, 1)) keys.push_back(k);
    }
    // Both "\x1b[A" and "\x1bOB" cursor forms work, and Home comes from "\x1b[1~" as well as
    // "\x1b[H"; plain 'q' and space come through as Char keys.
    const std::vector<Key> expected = {Key::Up, Key::Down, Key::Home, Key::End, Key::PageUp,
                                       Key::PageDown, Key::Home, Key::Char, Key::Char};
    ASSERT_EQ(keys.size(), expected.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].key, expected[i]) << i;
    EXPECT_EQ(keys[7].ch, 'q');
    EXPECT_EQ(keys[8].ch, ' ');
}

TEST(LineLoad, EightMovingDomesFillA4800BitLine) {
    const LineSettings line;
    // Default settings give a capacity of 480, and keep_alive_load(12) of 60 is 5 per dome;
    // load_report warns at 9 domes but not at 8.
    EXPECT_DOUBLE_EQ(line_capacity(line), 480.0);
    EXPECT_DOUBLE_EQ(keep_alive_load(12), 60.0);
    EXPECT_EQ(load_report(8, line).find("warning"), std::string::npos);
    EXPECT_NE(load_report(9, line).find("warning"), std::string::npos);
}

}  // namespace
}  // namespace vesk::tool
