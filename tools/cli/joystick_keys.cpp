/*
 * Turns terminal key presses into joystick actions and steps a dome's pair of speeds. action_for
 * is the only entry point for keys: while a preset number is being typed after p, it lets digits,
 * Backspace and Enter edit or finish that number, and it closes the entry for any other key before
 * handing the key to plain_action. plain_action maps keys with no entry open, folding capital
 * letters to lower case. The small builders in the unnamed namespace fill in only the fields each
 * action kind uses. stepped_speeds works on its own, with no key state.
 */
#include "tools/cli/joystick_keys.h"

#include <algorithm>
#include <csignal>

#include "boundary/driver_interface.h"

namespace vesk::tool {
namespace {

constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kCtrlBackslash = 0x1C;
constexpr char kTab = '\t';
constexpr char kBackspace = 0x7F;
constexpr char kCtrlH = 0x08;
// Three digits are enough for the highest preset, 255, and they keep the later stoul far from
// overflow; "999" is still typed but refused on Enter.
constexpr std::size_t kPresetDigits = 3;
constexpr unsigned kHighestPreset = 255;

// param defaults to empty, so direction, zoom, focus, iris and stop controls carry no bytes; only
// presets pass one.
JoystickAction control(uint32_t code, std::vector<uint8_t> param = {}) {
    JoystickAction action;
    action.kind = JoystickAction::Kind::Control;
    action.code = code;
    action.param = std::move(param);
    return action;
}

JoystickAction of_kind(JoystickAction::Kind kind) {
    JoystickAction action;
    action.kind = kind;
    return action;
}

JoystickAction leave_as(int signalNumber) {
    JoystickAction action = of_kind(JoystickAction::Kind::Signal);
    action.signalNumber = signalNumber;
    return action;
}

JoystickAction speed(int step) {
    JoystickAction action = of_kind(JoystickAction::Kind::Speed);
    action.speedStep = step;
    return action;
}

}  // namespace

// entry_ holds a value only between p and the key that ends the entry; an empty string means p was
// pressed and no digit has been typed yet.
JoystickAction JoystickKeys::action_for(const KeyPress& press) {
    if (entry_ && press.key == Key::Char) {
        const char c = press.ch;
        if (c >= '0' && c <= '9') {
            // A fourth digit is dropped without a word and the key still does nothing else.
            if (entry_->size() < kPresetDigits) *entry_ += c;
            return {};
        }
        if (c == kBackspace || c == kCtrlH) {
            if (!entry_->empty()) entry_->pop_back();
            return {};
        }
        if (c == '\r' || c == '\n') {
            // The number is copied before reset because reset destroys the string that entry_
            // holds.
            const std::string number = *entry_;
            entry_.reset();
            // Enter right after p closes the entry and sends nothing.
            if (number.empty()) return {};
            const unsigned preset = static_cast<unsigned>(std::stoul(number));
            // For example "300" is refused here after the entry has already closed, so the next
            // digit is a plain one-digit preset again.
            if (preset > kHighestPreset) return {};
            return control(kGotoPreset, {static_cast<uint8_t>(preset)});
        }
    }
    // A non-character key, such as an arrow, also lands here while an entry is open, so it cancels
    // the number and then moves the dome.
    entry_.reset();
    return plain_action(press);
}

JoystickAction JoystickKeys::plain_action(const KeyPress& press) {
    switch (press.key) {
    case Key::Up: return control(kUp);
    case Key::Down: return control(kDown);
    case Key::Left: return control(kLeft);
    case Key::Right: return control(kRight);
    case Key::Home: return control(kUpLeft);
    case Key::PageUp: return control(kUpRight);
    case Key::End: return control(kDownLeft);
    case Key::PageDown: return control(kDownRight);
    case Key::Char: break;
    }
    const char c = press.ch;
    // With no entry open, a single digit goes straight to preset 0 to 9; larger presets need p.
    if (c >= '0' && c <= '9') return control(kGotoPreset, {static_cast<uint8_t>(c - '0')});
    switch (c) {
    case kCtrlC: return leave_as(SIGINT);
    case kCtrlBackslash: return leave_as(SIGQUIT);
    case kCtrlD: return of_kind(JoystickAction::Kind::Quit);
    case kTab: return of_kind(JoystickAction::Kind::NextDome);
    case ' ': return control(kStop);
    // Each pair is the same key with and without Shift, so speed works either way.
    case '+': case '=': return speed(kJoystickSpeedStep);
    case '-': case '_': return speed(-kJoystickSpeedStep);
    default: break;
    }
    // Caps Lock must not turn the quit key into nothing.
    switch (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) {
    case 'q': case 'x': return of_kind(JoystickAction::Kind::Quit);
    case 'w': return control(kUp);
    case 's': return control(kDown);
    case 'a': return control(kLeft);
    case 'd': return control(kRight);
    case 'i': return control(kZoomIn);
    case 'o': return control(kZoomOut);
    case 'n': return control(kFocusNear);
    case 'f': return control(kFocusFar);
    case 'u': return control(kIrisOpen);
    case 'j': return control(kIrisClose);
    // p only opens the entry; the digits that follow are taken by action_for's entry branch.
    case 'p':
        entry_ = std::string();
        return {};
    default: return {};
    }
}

// The low byte is the first speed and the high byte the second, and each is clamped to
// kJoystickMinSpeed..100. For example, 0x3C05 is 5 and 60, and step +10 gives 15 and 70. A speed
// already outside the range is pulled into it, so 5 with step -10 becomes 10 and counts as a
// change.
SpeedChange stepped_speeds(uint16_t speedWord, int step) {
    const int first = speedWord & 0xFF;
    const int second = speedWord >> 8;
    auto moved = [step](int value) {
        return static_cast<uint8_t>(std::clamp(value + step, kJoystickMinSpeed, 100));
    };
    SpeedChange change{moved(first), moved(second), {}};
    // A refusal is written only when neither speed moves; if one moves, the change stands without
    // one.
    if (change.first == first && change.second == second) {
        change.refusal = step < 0 ? "speed stays at " + std::to_string(first) + "% / " +
                                        std::to_string(second) +
                                        "%: below " + std::to_string(kJoystickMinSpeed) +
                                        "% a moving dome stands still (space stops it)"
                                  : "speed is at its highest, 100%";
    }
    return change;
}

std::vector<std::string> joystick_help() {
    return {
        "move: arrows or w a s d   diagonals: Home PgUp End PgDn   stop: space",
        "zoom i/o   focus n/f   iris u/j   speed + / -   preset 0-9, or p NUMBER Enter",
        "next dome: Tab   quit: q or x (stops first)   Ctrl-C: stop and exit 130",
    };
}

}  // namespace vesk::tool
