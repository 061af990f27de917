#include "tools/http/message.h"

#include <algorithm>

namespace vesk::tool::http {

bool same_name(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string field_value(const Fields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (same_name(key, name)) return value;
    }
    return {};
}

bool has_field(const Fields& fields, std::string_view name) {
    for (const auto& field : fields) {
        if (same_name(field.first, name)) return true;
    }
    return false;
}

}  // namespace vesk::tool::http
