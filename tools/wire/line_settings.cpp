/*
 * Turns a parity word, in any letter case, into the one-letter code LineSettings keeps, so "Even"
 * gives 'E'; any other word throws SyntaxError listing the accepted words.
 */
#include "tools/wire/line_settings.h"

#include <cctype>

#include "tools/wire/syntax.h"

namespace vesk::tool {

const std::vector<std::string>& parity_names() {
    static const std::vector<std::string> names{"none", "even", "odd", "mark", "space"};
    return names;
}

char parse_parity(const std::string& text) {
    std::string lower;
    for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : parity_names()) {
        if (lower == name) return static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    }
    throw SyntaxError("bad parity '" + text + "': one of none, even, odd, mark, space");
}

}  // namespace vesk::tool
