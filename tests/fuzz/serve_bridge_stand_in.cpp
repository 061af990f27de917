// The bridge as the serve fuzz target sees it: two domes that take every command and answer as
// the real bridge does, without a library, a line or threads. The HTTP front is the real one.
#include "tools/serve/bridge.h"

namespace vesk::tool::serve {

struct Bridge::Dome {
    std::string key;
    uint32_t lastCode = 0;
    std::size_t lastParamBytes = 0;
};

struct Bridge::Line {};

namespace {

Bridge::Dome& dome_at(std::size_t index) {
    static Bridge::Dome domes[2] = {{"1", 0, 0}, {"2.7", 0, 0}};
    return domes[index];
}

}  // namespace

Bridge::Bridge(const ServeConfig& config, EventHub& events) : config_(config), events_(events) {
    domes_ = {&dome_at(0), &dome_at(1)};
}

Bridge::~Bridge() = default;

Bridge::Dome* Bridge::find(const std::string& key, std::string& why) {
    for (Dome* dome : domes_) {
        if (dome->key == key) return dome;
    }
    why = "no dome '" + key + "' on this bridge (GET /api/domes lists them)";
    return nullptr;
}

Outcome Bridge::move(Dome& dome, uint32_t code, std::chrono::milliseconds lease) {
    if (lease.count() <= 0) return Outcome{500, "a lease of " + std::to_string(lease.count()) + " ms"};
    dome.lastCode = code;
    return {};
}

Outcome Bridge::stop(Dome& dome) {
    dome.lastCode = 0;
    return {};
}

Outcome Bridge::command(Dome& dome, uint32_t code, const std::vector<uint8_t>& param) {
    dome.lastCode = code;
    dome.lastParamBytes = param.size();
    return {};
}

nlohmann::json Bridge::dome_json(const Dome& dome) const {
    return {{"key", dome.key}, {"last_code", dome.lastCode}, {"param_bytes", dome.lastParamBytes}};
}

nlohmann::json Bridge::domes_json() const {
    nlohmann::json all = nlohmann::json::array();
    for (const Dome* dome : domes_) all.push_back(dome_json(*dome));
    return all;
}

nlohmann::json Bridge::lines_json() const { return nlohmann::json::array(); }

std::size_t Bridge::finish() { return 0; }

}  // namespace vesk::tool::serve
