/*
 * Reads typed settings out of one TOML table. Each read keeps the caller's value when its key is
 * absent, and throws Error with the prefixed key and source line when the value has the wrong type
 * or range. A caller makes one SectionReader per section and reads each key it knows. It then
 * calls refuse_unknown with those same keys so that any other key is rejected.
 */
#ifndef VESK_TOOLS_CONFIG_SECTION_READER_H
#define VESK_TOOLS_CONFIG_SECTION_READER_H

#include <cmath>
#include <optional>
#include <set>
#include <string>

#include <toml++/toml.h>

namespace vesk::tool::config {

// Builds the "line N" part of every message from the node's source position as the parser recorded
// it.
inline std::string where(const toml::node& node) {
    return "line " + std::to_string(node.source().begin.line);
}

// The settings of one section of the config file. Each is named by the section's prefix and its
// key ("onvif.name") with its line in the message of the Error it throws; a missing key keeps
// the value the caller has.
template <typename Error>
class SectionReader {
public:
    SectionReader(const toml::table& table, std::string prefix)
        : table_(table), prefix_(std::move(prefix)) {}

    std::string text(const char* key, const std::string& current) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return current;
        const auto* value = node->as_string();
        // refuse never returns, so value is not null past this check.
        if (value == nullptr) refuse(key, *node, "expected a string");
        for (const char c : value->get()) {
            // Compared as unsigned char so UTF-8 bytes of 0x80 and above pass, while tab and
            // newline, both below 0x20, are refused.
            if (static_cast<unsigned char>(c) < 0x20) {
                refuse(key, *node, "control characters are not allowed");
            }
        }
        return value->get();
    }

    bool flag(const char* key, bool current) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return current;
        const auto* value = node->as_boolean();
        if (value == nullptr) refuse(key, *node, "expected true or false");
        return value->get();
    }

    long long number(const char* key, long long current, long long low, long long high) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return current;
        std::optional<long long> value;
        if (const auto* integer = node->as_integer()) value = integer->get();
        // 5.0 is a whole number; nan, inf and 5.5 are not.
        if (const auto* floating = node->as_floating_point()) {
            const double number = floating->get();
            // The ±1e15 bound keeps the cast to long long exact and in range: 5.0 becomes 5, while
            // 1e16 is refused even when high would allow it.
            if (std::isfinite(number) && std::floor(number) == number && number >= -1e15 &&
                number <= 1e15) {
                value = static_cast<long long>(number);
            }
        }
        // A string or any other kind leaves value empty and is refused like an out-of-range
        // number; with low 1 and high 10, the value 11 gives "expected a whole number 1-10".
        if (!value || *value < low || *value > high) {
            refuse(key, *node,
                   "expected a whole number " + std::to_string(low) + "-" + std::to_string(high));
        }
        return *value;
    }

    // Throws on the first key of the table that is not in known, naming it with the section's
    // prefix and its line.
    void refuse_unknown(const std::set<std::string>& known) const {
        for (const auto& [key, node] : table_) {
            if (!known.contains(std::string(key.str()))) {
                throw Error("unknown setting " + prefix_ + std::string(key.str()) + " (" +
                            where(node) + ")");
            }
        }
    }

private:
    [[noreturn]] void refuse(const char* key, const toml::node& node, const std::string& what) const {
        throw Error(prefix_ + key + " (" + where(node) + "): " + what);
    }

    const toml::table& table_;
    std::string prefix_;
};

}  // namespace vesk::tool::config

#endif
