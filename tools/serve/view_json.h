// The bridge's views as JSON: what the HTTP API answers, its event stream carries and the MQTT
// front takes its state from. The bridge itself answers in its own types.
#ifndef VESK_TOOLS_SERVE_VIEW_JSON_H
#define VESK_TOOLS_SERVE_VIEW_JSON_H

#include <vector>

#include <nlohmann/json.hpp>

#include "tools/serve/bridge.h"

namespace vesk::tool::serve {

nlohmann::json dome_json(const DomeView& view);
nlohmann::json domes_json(const std::vector<DomeView>& views);
nlohmann::json line_json(const LineView& view);
nlohmann::json lines_json(const std::vector<LineView>& views);

}  // namespace vesk::tool::serve

#endif
