#include "tools/cli/terminal_keys.h"

namespace vesk::tool {
namespace {

constexpr char kEscape = 0x1B;

// xterm and tmux send ESC [ A or ESC O A for the arrows (cursor or application mode), and
// ESC [ H, ESC O H or ESC [ 1 ~ for Home, depending on the terminal.
bool final_key(char final, Key& key) {
    switch (final) {
    case 'A': key = Key::Up; return true;
    case 'B': key = Key::Down; return true;
    case 'C': key = Key::Right; return true;
    case 'D': key = Key::Left; return true;
    case 'H': key = Key::Home; return true;
    case 'F': key = Key::End; return true;
    default: return false;
    }
}

bool tilde_key(const std::string& number, Key& key) {
    if (number == "1" || number == "7") key = Key::Home;
    else if (number == "4" || number == "8") key = Key::End;
    else if (number == "5") key = Key::PageUp;
    else if (number == "6") key = Key::PageDown;
    else return false;
    return true;
}

}  // namespace

std::vector<KeyPress> KeyDecoder::feed(const char* bytes, std::size_t count) {
    pending_.append(bytes, count);
    std::vector<KeyPress> keys;
    std::size_t i = 0;
    while (i < pending_.size()) {
        if (pending_[i] != kEscape) {
            keys.push_back({Key::Char, pending_[i]});
            ++i;
            continue;
        }
        if (i + 1 >= pending_.size()) break;  // wait for the rest
        const char kind = pending_[i + 1];
        if (kind != '[' && kind != 'O') {
            ++i;  // a lone escape
            continue;
        }
        std::size_t end = i + 2;
        while (end < pending_.size() && ((pending_[end] >= '0' && pending_[end] <= '9') ||
                                         pending_[end] == ';')) {
            ++end;
        }
        if (end >= pending_.size()) break;  // wait for the final byte
        Key key = Key::Char;
        const std::string number = pending_.substr(i + 2, end - i - 2);
        const bool known = pending_[end] == '~' ? tilde_key(number, key)
                                                : final_key(pending_[end], key);
        if (known) keys.push_back({key, 0});
        i = end + 1;
    }
    pending_.erase(0, i);
    return keys;
}

}  // namespace vesk::tool
