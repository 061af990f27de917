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
    Escape,  // the key itself: an escape byte that no sequence follows
};

struct KeyPress {
    Key key = Key::Char;
    char ch = 0;
};

// Turns terminal input into key presses. A sequence split across reads is kept until its end
// arrives; unknown sequences are dropped. The Escape key sends the byte that also starts every
// sequence: an escape followed by a byte that cannot go on a sequence is the key, and so is
// one after which the terminal stays quiet (see idle).
class KeyDecoder {
public:
    std::vector<KeyPress> feed(const char* bytes, std::size_t count);
    // Called when no byte came for a while (a sequence arrives in one go): what is still
    // waiting was the Escape key.
    std::vector<KeyPress> idle();

private:
    std::string pending_;
};

}  // namespace vesk::tool

#endif
