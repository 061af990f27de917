// What each key does in `vesk joystick`. Pure: key presses in, actions out, so that the key
// table can be tested without a terminal.
#ifndef VESK_TOOLS_CLI_JOYSTICK_KEYS_H
#define VESK_TOOLS_CLI_JOYSTICK_KEYS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/terminal_keys.h"

namespace vesk::tool {

struct JoystickAction {
    enum class Kind {
        None,      // a key without meaning, or one that only edited the preset entry
        Control,   // PtzControl with code and param on the chosen dome
        Speed,     // both speeds of the chosen dome up or down by speedStep percent
        NextDome,  // drive the next dome of the line
        Quit,      // leave with exit code 0
        Signal,    // leave as the signal signalNumber would (Ctrl-C, Ctrl-\ in raw mode)
    };
    Kind kind = Kind::None;
    uint32_t code = 0;
    std::vector<uint8_t> param;
    int speedStep = 0;
    int signalNumber = 0;
};

// Maps keys to actions and keeps the preset number being typed after `p`. While a number is
// typed, digits and Backspace edit it and Enter goes there; any other key ends the entry and
// then does what it always does, so that space still stops and q still quits.
class JoystickKeys {
public:
    JoystickAction action_for(const KeyPress& press);
    // "12" while a preset number is being typed.
    std::optional<std::string> preset_entry() const { return entry_; }

private:
    JoystickAction plain_action(const KeyPress& press);
    std::optional<std::string> entry_;
};

inline constexpr int kJoystickSpeedStep = 10;
// The lowest speed the joystick sets: at 0 % a dome that is told to move stands still.
inline constexpr int kJoystickMinSpeed = 10;

struct SpeedChange {
    uint8_t first = 0;
    uint8_t second = 0;
    std::string refusal;  // why nothing changes; empty when the speeds change
};
// Both speeds of speedWord (low byte first) moved by step, within kJoystickMinSpeed and 100.
SpeedChange stepped_speeds(uint16_t speedWord, int step);

// The key help shown on the joystick screen.
std::vector<std::string> joystick_help();

}  // namespace vesk::tool

#endif
