// The words a user writes for numbers and choices, read by one set of rules wherever they are
// written: on the command line or in the bridge's config file.
#ifndef VESK_TOOLS_WIRE_SYNTAX_H
#define VESK_TOOLS_WIRE_SYNTAX_H

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vesk::tool {

// A word the user wrote does not say what it must; the message names the word and the rule.
class SyntaxError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Decimal digits only (no sign, no space), at most high; what names the value in the message.
// Throws SyntaxError.
uint64_t parse_decimal(const std::string& text, uint64_t high, const std::string& what);

}  // namespace vesk::tool

#endif
