// The page, its script and style, and the OpenAPI document, built into the program so that an
// installed bridge needs no files beside it.
#ifndef VESK_TOOLS_SERVE_WEB_ASSETS_H
#define VESK_TOOLS_SERVE_WEB_ASSETS_H

#include <string_view>

namespace vesk::tool::serve {

struct WebAsset {
    std::string_view path;  // "/", "/app.js", "/openapi.json"
    std::string_view contentType;
    std::string_view body;
};

const WebAsset* find_web_asset(std::string_view path);

}  // namespace vesk::tool::serve

#endif
