/*
 * Splits paths into segments at each slash, matches them against routes in the order they were
 * added, and turns anything a screen, handler or refusal throws into an answer. handle is the
 * entry point: route runs the screen first, then takes the first route whose segment count,
 * literal segments and method all fit, and a miss goes through refuse as a 404.
 */
#include "tools/http/router.h"

#include <exception>

namespace vesk::tool::http {
namespace {

// "/a/b" gives "a","b"; "/" gives one empty segment; "/a/" gives "a","". So a trailing slash
// changes the count, and the path no longer matches a pattern written without it.
std::vector<std::string> segments_of(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t at = path.starts_with('/') ? 1 : 0;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        segments.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return segments;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The unnamed path parameter lets it stand as the default Refusal.
Response plain(int status, const std::string& message, std::string_view = {}) {
    Response response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = message + "\n";
    return response;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the '%', so a '%' in either of the last two places
        // is copied as it stands. Decoding runs once, so "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

Router::Router() : refusal_(plain) {}

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
    routes_.push_back(Route{method, segments_of(pattern), std::move(handler)});
}

bool Router::priority(const Request& request) const noexcept {
    try {
        return priority_ && priority_(request);
    } catch (...) {
        return false;
    }
}

Response Router::refuse(int status, const std::string& message, std::string_view path) const noexcept {
    try {
        return refusal_(status, message, path);
    } catch (...) {
        // If the refusal throws, the plain text answer is used instead; if that throws too, the
        // answer is the status with no body.
        try {
            return plain(status, "request refused");
        } catch (...) {
            Response bare;
            bare.status = status;
            return bare;
        }
    }
}

Response Router::handle(Request& request) const noexcept {
    try {
        return route(request);
    } catch (const std::exception& e) {
        return refuse(500, std::string("internal error: ") + e.what(), request.path);
    } catch (...) {
        return refuse(500, "internal error", request.path);
    }
}

Response Router::route(Request& request) const {
    Response response;
    if (screen_ && screen_(request, response)) return response;
    const std::vector<std::string> segments = segments_of(request.path);
    // HEAD requests are matched against GET routes.
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    for (const Route& route : routes_) {
        if (route.segments.size() != segments.size()) continue;
        std::vector<std::string> params;
        bool match = true;
        for (std::size_t i = 0; match && i < segments.size(); ++i) {
            if (route.segments[i] == "{}") {
                // An empty segment never fills "{}", so "/api/domes//move" misses
                // "/api/domes/{}/move".
                match = !segments[i].empty();
                params.push_back(segments[i]);
            } else {
                match = route.segments[i] == segments[i];
            }
        }
        // The method is checked only after the path has matched, so a path that matches only under
        // another method ends in a 404 like any other miss.
        if (!match || route.method != method) continue;
        request.params = std::move(params);
        route.handler(request, response);
        return response;
    }
    return refuse(404, "no such endpoint: " + request.method + " " + request.path, request.path);
}

}  // namespace vesk::tool::http
