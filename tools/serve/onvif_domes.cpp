#include "tools/serve/onvif_domes.h"

#include <cmath>

namespace vesk::tool::serve {
namespace {

onvif::ControlResult result_of(const Outcome& outcome) {
    using Kind = onvif::ControlResult::Kind;
    if (outcome.status == 200) return {};
    if (outcome.status == 404) return {Kind::NoDome, outcome.error};
    if (outcome.status == 409) return {Kind::Busy, outcome.error};
    return {Kind::Failed, outcome.error};
}

uint32_t direction_of(double pan, double tilt) {
    if (tilt > 0) return pan > 0 ? kUpRight : pan < 0 ? kUpLeft : kUp;
    if (tilt < 0) return pan > 0 ? kDownRight : pan < 0 ? kDownLeft : kDown;
    return pan > 0 ? kRight : kLeft;
}

// A velocity's size as a speed percentage; a move at all is at least 1%.
uint8_t percent_of(double velocity) {
    const double percent = std::round(std::fabs(velocity) * 100);
    return static_cast<uint8_t>(std::clamp(percent, 1.0, 100.0));
}

}  // namespace

OnvifDomes::OnvifDomes(Bridge& bridge, Now now) : bridge_(bridge), now_(std::move(now)) {
    for (const auto& dome : bridge_.domes_json()) {
        const std::string key = dome.at("key").get<std::string>();
        entries_.push_back({key, "Dome " + key});
    }
}

std::vector<onvif::DomeEntry> OnvifDomes::domes() { return entries_; }

onvif::ControlResult OnvifDomes::apply(Bridge::Dome& dome, const Motion& motion,
                                       std::chrono::milliseconds lease) {
    if (motion.pan != 0 || motion.tilt != 0) {
        const nlohmann::json now = bridge_.dome_json(dome);
        const uint8_t first = motion.pan != 0 ? percent_of(motion.pan) : now["speeds"]["first"].get<uint8_t>();
        const uint8_t second = motion.tilt != 0 ? percent_of(motion.tilt) : now["speeds"]["second"].get<uint8_t>();
        if (now["speeds"]["first"] != first || now["speeds"]["second"] != second) {
            const Outcome speeds = bridge_.command(dome, kSetSpeed, {first, second});
            if (speeds.status != 200) return result_of(speeds);
        }
        return result_of(bridge_.move(dome, direction_of(motion.pan, motion.tilt), lease));
    }
    if (motion.zoom != 0) {
        return result_of(bridge_.move(dome, motion.zoom > 0 ? kZoomIn : kZoomOut, lease));
    }
    return result_of(bridge_.stop(dome));
}

onvif::ControlResult OnvifDomes::move(const std::string& key, const std::string&,
                                      const onvif::Velocity& velocity,
                                      std::chrono::milliseconds lease) {
    std::string why;
    Bridge::Dome* dome = bridge_.find(key, why);
    if (dome == nullptr) return {onvif::ControlResult::Kind::NoDome, why};
    std::lock_guard guard(lock_);
    Motion motion = motions_[key];
    const Clock::time_point now = now_();
    if (motion.until <= now) motion = Motion{};
    if (velocity.pan) motion.pan = *velocity.pan;
    if (velocity.tilt) motion.tilt = *velocity.tilt;
    if (velocity.zoom) motion.zoom = *velocity.zoom;
    motion.until = now + lease;
    onvif::ControlResult result = apply(*dome, motion, lease);
    motions_[key] = result.ok() ? motion : Motion{};
    return result;
}

onvif::ControlResult OnvifDomes::stop(const std::string& key, const std::string&, bool panTilt,
                                      bool zoom) {
    std::string why;
    Bridge::Dome* dome = bridge_.find(key, why);
    if (dome == nullptr) return {onvif::ControlResult::Kind::NoDome, why};
    std::lock_guard guard(lock_);
    Motion motion = motions_[key];
    const Clock::time_point now = now_();
    if (motion.until <= now) motion = Motion{};
    const bool wasPanTilt = motion.pan != 0 || motion.tilt != 0;
    const bool wasZoom = motion.zoom != 0;
    if (panTilt) motion.pan = motion.tilt = 0;
    if (zoom) motion.zoom = 0;
    // The dome runs one motion at a time: pan-tilt, else zoom. Only a change of the running
    // one is sent; the other axis goes on for what is left of its lease.
    const bool running = wasPanTilt || wasZoom;
    const bool changed = (wasPanTilt && panTilt) || (!wasPanTilt && wasZoom && zoom);
    onvif::ControlResult result;
    if (!running || (panTilt && zoom)) {
        result = result_of(bridge_.stop(*dome));
        motion = Motion{};
    } else if (changed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(motion.until - now);
        result = apply(*dome, motion, left);
    }
    motions_[key] = motion;
    return result;
}

onvif::ControlResult OnvifDomes::go_to_preset(const std::string& key, const std::string&,
                                              int preset) {
    std::string why;
    Bridge::Dome* dome = bridge_.find(key, why);
    if (dome == nullptr) return {onvif::ControlResult::Kind::NoDome, why};
    std::lock_guard guard(lock_);
    motions_.erase(key);
    return result_of(bridge_.command(*dome, kGotoPreset, {static_cast<uint8_t>(preset)}));
}

onvif::ControlResult OnvifDomes::auxiliary(const std::string& key, const std::string&, int aux) {
    std::string why;
    Bridge::Dome* dome = bridge_.find(key, why);
    if (dome == nullptr) return {onvif::ControlResult::Kind::NoDome, why};
    std::lock_guard guard(lock_);
    motions_.erase(key);
    return result_of(bridge_.command(*dome, kAuxiliary, {static_cast<uint8_t>(aux)}));
}

std::optional<onvif::DomeState> OnvifDomes::state(const std::string& key) {
    std::string why;
    Bridge::Dome* dome = bridge_.find(key, why);
    if (dome == nullptr) return std::nullopt;
    const nlohmann::json json = bridge_.dome_json(*dome);
    onvif::DomeState out;
    out.panTiltMoving = !json["direction"].is_null();
    const nlohmann::json& lens = json["lens"];
    out.zoomMoving = lens == "zoom-in" || lens == "zoom-out";
    return out;
}

}  // namespace vesk::tool::serve
