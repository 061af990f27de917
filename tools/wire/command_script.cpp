/*
 * Turns the command words of a script into Step values, and maps command codes to and from their
 * words. parse_script lowercases and splits the arguments, then takes each word in turn. A word
 * that takes parameters draws them from the words that follow and checks them with parse_number,
 * parse_duration or parse_tour before its step is kept. The plain words live in one table that
 * code_for_word and word_for_code both search, so a word added there is both parsed and printed.
 * Any malformed input throws ScriptError quoting the offending text.
 */
#include "tools/wire/command_script.h"

#include <charconv>
#include <cmath>

#include "boundary/driver_interface.h"

namespace vesk::tool {
namespace {

// An entry of the plain-word table: a command word and the code it stands for.
struct Word {
    const char* word;
    uint32_t code;
};

// Words for codes that take no parameter; parse_script looks a word up here before trying the
// parameterised words, and word_for_code prints from here first.
constexpr Word kPlainWords[] = {
    {"up", kUp},
    {"down", kDown},
    {"left", kLeft},
    {"right", kRight},
    {"up-left", kUpLeft},
    {"up-right", kUpRight},
    {"down-left", kDownLeft},
    {"down-right", kDownRight},
    {"one-shot", kOneShot},
    {"zoom-in", kZoomIn},
    {"zoom-out", kZoomOut},
    {"focus-near", kFocusNear},
    {"focus-far", kFocusFar},
    {"iris-open", kIrisOpen},
    {"iris-close", kIrisClose},
    {"stop", kStop},
    {"reset", kReset},
    {"tour-stop", kStopTour},
};

// Words in any case: "UP", "Wait 1S" and "@All" are read as "up", "wait 1s" and "@all".
std::vector<std::string> split_words(const std::vector<std::string>& args) {
    // Separators are space, tab, newline and ';', so "up;wait 1s" gives "up", "wait", "1s". Runs
    // of separators yield no empty words, and only ASCII A-Z is lowered.
    std::vector<std::string> words;
    for (const std::string& arg : args) {
        std::string word;
        for (char c : arg) {
            if (c == ' ' || c == '\t' || c == '\n' || c == ';') {
                if (!word.empty()) words.push_back(word);
                word.clear();
            } else {
                word += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            }
        }
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

}  // namespace

// Exact, case-sensitive linear match; parse_script only passes lowered words, so "UP" still finds
// "up".
std::optional<uint32_t> code_for_word(const std::string& word) {
    for (const Word& w : kPlainWords)
        if (word == w.word) return w.code;
    return std::nullopt;
}

std::string word_for_code(uint32_t code) {
    for (const Word& w : kPlainWords)
        if (code == w.code) return w.word;
    // Parameterised codes have no table entry; any other code is printed by number, e.g. "code
    // 99".
    switch (code) {
    case kGotoPreset:
        return "preset";
    case kAuxiliary:
        return "aux";
    case kSetSpeed:
        return "speed";
    case kStartTour:
        return "tour";
    default:
        return "code " + std::to_string(code);
    }
}

// Each range takes every code numerically between its ends, so the test holds only while those
// codes are numbered consecutively.
bool keeps_dome_moving(uint32_t code) {
    return (code >= kUp && code <= kDownRight) || (code >= kZoomIn && code <= kIrisClose) ||
           code == kGotoPreset || code == kAuxiliary || code == kReset;
}

unsigned parse_number(const std::string& text, unsigned low, unsigned high,
                      const std::string& what) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    // from_chars for unsigned takes no sign, no leading space and no "0x"; overflow comes back as
    // an error code rather than a wrapped value.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // ptr != end rejects trailing text: "12x" stops at 'x' and throws, and so does "300" with high
    // 255.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
        throw ScriptError("bad " + what + " '" + text + "': expected a whole number from " +
                          std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
}

std::chrono::milliseconds parse_duration(const std::string& text) {
    std::string number = text;
    double scale = 0;
    // "ms" is tried before "s" because "200ms" also ends in 's'; the length checks leave at least
    // one character of number.
    if (text.size() > 2 && text.ends_with("ms")) {
        number = text.substr(0, text.size() - 2);
        scale = 1;
    } else if (text.size() > 1 && text.ends_with("s")) {
        number = text.substr(0, text.size() - 1);
        scale = 1000;
    }
    // Text with no suffix leaves scale 0, which the check below rejects.
    double value = -1;
    const char* end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), end, value);
    const double ms = value * scale;
    // !(ms >= 0) rejects negatives and NaN, and the upper bound rejects infinity; "1.5s" gives 1.5
    // × 1000 = 1500 ms.
    if (scale == 0 || ec != std::errc() || ptr != end || !(ms >= 0) || ms > 3600.0 * 1000) {
        throw ScriptError("bad duration '" + text + "': expected e.g. 1.5s or 200ms (at most 1 h)");
    }
    // Rounded to the nearest millisecond, so "0.4ms" waits 0.
    return std::chrono::milliseconds(std::llround(ms));
}

std::vector<uint8_t> parse_tour(const std::string& text) {
    // block[0] counts the entries as they are added.
    std::vector<uint8_t> block{0};
    std::size_t start = 0;
    // The <= lets the text after the last comma form an entry, so an empty text or a trailing
    // comma yields an empty entry that fails the four-field check.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string entry = text.substr(start, comma - start);
        std::vector<std::string> fields;
        std::size_t from = 0;
        while (true) {
            const std::size_t colon = entry.find(':', from);
            // When no colon follows, colon is npos and substr takes the rest of the entry.
            fields.push_back(entry.substr(from, colon - from));
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
        if (fields.size() != 4) {
            throw ScriptError("bad tour entry '" + entry +
                              "': expected PRESET:SPEED1:SPEED2:DWELL, e.g. 3:50:50:5");
        }
        // Checked before adding, so a 256th entry throws instead of wrapping the count byte to 0.
        if (block[0] == 255) throw ScriptError("bad tour '" + text + "': at most 255 entries");
        block.push_back(static_cast<uint8_t>(parse_number(fields[0], 0, 255, "tour preset")));
        block.push_back(static_cast<uint8_t>(parse_number(fields[1], 0, 100, "tour speed")));
        block.push_back(static_cast<uint8_t>(parse_number(fields[2], 0, 100, "tour speed")));
        block.push_back(static_cast<uint8_t>(parse_number(fields[3], 0, 255, "tour dwell")));
        // "3:50:50:5,7:20:20:10" yields {2, 3,50,50,5, 7,20,20,10}.
        ++block[0];
        start = comma + 1;
    }
    return block;
}

std::vector<Step> parse_script(const std::vector<std::string>& args) {
    const std::vector<std::string> words = split_words(args);
    std::vector<Step> steps;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Consumes the next word by advancing i, so the loop's own ++i then skips it; throws when
        // the current word is the last.
        auto argument = [&](const char* what) -> const std::string& {
            if (i + 1 >= words.size()) {
                throw ScriptError("'" + word + "' needs " + what);
            }
            return words[++i];
        };
        Step step;
        // Holds the lowered command word, with its parameters appended below as written.
        step.text = word;
        if (const auto code = code_for_word(word)) {
            step.code = *code;
        } else if (word == "preset") {
            const std::string& n = argument("a preset number");
            step.code = kGotoPreset;
            step.param = {static_cast<uint8_t>(parse_number(n, 0, 255, "preset number"))};
            step.text += " " + n;
        } else if (word == "aux") {
            const std::string& n = argument("a value from 0 to 255");
            step.code = kAuxiliary;
            step.param = {static_cast<uint8_t>(parse_number(n, 0, 255, "aux value"))};
            step.text += " " + n;
        } else if (word == "speed") {
            const std::string& first = argument("two speeds in percent");
            const std::string& second = argument("two speeds in percent");
            step.code = kSetSpeed;
            step.param = {static_cast<uint8_t>(parse_number(first, 0, 100, "speed")),
                          static_cast<uint8_t>(parse_number(second, 0, 100, "speed"))};
            step.text.append(" ").append(first).append(" ").append(second);
        } else if (word == "tour") {
            const std::string& list = argument("a list PRESET:SPEED1:SPEED2:DWELL,...");
            step.code = kStartTour;
            step.param = parse_tour(list);
            step.text += " " + list;
        } else if (word == "wait") {
            const std::string& d = argument("a duration such as 1.5s or 200ms");
            step.kind = Step::Kind::Wait;
            step.wait = parse_duration(d);
            step.text += " " + d;
        } else if (word.starts_with("@")) {
            step.kind = Step::Kind::Select;
            if (word != "@all") {
                try {
                    step.dome = static_cast<uint16_t>(parse_number(word.substr(1), 0, 255, "dome"));
                } catch (const ScriptError&) {
                    throw ScriptError("bad dome selection '" + word +
                                      "': expected @ADDRESS (0-255) or @all");
                }
            }
        } else {
            throw ScriptError("unknown command '" + word + "'");
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

}  // namespace vesk::tool
