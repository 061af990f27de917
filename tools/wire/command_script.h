// The command words of `vesk run` and the demo, parsed into steps before anything is sent.
#ifndef VESK_TOOLS_WIRE_COMMAND_SCRIPT_H
#define VESK_TOOLS_WIRE_COMMAND_SCRIPT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::tool {

struct Step {
    enum class Kind {
        Control,  // one PtzControl call on each selected dome
        Wait,
        Select,   // later steps go to these domes only
    };
    Kind kind = Kind::Control;
    std::string text;  // the words as written, for the log
    uint32_t code = 0;
    std::vector<uint8_t> param;
    std::chrono::milliseconds wait{0};
    std::optional<uint16_t> dome;  // Select: one address, or every dome when empty
};

class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Words may come one per argument or several in one ("up; wait 1s; stop"). Throws ScriptError
// naming the first word that is not understood.
std::vector<Step> parse_script(const std::vector<std::string>& args);

// The word that names a command code without parameters ("up", "zoom-in", ...), if any.
std::optional<uint32_t> code_for_word(const std::string& word);
// The word for a command code, e.g. "up-left"; "code N" for codes without one.
std::string word_for_code(uint32_t code);
// Whether a code keeps the dome busy (the library repeats it until stop).
bool keeps_dome_moving(uint32_t code);

// Strict unsigned decimal in [low, high]; what names the value in the message.
unsigned parse_number(const std::string& text, unsigned low, unsigned high, const std::string& what);
// "1.5s", "200ms", "2s".
std::chrono::milliseconds parse_duration(const std::string& text);
// "PRESET:SPEED1:SPEED2:DWELL,..." to the tour block: count, then 4 bytes per entry.
std::vector<uint8_t> parse_tour(const std::string& text);

}  // namespace vesk::tool

#endif
