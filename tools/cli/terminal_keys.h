// Keys from a terminal in raw mode, escape sequences included. Pure.
#ifndef VESK_TOOLS_CLI_TERMINAL_KEYS_H
#define VESK_TOOLS_CLI_TERMINAL_KEYS_H

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::tool {

enum class Key {
    Char,  // an ordinary byte: see KeyPress::ch
    Up, Down, Left, Right, Home, End, PageUp, PageDown,
};

struct KeyPress {
    Key key = Key::Char;
    char ch = 0;
};

// Turns terminal input into key presses. A sequence split across reads is kept until its end
// arrives; unknown sequences are dropped.
class KeyDecoder {
public:
    std::vector<KeyPress> feed(const char* bytes, std::size_t count);

private:
    std::string pending_;
};

}  // namespace vesk::tool

#endif
