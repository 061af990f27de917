/*
 * Turns the bridge's DomeView and LineView values into nlohmann JSON objects, and vectors of them
 * into arrays in the same order. dome_json derives several keys from the one activity code: a
 * category name, a moving flag, and direction, lens, preset and aux values that stay null unless
 * the code falls in their range. Empty optionals and empty strings become JSON null rather than
 * being left out, so every dome object has the same keys. line_json gives a line with no figures
 * every figure key as null and marks it failed.
 */
#include "tools/serve/view_json.h"

#include "tools/host/dome_host.h"
#include "tools/wire/command_script.h"
#include "tools/wire/frame_decoder.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;

// Both checks treat their codes as one contiguous range, so a code only counts as a move or a lens
// action if it lies between the two bounds.
bool is_move(uint32_t code) { return code >= kUp && code <= kDownRight; }
bool is_lens(uint32_t code) { return code >= kZoomIn && code <= kIrisClose; }

// Touring outranks the activity code, so a touring dome reads "touring" whatever its code is. A
// code that matches no check, including an unknown one, reads "stopped".
std::string activity_name(const DomeView& view) {
    if (view.touring) return "touring";
    const uint32_t code = view.activity;
    if (is_move(code)) return "moving";
    if (is_lens(code)) return "lens";
    if (code == kGotoPreset) return "preset";
    if (code == kAuxiliary) return "aux";
    if (code == kReset) return "reset";
    if (code == kOneShot) return "one-shot";
    return "stopped";
}

// An empty optional becomes JSON null and a filled one becomes its value, so the key is present
// either way.
template <class Value>
json or_null(const std::optional<Value>& value) {
    return value ? json(*value) : json(nullptr);
}

}  // namespace

json dome_json(const DomeView& view) {
    const uint32_t code = view.activity;
    json presets = json::object();
    // JSON object keys must be strings, so preset numbers become decimal text: preset 3 named
    // "door" gives {"3": "door"}.
    for (const auto& [number, name] : view.presetNames) presets[std::to_string(number)] = name;
    // "moving" is true for lens actions as well as moves. The preset and aux keys both read
    // activityValue, and only the one that the code selects is non-null.
    json out = {{"key", view.key},
                {"line", view.line},
                {"address", view.address},
                {"device_id", view.deviceId},
                {"name", view.name.empty() ? json(nullptr) : json(view.name)},
                {"preset_names", presets},
                {"reachable", view.reachable},
                {"touring", view.touring},
                {"activity", activity_name(view)},
                {"moving", is_move(code) || is_lens(code)},
                {"direction", is_move(code) ? json(word_for_code(code)) : json(nullptr)},
                {"lens", is_lens(code) ? json(word_for_code(code)) : json(nullptr)},
                {"preset", code == kGotoPreset ? json(view.activityValue) : json(nullptr)},
                {"aux", code == kAuxiliary ? json(view.activityValue) : json(nullptr)},
                {"holder", or_null(view.holder)},
                {"keep_alive_ms", or_null(view.keepAliveMs)}};
    out["speeds"] = view.speeds ? json{{"first", view.speeds->first}, {"second", view.speeds->second}}
                                : json(nullptr);
    // The lease is sent as the raw count of its duration, or null when there is no lease.
    out["lease_ms_left"] = view.leaseLeft ? json(view.leaseLeft->count()) : json(nullptr);
    if (view.lastFrame) {
        const SentFrames& f = *view.lastFrame;
        out["last_frame"] = {{"time_ms", f.timeMs},
                             {"mode", mode_name(f.mode)},
                             {"hex", hex_bytes(f.bytes.data(), f.bytes.size())},
                             {"meaning", frames_meaning(f.bytes)}};
    } else {
        out["last_frame"] = nullptr;
    }
    return out;
}

json domes_json(const std::vector<DomeView>& views) {
    json list = json::array();
    for (const DomeView& view : views) list.push_back(dome_json(view));
    return list;
}

json line_json(const LineView& view) {
    json out = {{"line", view.line},
                {"device", view.device},
                {"domes", view.domes},
                {"open", view.open},
                {"error", view.down.empty() ? json(nullptr) : json(view.down)}};
    // A line without figures still carries every figure key, set to null, together with failed set
    // to true, so clients see one shape either way.
    if (!view.figures) {
        out["failed"] = true;
        for (const char* figure :
             {"capacity_bytes_per_s", "load_bytes_per_s", "load", "offered_bytes_per_s",
              "carried_bytes_per_s", "bytes_written", "frames_waiting", "repeats_dropped",
              "direct_dropped"}) {
            out[figure] = nullptr;
        }
        return out;
    }
    const LineFigures& figures = *view.figures;
    const LineStats& stats = figures.stats;
    // "load" is figures.load taken as a share of stats.capacity. A capacity of zero or less gives
    // 0.0 instead of a division.
    out.update({{"capacity_bytes_per_s", stats.capacity},
                {"load_bytes_per_s", figures.load},
                {"load", stats.capacity > 0 ? figures.load / stats.capacity : 0.0},
                {"offered_bytes_per_s", stats.offered},
                {"carried_bytes_per_s", stats.carried},
                {"bytes_written", figures.bytesWritten},
                {"frames_waiting", stats.framesWaiting},
                {"repeats_dropped", stats.repeatsDropped},
                {"direct_dropped", stats.directDropped},
                {"failed", figures.failed}});
    return out;
}

json lines_json(const std::vector<LineView>& views) {
    json list = json::array();
    for (const LineView& view : views) list.push_back(line_json(view));
    return list;
}

}  // namespace vesk::tool::serve
