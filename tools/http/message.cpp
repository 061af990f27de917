/*
 * Helpers for requests and header fields: case-insensitive name lookup in field lists, and the
 * client address seen behind a listed proxy.
 */
#include "tools/http/message.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace vesk::tool::http {

std::string forwarded_client(const Request& request, const std::vector<std::string>& trustedProxies) {
    // The peer itself must be listed; otherwise X-Forwarded-For, which any client can send, is not
    // read.
    if (std::find(trustedProxies.begin(), trustedProxies.end(), request.remote) ==
        trustedProxies.end()) {
        return request.remote;
    }
    const std::string chain = request.header("X-Forwarded-For");
    const std::size_t comma = chain.rfind(',');
    // Only the last entry counts, so "a, b" gives b, with spaces and tabs trimmed. An absent
    // header or an entry that does not parse as an IP address falls back to the peer; a parsed
    // entry comes back in its canonical text form.
    std::string last = comma == std::string::npos ? chain : chain.substr(comma + 1);
    last.erase(0, last.find_first_not_of(" \t"));
    last.erase(last.find_last_not_of(" \t") + 1);
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(last, error);
    return error ? request.remote : address.to_string();
}

bool same_name(std::string_view a, std::string_view b) {
    // Only ASCII letters are lowercased; every other byte must match exactly.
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
