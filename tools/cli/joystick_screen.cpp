/*
 * Lays out the joystick screen as rows of text that fit a terminal, measuring width as one column
 * per UTF-8 character, found by skipping continuation bytes. lay_out stacks the title, the dome
 * list, the wrapped speeds note, the preset entry and the wrapped notice; then it adds the key
 * help if enough room stays for recent lines, and fills the rest with the newest recent lines
 * under a heading. dome_list_line and frame_row shorten their lines around what must stay visible.
 * cut_to_width and wrapped are the shared cutters, and every row passes through cut_to_width
 * before it is returned.
 */
#include "tools/cli/joystick_screen.h"

#include <algorithm>

namespace vesk::tool {
namespace {

constexpr std::size_t kSpeedsNoteRows = 3;
constexpr std::size_t kNoticeRows = 2;
// Below this many recent lines the key help gives way: the frames are what the user watches.
constexpr std::size_t kFewestRecent = 3;

// UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character.
bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The count of character-starting bytes; for example "héllo" is 6 bytes but 5 characters.
std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !continues_character(c); }));
}

std::string entry_text(const DomeEntry& dome, bool chosen) {
    const std::string text = std::to_string(dome.address) + " " + dome.doing;
    return chosen ? "[" + text + "]" : text;
}

void add_rows(std::vector<std::string>& rows, const std::vector<std::string>& more) {
    rows.insert(rows.end(), more.begin(), more.end());
}

}  // namespace

// The cut falls at the byte where character columns+1 starts, so every byte of the last kept
// character stays; with columns 0 the result is empty.
std::string cut_to_width(const std::string& text, std::size_t columns) {
    std::size_t shown = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (continues_character(text[i])) continue;
        if (shown == columns) return text.substr(0, i);
        ++shown;
    }
    return text;
}

std::string frame_row(const std::string& head, const std::string& hex, const std::string& meaning,
                      const std::string& remark, std::size_t columns) {
    constexpr std::size_t kHexColumn = 35;   // wide enough for the longest frame pair's hex
    constexpr std::size_t kShortestCut = 6;  // two bytes and the mark: "02 07~"
    const std::string tail = remark.empty() ? "" : "  <- " + remark;
    // Hex shorter than the column is padded to kHexColumn so meanings line up; longer hex is left
    // unpadded and handled below.
    const std::string padded = hex + std::string(kHexColumn - std::min(kHexColumn, hex.size()), ' ');
    std::string full = head + padded + "  " + meaning + tail;
    if (characters(full) <= columns) return full;
    // The meaning before the hex, the hex before the remark.
    const std::size_t fixed = characters(head) + 2 + characters(meaning);
    // When not even the shortest cut of hex fits beside the head and meaning, the hex is dropped
    // completely.
    if (fixed + kShortestCut > columns) return cut_to_width(head + meaning + tail, columns);
    // The remark gets no room of its own here: the final cut_to_width takes it from the end.
    const std::size_t room = std::min(columns - fixed, kHexColumn);
    std::string shown = hex;
    // For hex written as two digits and a blank per byte, room/3*3-1 ends at a whole byte; with
    // room 35 that keeps 32 characters (11 bytes), plus "~".
    if (shown.size() > room) shown = hex.substr(0, room / 3 * 3 - 1) + "~";  // whole bytes
    // Padding up to room keeps the meaning at the same column as in the other shortened rows.
    return cut_to_width(head + shown + std::string(room - shown.size(), ' ') + "  " + meaning + tail,
                        columns);
}

// Words are split at single blanks, so two blanks in a row give an empty word. A word longer than
// columns gets its own row and is cut by the last loop. Text beyond maxRows is dropped, and empty
// text gives no rows.
std::vector<std::string> wrapped(const std::string& text, std::size_t columns,
                                 std::size_t maxRows) {
    std::vector<std::string> rows;
    std::string row;
    std::size_t at = 0;
    while (at < text.size() && rows.size() < maxRows) {
        // find returns npos after the last blank, so min makes the word run to the end, and at
        // moves past the end to stop the loop.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        // The 1 is the blank that joins the word to the row.
        if (!row.empty() && characters(row) + 1 + characters(word) > columns) {
            rows.push_back(row);
            row.clear();
        }
        row += (row.empty() ? "" : " ") + word;
    }
    if (!row.empty() && rows.size() < maxRows) rows.push_back(row);
    for (std::string& shown : rows) shown = cut_to_width(shown, columns);
    return rows;
}

std::string dome_list_line(const std::vector<DomeEntry>& domes, std::size_t chosen,
                           std::size_t columns) {
    const std::string head = "domes:";
    const std::string gap = "  ";
    const std::string more = "  ...";
    if (domes.empty()) return cut_to_width(head, columns);
    // An out-of-range chosen index shows the last dome as chosen.
    chosen = std::min(chosen, domes.size() - 1);
    const auto shown = [&](std::size_t i) {
        return characters(gap + entry_text(domes[i], i == chosen));
    };
    // The chosen dome first, then its neighbours, right and left in turn, while they fit beside
    // the marks for the domes left out.
    std::size_t first = chosen;
    // first and last bound a half-open window [first, last) that starts as the chosen dome alone.
    std::size_t last = chosen + 1;
    std::size_t width = characters(head) + shown(chosen);
    // The width check counts a "  ..." mark for each side that the new window would still leave
    // out.
    const auto fits = [&](std::size_t added, std::size_t from, std::size_t to) {
        const std::size_t marks =
            (from > 0 ? more.size() : 0) + (to < domes.size() ? more.size() : 0);
        return width + added + marks <= columns;
    };
    // Each round tries one dome to the right, then one to the left, so the window grows evenly
    // until neither side fits.
    for (bool grew = true; grew;) {
        grew = false;
        if (last < domes.size() && fits(shown(last), first, last + 1)) {
            width += shown(last++);
            grew = true;
        }
        if (first > 0 && fits(shown(first - 1), first - 1, last)) {
            width += shown(--first);
            grew = true;
        }
    }
    std::string line = head + (first > 0 ? more : "");
    for (std::size_t i = first; i < last; ++i) line += gap + entry_text(domes[i], i == chosen);
    if (last < domes.size()) line += more;
    // The final cut is still needed because the head and the chosen dome alone can be wider than
    // columns.
    return cut_to_width(line, columns);
}

std::vector<std::string> lay_out(const JoystickScreen& screen, TerminalSize size) {
    // Zero columns is treated as one, so each row keeps at least one character.
    const std::size_t columns = std::max<std::size_t>(size.columns, 1);
    std::vector<std::string> rows = {cut_to_width(screen.title, columns),
                                     dome_list_line(screen.domes, screen.chosen, columns)};
    add_rows(rows, wrapped(screen.speedsNote, columns, kSpeedsNoteRows));
    if (!screen.presetEntry.empty()) rows.push_back(cut_to_width(screen.presetEntry, columns));
    add_rows(rows, wrapped(screen.notice, columns, kNoticeRows));
    // When the fixed rows alone fill the height, they are cut to it and help and recent lines are
    // left out; zero rows gives nothing.
    if (rows.size() >= size.rows) {
        rows.resize(size.rows);
        return rows;
    }
    const std::size_t helpRows = 1 + screen.help.size();
    // Help (a blank line and its lines) is shown only if a heading and kFewestRecent recent lines
    // still fit below it; for example, with 24 rows, 5 fixed rows and 3 help lines, 5+4+1+3=13
    // fits.
    if (rows.size() + helpRows + 1 + kFewestRecent <= size.rows) {
        rows.emplace_back();
        for (const std::string& line : screen.help) rows.push_back(cut_to_width(line, columns));
    }
    // The heading is added only if at least one recent line fits under it.
    if (rows.size() + 1 >= size.rows) return rows;
    rows.push_back(cut_to_width("last sends and notes:", columns));
    const std::size_t room = size.rows - rows.size();
    const std::size_t shown = std::min(room, screen.recent.size());
    // The newest lines are the last ones in recent, so the loop starts shown lines from its end
    // and keeps them oldest first.
    for (std::size_t i = screen.recent.size() - shown; i < screen.recent.size(); ++i) {
        rows.push_back(cut_to_width("  " + screen.recent[i], columns));
    }
    return rows;
}

}  // namespace vesk::tool
