// The joystick's screen laid out for a terminal of a given size. Pure: texts in, rows out, so
// that the layout can be tested without a terminal.
#ifndef VESK_TOOLS_CLI_JOYSTICK_SCREEN_H
#define VESK_TOOLS_CLI_JOYSTICK_SCREEN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::tool {

struct TerminalSize {
    std::size_t columns = 80;
    std::size_t rows = 24;
};

// One dome in the dome list: "3 up".
struct DomeEntry {
    uint16_t address = 0;
    std::string doing;
};

struct JoystickScreen {
    std::string title;              // the chosen dome, its speed, the line
    std::vector<DomeEntry> domes;
    std::size_t chosen = 0;
    std::string speedsNote;         // where the speeds come from
    std::string presetEntry;        // the entry line while a preset number is typed, else empty
    std::string notice;             // what the last key did not do, or empty
    std::vector<std::string> help;  // the key lines
    std::vector<std::string> recent;  // the last sends and notes, oldest first
};

// The rows to show, at most size.rows of at most size.columns characters each. The title, the
// dome list, the speeds note and the notices come first and stay; the key help goes when
// space runs short; the newest of the recent lines fill what is left.
std::vector<std::string> lay_out(const JoystickScreen& screen, TerminalSize size);

// "domes: [3 up]  4 stopped", cut around the chosen dome so that it is always shown.
std::string dome_list_line(const std::vector<DomeEntry>& domes, std::size_t chosen,
                           std::size_t columns);
// A sent frame in at most columns characters: head ("TIME  dome A  MODE  "), the hex padded to
// a column, the meaning, then the remark ("  <- remark") if any. What does not fit comes out of
// the remark, then of the hex (cut at a byte, ending in "~", or left out), so that the meaning
// ("go to preset 3") stays whole as long as it can.
std::string frame_row(const std::string& head, const std::string& hex, const std::string& meaning,
                      const std::string& remark, std::size_t columns);
// text cut to columns characters (UTF-8 sequences are kept whole).
std::string cut_to_width(const std::string& text, std::size_t columns);
// text broken at blanks into rows of at most columns characters, at most maxRows of them.
std::vector<std::string> wrapped(const std::string& text, std::size_t columns, std::size_t maxRows);

}  // namespace vesk::tool

#endif
