#include "tools/serve/bridge.h"

#include <algorithm>

#include "tools/wire/command_script.h"
#include "tools/line/console.h"
#include "tools/wire/frame_decoder.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
constexpr std::chrono::milliseconds kLineReportEvery{1000};

bool is_move(uint32_t code) { return code >= kUp && code <= kDownRight; }
bool is_lens(uint32_t code) { return code >= kZoomIn && code <= kIrisClose; }

}  // namespace

struct Bridge::Dome {
    DomeTarget target;
    uint32_t lineNumber = 0;
    std::size_t lineIndex = 0;
    std::size_t index = 0;  // in its line's DomeHost
    std::string key;
    std::mutex command;  // one command at a time on this dome, leases included

    // Guarded by Bridge::state_.
    uint32_t activity = kStop;
    int activityValue = -1;  // the preset or aux number
    bool touring = false;
    std::optional<Clock::time_point> leaseEnd;
    std::optional<SentFrames> lastFrame;
    double lastRepeatMs = -1;
    std::optional<double> keepAliveMs;  // smoothed gap between repeats
};

class Bridge::Sink final : public FrameSink {
public:
    Sink(Bridge& bridge, Line& line) : bridge_(bridge), line_(line) {}
    void sent(const SentFrames& frames) override;
    void note(const std::string& text) override;

private:
    Bridge& bridge_;
    Line& line_;
};

struct Bridge::Line {
    LineConfig config;
    std::unique_ptr<Sink> sink;
    std::unique_ptr<HostSession> session;
    std::vector<std::unique_ptr<Dome>> domes;
    bool finished = false;

    Dome* at_address(uint16_t address) {
        for (auto& dome : domes) {
            if (dome->target.address == address) return dome.get();
        }
        return nullptr;
    }
};

void Bridge::Sink::sent(const SentFrames& frames) {
    Dome* dome = line_.at_address(frames.address);
    if (dome == nullptr) return;
    {
        std::lock_guard lock(bridge_.state_);
        dome->lastFrame = frames;
        if (frames.mode == kRepeatMode) {
            if (dome->lastRepeatMs >= 0) {
                const double gap = frames.timeMs - dome->lastRepeatMs;
                dome->keepAliveMs = dome->keepAliveMs ? *dome->keepAliveMs * 0.8 + gap * 0.2 : gap;
            }
            dome->lastRepeatMs = frames.timeMs;
        } else {
            dome->lastRepeatMs = -1;
            dome->keepAliveMs.reset();
        }
    }
    json event = {{"line", line_.config.lineNumber},
                  {"dome", dome->key},
                  {"address", frames.address},
                  {"time_ms", frames.timeMs},
                  {"mode", mode_name(frames.mode)},
                  {"hex", hex_bytes(frames.bytes.data(), frames.bytes.size())},
                  {"meaning", frames_meaning(frames.bytes)}};
    bridge_.events_.publish("frame", event.dump());
}

void Bridge::Sink::note(const std::string& text) {
    print_line(timestamp() + "  line " + std::to_string(line_.config.lineNumber) + ": " + text);
    bridge_.events_.publish("note", json{{"line", line_.config.lineNumber}, {"text", text}}.dump());
}

Bridge::Bridge(const ServeConfig& config, EventHub& events) : config_(config), events_(events) {
    std::map<uint16_t, int> linesWithAddress;
    for (const LineConfig& lineConfig : config_.lines) {
        for (const DomeTarget& target : lineConfig.domes) ++linesWithAddress[target.address];
    }
    for (const LineConfig& lineConfig : config_.lines) {
        auto line = std::make_unique<Line>();
        line->config = lineConfig;
        for (std::size_t i = 0; i < lineConfig.domes.size(); ++i) {
            auto dome = std::make_unique<Dome>();
            dome->target = lineConfig.domes[i];
            dome->lineNumber = lineConfig.lineNumber;
            dome->lineIndex = lines_.size();
            dome->index = i;
            dome->key = linesWithAddress[dome->target.address] == 1
                            ? std::to_string(dome->target.address)
                            : std::to_string(lineConfig.lineNumber) + "." +
                                  std::to_string(dome->target.address);
            domes_.push_back(dome.get());
            line->domes.push_back(std::move(dome));
        }
        line->sink = std::make_unique<Sink>(*this, *line);
        HostSetup setup;
        setup.library = config_.library;
        setup.device = lineConfig.device;
        setup.lineNumber = lineConfig.lineNumber;
        setup.domes = lineConfig.domes;
        setup.overrides = lineConfig.overrides;
        line->session = std::make_unique<HostSession>(setup, *line->sink);
        lines_.push_back(std::move(line));
    }
    watcher_ = std::thread([this] { watch(); });
}

Bridge::~Bridge() { finish(); }

Bridge::Dome* Bridge::find(const std::string& key, std::string& why) {
    const std::size_t dot = key.find('.');
    Dome* found = nullptr;
    int matches = 0;
    for (Dome* dome : domes_) {
        const std::string address = std::to_string(dome->target.address);
        const bool match = dot == std::string::npos
                               ? key == address
                               : key == std::to_string(dome->lineNumber) + "." + address;
        if (match) {
            found = dome;
            ++matches;
        }
    }
    if (matches == 1) return found;
    why = matches == 0 ? "no dome '" + key + "' on this bridge (GET /api/domes lists them)"
                       : "dome " + key + " is on several lines: name it as LINE.ADDRESS";
    return nullptr;
}

int32_t Bridge::control(Dome& dome, uint32_t code, const std::vector<uint8_t>& param) {
    return lines_[dome.lineIndex]->session->host().control(dome.index, code, param);
}

Outcome Bridge::move(Dome& dome, uint32_t code, std::chrono::milliseconds lease) {
    std::lock_guard command(dome.command);
    bool renew = false;
    bool touring = false;
    {
        std::lock_guard lock(state_);
        if (finishing_) return {503, "the bridge is shutting down"};
        renew = dome.activity == code && dome.leaseEnd.has_value();
        touring = dome.touring;
    }
    if (!renew) {
        if (touring) control(dome, kStopTour, {});
        const int32_t status = control(dome, code, {});
        if (status != kHandled) {
            return {500, "the driver refused " + word_for_code(code) + " (status " +
                             std::to_string(status) + ")"};
        }
    }
    {
        std::lock_guard lock(state_);
        dome.activity = code;
        dome.activityValue = -1;
        dome.touring = false;
        dome.leaseEnd = Clock::now() + lease;
    }
    leaseChanged_.notify_all();
    if (!renew) publish_state(dome);
    return {};
}

Outcome Bridge::stop(Dome& dome) {
    std::lock_guard command(dome.command);
    {
        std::lock_guard lock(state_);
        if (finishing_) return {503, "the bridge is shutting down"};
    }
    if (lines_[dome.lineIndex]->session->host().tour_running(dome.index)) {
        control(dome, kStopTour, {});
    }
    control(dome, kStop, {});
    {
        std::lock_guard lock(state_);
        dome.activity = kStop;
        dome.activityValue = -1;
        dome.touring = false;
        dome.leaseEnd.reset();
    }
    publish_state(dome);
    return {};
}

Outcome Bridge::command(Dome& dome, uint32_t code, const std::vector<uint8_t>& param) {
    std::lock_guard command(dome.command);
    {
        std::lock_guard lock(state_);
        if (finishing_) return {503, "the bridge is shutting down"};
    }
    const int32_t status = control(dome, code, param);
    if (status == kTourNotStarted) return {503, "the driver could not start the tour's worker"};
    if (status != kHandled) {
        return {500, "the driver refused " + word_for_code(code) + " (status " +
                         std::to_string(status) + ")"};
    }
    {
        std::lock_guard lock(state_);
        switch (code) {
        case kSetSpeed:
            break;  // a running move goes on at the new speeds, under the same lease
        case kStartTour:
            dome.touring = true;
            dome.activity = code;
            dome.activityValue = -1;
            dome.leaseEnd.reset();
            break;
        case kStopTour:
            dome.touring = false;
            break;
        default:
            // Preset, aux, reset and one-shot replace a running move: nothing is left to stop.
            dome.activity = code;
            dome.activityValue = param.empty() ? -1 : param[0];
            dome.leaseEnd.reset();
            break;
        }
    }
    publish_state(dome);
    return {};
}

void Bridge::expire(Dome& dome) {
    std::lock_guard command(dome.command);
    {
        std::lock_guard lock(state_);
        // Renewed or replaced while this thread waited for the dome.
        if (!dome.leaseEnd || *dome.leaseEnd > Clock::now() || finishing_) return;
        dome.leaseEnd.reset();
        dome.activity = kStop;
        dome.activityValue = -1;
    }
    control(dome, kStop, {});
    events_.publish("note", json{{"dome", dome.key}, {"text", "lease ran out: stop sent"}}.dump());
    publish_state(dome);
}

void Bridge::watch() {
    Clock::time_point nextReport = Clock::now();
    std::unique_lock lock(state_);
    while (!finishing_) {
        Clock::time_point wake = nextReport;
        std::vector<Dome*> expired;
        const auto now = Clock::now();
        for (Dome* dome : domes_) {
            if (!dome->leaseEnd) continue;
            if (*dome->leaseEnd <= now) {
                expired.push_back(dome);
            } else {
                wake = std::min(wake, *dome->leaseEnd);
            }
        }
        if (!expired.empty()) {
            lock.unlock();
            for (Dome* dome : expired) expire(*dome);
            lock.lock();
            continue;
        }
        if (now >= nextReport) {
            lock.unlock();
            events_.publish("line", lines_json().dump());
            lock.lock();
            nextReport = now + kLineReportEvery;
            continue;
        }
        leaseChanged_.wait_until(lock, wake);
    }
}

void Bridge::publish_state(const Dome& dome) { events_.publish("state", dome_json(dome).dump()); }

json Bridge::dome_json(const Dome& dome) const {
    DomeHost& host = lines_[dome.lineIndex]->session->host();
    const uint16_t speeds = host.speed_word(dome.index);
    json out = {{"key", dome.key},
                {"line", dome.lineNumber},
                {"address", dome.target.address},
                {"device_id", dome.target.deviceId},
                {"speeds", {{"first", speeds & 0xFF}, {"second", speeds >> 8}}}};
    std::lock_guard lock(state_);
    // Kept here rather than asked of the driver, whose tour handle changes under the dome's
    // command lock only: a tour ends only when told to.
    const bool tourRunning = dome.touring;
    out["touring"] = tourRunning;
    const uint32_t code = dome.activity;
    std::string activity = "stopped";
    if (is_move(code)) activity = "moving";
    if (is_lens(code)) activity = "lens";
    if (code == kGotoPreset) activity = "preset";
    if (code == kAuxiliary) activity = "aux";
    if (code == kReset) activity = "reset";
    if (code == kOneShot) activity = "one-shot";
    if (tourRunning) activity = "touring";
    out["activity"] = activity;
    out["moving"] = is_move(code) || is_lens(code);
    out["direction"] = is_move(code) ? json(word_for_code(code)) : json(nullptr);
    out["lens"] = is_lens(code) ? json(word_for_code(code)) : json(nullptr);
    out["preset"] = code == kGotoPreset ? json(dome.activityValue) : json(nullptr);
    out["aux"] = code == kAuxiliary ? json(dome.activityValue) : json(nullptr);
    if (dome.leaseEnd) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dome.leaseEnd -
                                                                                Clock::now());
        out["lease_ms_left"] = std::max<long long>(0, left.count());
    } else {
        out["lease_ms_left"] = nullptr;
    }
    if (dome.lastFrame) {
        const SentFrames& f = *dome.lastFrame;
        out["last_frame"] = {{"time_ms", f.timeMs},
                             {"mode", mode_name(f.mode)},
                             {"hex", hex_bytes(f.bytes.data(), f.bytes.size())},
                             {"meaning", frames_meaning(f.bytes)}};
    } else {
        out["last_frame"] = nullptr;
    }
    out["keep_alive_ms"] = dome.keepAliveMs ? json(*dome.keepAliveMs) : json(nullptr);
    return out;
}

json Bridge::domes_json() const {
    json list = json::array();
    for (const Dome* dome : domes_) list.push_back(dome_json(*dome));
    return list;
}

json Bridge::line_json(const Line& line) const {
    HostSession& session = *line.session;
    const LineStats stats = session.line().stats();
    const double load = session.host().moving_load();
    return {{"line", line.config.lineNumber},
            {"device", line.config.device},
            {"domes", line.domes.size()},
            {"capacity_bytes_per_s", stats.capacity},
            {"load_bytes_per_s", load},
            {"load", stats.capacity > 0 ? load / stats.capacity : 0.0},
            {"offered_bytes_per_s", stats.offered},
            {"carried_bytes_per_s", stats.carried},
            {"bytes_written", session.line().bytes_written()},
            {"frames_waiting", stats.framesWaiting},
            {"repeats_dropped", stats.repeatsDropped},
            {"direct_dropped", stats.directDropped},
            {"failed", session.line().failed()}};
}

json Bridge::lines_json() const {
    json list = json::array();
    for (const auto& line : lines_) {
        if (!line->finished) list.push_back(line_json(*line));
    }
    return list;
}

std::size_t Bridge::finish() {
    {
        std::lock_guard lock(state_);
        if (finishing_ && !watcher_.joinable()) return 0;
        finishing_ = true;
        for (Dome* dome : domes_) dome->leaseEnd.reset();
    }
    leaseChanged_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    std::size_t stopped = 0;
    for (auto& line : lines_) {
        if (line->finished) continue;
        // Every command takes its dome's lock first, so none is half done when the line closes.
        std::vector<std::unique_lock<std::mutex>> held;
        for (auto& dome : line->domes) held.emplace_back(dome->command);
        stopped += line->session->finish("");
        line->finished = true;
    }
    return stopped;
}

}  // namespace vesk::tool::serve
