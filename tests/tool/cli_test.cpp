// The program's face without a terminal: the joystick screen's layout and the checks of the
// command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/cli/argument_checks.h"
#include "tools/cli/joystick_screen.h"

namespace vesk::tool {
namespace {

std::size_t characters(const std::string& text) {
    std::size_t count = 0;
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts
    // and A9 does not.
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// Gives every part of the screen more than a terminal holds: a title and speeds note over 80
// columns, three help lines, and 60 recent lines. Dome i gets address i+1, and odd indexes are
// up-left, so chosen index 3 shows as "[4 up-left]".
JoystickScreen busy_screen(std::size_t domes, std::size_t chosen) {
    JoystickScreen screen;
    screen.title = "vesk joystick   dome 7   speed 78% / 78%   sends 1234   line 1 on "
                   "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    for (std::size_t i = 0; i < domes; ++i) {
        screen.domes.push_back({static_cast<uint16_t>(i + 1), i % 2 == 0 ? "stopped" : "up-left"});
    }
    screen.chosen = chosen;
    screen.speedsNote = "speeds: /home/someone/with/a/long/path/ini does not exist, so the domes "
                        "start at the library's default speed and speed changes are not saved "
                        "(create that folder to keep them)";
    screen.presetEntry = "go to preset: 300_  (out of range: presets are 0 to 255)";
    screen.notice = "dome 7: zoom-in keeps its speed; 88% / 88% applies from the next move";
    // Runs of one letter let a test spot a help line by searching for it.
    screen.help = {std::string(78, 'h'), std::string(78, 'k'), std::string(70, 'e')};
    for (int i = 0; i < 60; ++i) {
        screen.recent.push_back("  " + std::to_string(i) +
                                ".000  dome   7  repeat  02 07 01 04 00 0E 02 07 0E C6 C6 A3  "
                                "move up | speed C6 C6 (78%, 78%)");
    }
    return screen;
}

TEST(JoystickScreenLayout, FitsTheTerminalWithTheStatusOnTop) {
    for (const TerminalSize size :
         {TerminalSize{80, 24}, TerminalSize{120, 40}, TerminalSize{50, 30}}) {
        const JoystickScreen screen = busy_screen(5, 3);
        const std::vector<std::string> rows = lay_out(screen, size);
        // The content is far taller than any of these sizes, so lay_out must cut it to exactly
        // size.rows.
        ASSERT_EQ(rows.size(), size.rows) << size.columns;
        for (const std::string& row : rows) EXPECT_LE(characters(row), size.columns) << row;
        // From the top: title, dome list, speeds note. Recent lines fill the rest with index 59,
        // the newest, in the last row.
        EXPECT_TRUE(rows[0].starts_with("vesk joystick   dome 7   speed 78% / 78%")) << rows[0];
        EXPECT_TRUE(rows[1].starts_with("domes:")) << rows[1];
        EXPECT_NE(rows[1].find("[4 up-left]"), std::string::npos) << rows[1];
        EXPECT_TRUE(rows[2].starts_with("speeds: /home/someone")) << rows[2];
        // The newest line is at the bottom.
        EXPECT_NE(rows.back().find("  59.000  dome"), std::string::npos) << rows.back();
    }
}

TEST(JoystickScreenLayout, AShortTerminalKeepsTheStatusAndDropsTheKeyHelpFirst) {
    const JoystickScreen screen = busy_screen(2, 1);
    // At 14 rows the three help lines are gone, while the status rows and the newest recent line
    // remain.
    const std::vector<std::string> rows = lay_out(screen, {80, 14});
    ASSERT_EQ(rows.size(), 14u);
    EXPECT_TRUE(rows[0].starts_with("vesk joystick")) << rows[0];
    // Index 1 (address 2) is chosen and bracketed; both domes fit in 80 columns, so no "..."
    // appears.
    EXPECT_EQ(rows[1], "domes:  1 stopped  [2 up-left]");
    for (const std::string& row : rows) EXPECT_EQ(row.find("hhhh"), std::string::npos) << row;
    EXPECT_NE(rows.back().find("  59.000  dome"), std::string::npos);

    // At 3 rows the title and dome list still take the first two rows.
    const std::vector<std::string> tiny = lay_out(screen, {80, 3});
    ASSERT_EQ(tiny.size(), 3u);
    EXPECT_TRUE(tiny[0].starts_with("vesk joystick"));
    EXPECT_TRUE(tiny[1].starts_with("domes:"));
}

TEST(JoystickScreenLayout, TheDomeListAlwaysShowsTheChosenDome) {
    std::vector<DomeEntry> domes;
    // Forty entries, addresses 100 to 139, cannot fit in 80 columns. With the choice at the start,
    // the middle and the end, the bracket always shows, and "..." stands for the part left out.
    for (uint16_t address = 100; address < 140; ++address) domes.push_back({address, "stopped"});
    for (const std::size_t chosen : {std::size_t{0}, std::size_t{20}, std::size_t{39}}) {
        const std::string line = dome_list_line(domes, chosen, 80);
        EXPECT_LE(line.size(), 80u) << line;
        EXPECT_NE(line.find("[" + std::to_string(100 + chosen) + " stopped]"), std::string::npos)
            << line;
        EXPECT_NE(line.find("..."), std::string::npos) << line;
    }
    // A single dome fits whole and gets no ellipsis.
    EXPECT_EQ(dome_list_line({{3, "up"}}, 0, 80), "domes:  [3 up]");
}

TEST(JoystickScreenLayout, CutsAndWrapsByCharactersNotBytes) {
    // "/dev/ttyé1" is 10 characters in 11 bytes; cutting to 9 keeps the é whole.
    EXPECT_EQ(cut_to_width("/dev/ttyé1", 9), "/dev/ttyé");
    EXPECT_EQ(cut_to_width("short", 80), "short");
    // Words break at spaces within 9 columns, and the third argument caps the line count: 2 drops
    // "four". A word wider than the width is cut, not carried on, so "abcdefghijkl" gives the
    // single line "abcde".
    EXPECT_EQ(wrapped("one two three four", 9, 5),
              (std::vector<std::string>{"one two", "three", "four"}));
    EXPECT_EQ(wrapped("one two three four", 9, 2), (std::vector<std::string>{"one two", "three"}));
    EXPECT_EQ(wrapped("abcdefghijkl", 5, 2), (std::vector<std::string>{"abcde"}));
    EXPECT_TRUE(wrapped("", 80, 3).empty());
}

// The recent list at 78 columns (80 less its indent): the remark and the hex give way, the
// meaning stays whole.
TEST(JoystickScreenLayout, AFrameGivesUpItsRemarkAndHexBeforeItsMeaning) {
    // The head is 28 characters, and the 12-byte pair in hex is 35.
    const std::string head = "  12.400  dome   7  repeat  ";
    const std::string pair = "02 07 01 04 00 0E 02 07 0E C6 C6 A3";
    struct Case {
        std::string hex;
        std::string meaning;
        std::string remark;
        std::size_t columns;
        std::string row;
    };
    // At 78 columns the second case leaves 78 - 28 - 32 = 18 for the hex: five bytes and "~" (15)
    // plus three spaces. The 41-character preset meaning leaves 9, so only two bytes stay and the
    // remark goes. At 90 columns, head, full hex, two spaces and "go to preset 200" take 81, and
    // "restored" is cut to fit "  <- rest" in the last 9.
    const std::vector<Case> cases = {
        {"02 07 05 03 0F", "go to preset 3", "", 78,
         head + "02 07 05 03 0F                      go to preset 3"},
        {pair, "move up | speed C6 C6 (78%, 78%)", "", 78,
         head + "02 07 01 04 00~   move up | speed C6 C6 (78%, 78%)"},
        {pair, "move up | speed C6 C6 (78%, 78%)", "", 120,
         head + pair + "  move up | speed C6 C6 (78%, 78%)"},
        {pair, "go to preset 200 | speed C6 C6 (78%, 78%)", "restored", 78,
         head + "02 07~   go to preset 200 | speed C6 C6 (78%, 78%)"},
        {pair, "go to preset 200", "restored", 90,
         head + pair + "  go to preset 200  <- rest"},
        // No room for two bytes of hex: the meaning follows the head, cut only at the end.
        {pair, "go to preset 200 | speed C6 C6 (78%, 78%) and a long word", "", 78,
         head + "go to preset 200 | speed C6 C6 (78%, 78%) and a lo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meaning + " at " + std::to_string(c.columns));
        const std::string row = frame_row(head, c.hex, c.meaning, c.remark, c.columns);
        EXPECT_EQ(row, c.row);
        EXPECT_LE(characters(row), c.columns);
    }
}

TEST(ArgumentChecks, SuggestsTheNameAMistypedWordWasMeantToBe) {
    const std::vector<std::string> commands = {"help", "info", "ports", "run", "joystick",
                                               "dome", "decode", "demo", "serve"};
    const std::vector<std::string> options = {"--device", "-d", "--address", "-a", "--dome",
                                              "--id", "--line", "--capture", "--baud", "-b"};
    // These expectations pin the matching: "--ib" is one letter from "--id" yet gets nothing,
    // while "--dev" maps to "--device". Words that extend an option, such as "--baudrate" and
    // "--capture-file", get no suggestion.
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
        {"jostick", commands, "joystick"},   {"decdoe", commands, "decode"},
        {"serv", commands, "serve"},         {"bogus", commands, ""},
        {"x", commands, ""},                 {"--adress", options, "--address"},
        {"--devcie", options, "--device"},   {"--dev", options, "--device"},
        {"--capture-file", options, ""},     {"--ib", options, ""},
        {"--baudrate", options, ""},         {"--line-number", options, ""},
    };
    for (const auto& [word, candidates, expected] : cases) {
        EXPECT_EQ(closest_word(word, candidates), expected) << word;
    }
    // "adress" lacks one d, and "" needs three insertions to become "run".
    EXPECT_EQ(edit_distance("address", "adress"), 1u);
    EXPECT_EQ(edit_distance("device", "devcie"), 1u) << "a swap is one slip";
    EXPECT_EQ(edit_distance("", "run"), 3u);
}

}  // namespace
}  // namespace vesk::tool
