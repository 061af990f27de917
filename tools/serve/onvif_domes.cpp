#include "tools/serve/onvif_domes.h"

#include <algorithm>
#include <cmath>

#include "tools/serve/speed_steps.h"

namespace vesk::tool::serve {

onvif::ControlResult onvif_result_of(const Outcome& outcome) {
    using Kind = onvif::ControlResult::Kind;
    switch (outcome.result) {
    case CommandResult::Done: return {};
    case CommandResult::HeldByAnother:
    case CommandResult::EndedByAnother: return {Kind::Busy, outcome.message};
    case CommandResult::LineDown:
    case CommandResult::DriverRefused:
    case CommandResult::TourNotStarted:
    case CommandResult::ShuttingDown: return {Kind::Failed, outcome.message};
    }
    return {Kind::Failed, outcome.message};
}

namespace {

uint32_t direction_of(double pan, double tilt) {
    if (tilt > 0) return pan > 0 ? kUpRight : pan < 0 ? kUpLeft : kUp;
    if (tilt < 0) return pan > 0 ? kDownRight : pan < 0 ? kDownLeft : kDown;
    return pan > 0 ? kRight : kLeft;
}

// A velocity's size as a speed percentage. The bridge rounds speeds to its steps; a velocity
// that moves at all gets at least the lowest step, never a speed of 0.
int percent_of(double velocity) {
    const double percent = std::round(std::fabs(velocity) * 100);
    return static_cast<int>(std::clamp(percent, static_cast<double>(kSpeedStep), 100.0));
}

// The speeds for a pan-tilt motion: an axis that does not move keeps the dome's speed.
Speeds speeds_of(double pan, double tilt, const std::optional<Speeds>& current) {
    Speeds speeds;
    speeds.first = pan != 0 ? percent_of(pan) : current ? current->first : percent_of(tilt);
    speeds.second = tilt != 0 ? percent_of(tilt) : current ? current->second : percent_of(pan);
    return speeds;
}

}  // namespace

OnvifDomes::OnvifDomes(Bridge& bridge) : bridge_(bridge), clock_(bridge.clock()) {
    for (const DomeView& dome : bridge_.views()) {
        entries_.push_back({dome.key, dome.name.empty() ? "Dome " + dome.key : dome.name});
        motions_.emplace(dome.key, std::make_unique<DomeMotion>());
    }
}

std::vector<onvif::DomeEntry> OnvifDomes::domes() { return entries_; }

OnvifDomes::Motion OnvifDomes::current(const std::lock_guard<std::mutex>& /*held*/,
                                       const DomeMotion& last, Bridge::Dome& dome,
                                       const std::string& client, Clock::TimePoint now) {
    if (last.motion.until <= now) return {};
    if (bridge_.view(dome).holder != client) return {};
    return last.motion;
}

onvif::ControlResult OnvifDomes::apply(Bridge::Dome& dome, const std::string& client,
                                       const Motion& motion, std::chrono::milliseconds lease) {
    MoveRequest request;
    request.lease = lease;
    request.client = client;
    if (motion.pan != 0 || motion.tilt != 0) {
        request.code = direction_of(motion.pan, motion.tilt);
        request.speeds = speeds_of(motion.pan, motion.tilt, bridge_.view(dome).speeds);
        return onvif_result_of(bridge_.move(dome, request));
    }
    if (motion.zoom != 0) {
        request.code = motion.zoom > 0 ? kZoomIn : kZoomOut;
        return onvif_result_of(bridge_.move(dome, request));
    }
    return onvif_result_of(bridge_.stop(dome, client));
}

onvif::ControlResult OnvifDomes::move(const std::string& key, const std::string& client,
                                      const onvif::Velocity& velocity,
                                      std::chrono::milliseconds lease) {
    std::string why;
    Bridge::Dome* dome = bridge_.find(key, why);
    const auto found = motions_.find(key);  // by the key the dome is listed with
    if (dome == nullptr || found == motions_.end()) {
        return {onvif::ControlResult::Kind::NoDome, dome == nullptr ? why : "no dome " + key};
    }
    DomeMotion& last = *found->second;
    std::lock_guard guard(last.lock);
    const Clock::TimePoint now = clock_.now();
    Motion motion = current(guard, last, *dome, client, now);
    if (velocity.pan) motion.pan = *velocity.pan;
    if (velocity.tilt) motion.tilt = *velocity.tilt;
    if (velocity.zoom) motion.zoom = *velocity.zoom;
    motion.until = now + lease;
    onvif::ControlResult result = apply(*dome, client, motion, lease);
    // A refused move changed nothing: the holder's velocity stays on record.
    if (result.ok()) last.motion = motion;
    return result;
}

onvif::ControlResult OnvifDomes::stop(const std::string& key, const std::string& client,
                                      bool panTilt, bool zoom) {
    std::string why;
    Bridge::Dome* dome = bridge_.find(key, why);
    const auto found = motions_.find(key);  // by the key the dome is listed with
    if (dome == nullptr || found == motions_.end()) {
        return {onvif::ControlResult::Kind::NoDome, dome == nullptr ? why : "no dome " + key};
    }
    DomeMotion& last = *found->second;
    std::lock_guard guard(last.lock);
    const Clock::TimePoint now = clock_.now();
    Motion motion = current(guard, last, *dome, client, now);
    const bool wasPanTilt = motion.pan != 0 || motion.tilt != 0;
    const bool wasZoom = motion.zoom != 0;
    if (panTilt) motion.pan = motion.tilt = 0;
    if (zoom) motion.zoom = 0;
    // The dome runs one motion at a time: pan-tilt, else zoom. Only a change of the running
    // one is sent; the other axis goes on for what is left of its lease. A stop of what this
    // client does not drive is a stop of the dome, whoever holds it.
    const bool running = wasPanTilt || wasZoom;
    const bool changed = (wasPanTilt && panTilt) || (!wasPanTilt && wasZoom && zoom);
    onvif::ControlResult result;
    if (!running || (panTilt && zoom)) {
        result = onvif_result_of(bridge_.stop(*dome, client));
        motion = Motion{};
    } else if (changed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(motion.until - now);
        result = apply(*dome, client, motion, left);
    }
    if (result.ok()) last.motion = motion;
    return result;
}

onvif::ControlResult OnvifDomes::go_to_preset(const std::string& key, const std::string& client,
                                              int preset) {
    return replace_motion(key, client, kGotoPreset, preset);
}

onvif::ControlResult OnvifDomes::auxiliary(const std::string& key, const std::string& client,
                                           int aux) {
    return replace_motion(key, client, kAuxiliary, aux);
}

onvif::ControlResult OnvifDomes::replace_motion(const std::string& key, const std::string& client,
                                                uint32_t code, int number) {
    std::string why;
    Bridge::Dome* dome = bridge_.find(key, why);
    const auto found = motions_.find(key);  // by the key the dome is listed with
    if (dome == nullptr || found == motions_.end()) {
        return {onvif::ControlResult::Kind::NoDome, dome == nullptr ? why : "no dome " + key};
    }
    DomeMotion& last = *found->second;
    std::lock_guard guard(last.lock);
    last.motion = Motion{};
    return onvif_result_of(bridge_.command(*dome, code, {static_cast<uint8_t>(number)}, client));
}

std::optional<onvif::DomeState> OnvifDomes::state(const std::string& key) {
    std::string why;
    Bridge::Dome* dome = bridge_.find(key, why);
    if (dome == nullptr) return std::nullopt;
    const uint32_t activity = bridge_.view(*dome).activity;
    onvif::DomeState out;
    out.panTiltMoving = activity >= kUp && activity <= kDownRight;
    out.zoomMoving = activity == kZoomIn || activity == kZoomOut;
    return out;
}

}  // namespace vesk::tool::serve
