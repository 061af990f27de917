/*
 * Builds the fixed list of ONVIF scope URIs this device reports, adding its name and, when set,
 * its location as percent-encoded path segments so that a space or slash in either cannot break
 * the URI or the space-separated scope list.
 */
#include "tools/onvif/device_scopes.h"

#include <cstdio>
#include <string_view>

namespace vesk::tool::onvif {
namespace {

// Unreserved characters kept, the rest percent-encoded.
std::string scope_segment(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            char escaped[4];
            // Four bytes hold the '%', two uppercase hex digits and the terminator; the cast keeps
            // bytes above 0x7F from printing as negative, so a space becomes %20.
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            out += escaped;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> device_scopes(const OnvifSettings& settings) {
    std::vector<std::string> out = {
        "onvif://www.onvif.org/Profile/Streaming",
        "onvif://www.onvif.org/type/video_encoder",
        "onvif://www.onvif.org/type/ptz",
        "onvif://www.onvif.org/name/" + scope_segment(settings.name),
        "onvif://www.onvif.org/hardware/vesk-serve",
    };
    if (!settings.location.empty()) {
        out.push_back("onvif://www.onvif.org/location/" + scope_segment(settings.location));
    }
    return out;
}

}  // namespace vesk::tool::onvif
