#include "tools/serve/bridge.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "tools/wire/command_script.h"
#include "tools/line/console.h"
#include "tools/wire/frame_decoder.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
constexpr milliseconds kLineReportEvery{1000};
constexpr milliseconds kReopenEvery{1000};

bool is_move(uint32_t code) { return code >= kUp && code <= kDownRight; }
bool is_lens(uint32_t code) { return code >= kZoomIn && code <= kIrisClose; }

long long ms_between(ServeClock::TimePoint from, ServeClock::TimePoint to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// The locks of every dome of a line, so that no command is half done while the line changes.
template <class Domes>
std::vector<std::unique_lock<std::mutex>> lock_commands(Domes& domes) {
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(domes.size());
    for (auto& dome : domes) held.emplace_back(dome->command);
    return held;
}

}  // namespace

// A lease that another client's stop (or other command) ended before it ran out: its holder's
// renewals until then are refused, so the stop holds.
struct EndedLease {
    std::string holder;
    uint32_t code = 0;
    ServeClock::TimePoint until;
    std::string how;  // "stopped by CLIENT", ...
};

// What the dome does, its last frame and its keep-alive are in its line's host's record; the
// bridge keeps only who may move it and for how long.
struct Bridge::Dome {
    DomeTarget target;
    DomeNames names;
    Line* line = nullptr;
    std::size_t index = 0;  // in its line's DomeHost, whichever session holds it now
    std::string key;
    std::mutex command;  // one command at a time on this dome, leases included

    // Guarded by Bridge::state_.
    std::optional<ServeClock::TimePoint> leaseEnd;
    uint32_t leaseCode = 0;  // the move the lease keeps going
    std::string holder;      // the client whose lease moves the dome
    std::optional<EndedLease> ended;

    void rest() {
        leaseEnd.reset();
        leaseCode = 0;
        holder.clear();
    }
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
    std::vector<std::unique_ptr<Dome>> domes;

    // Guarded by Bridge::state_.
    std::shared_ptr<HostSession> session;  // null while the device is absent or lost
    bool lost = false;                     // the open line failed: the keeper closes it
    std::string down;                      // why it is not open
    ServeClock::TimePoint nextTry{};      // real time: when to try to open it again
    bool finished = false;

    Dome* at_address(uint16_t address) {
        for (auto& dome : domes) {
            if (dome->target.address == address) return dome.get();
        }
        return nullptr;
    }
    std::string name() const {
        return "line " + std::to_string(config.lineNumber) + " (" + config.device + ")";
    }
};

void Bridge::Sink::sent(const SentFrames& frames) {
    Dome* dome = line_.at_address(frames.address);
    if (dome == nullptr) return;
    json event = {{"line", line_.config.lineNumber},
                  {"dome", dome->key},
                  {"address", frames.address},
                  {"time_ms", frames.timeMs},
                  {"mode", mode_name(frames.mode)},
                  {"hex", hex_bytes(frames.bytes.data(), frames.bytes.size())},
                  {"meaning", frames_meaning(frames.bytes)}};
    bridge_.events_.publish("frame", event.dump());
}

void Bridge::Sink::note(const std::string& text) { bridge_.say(line_, text); }

Bridge::Bridge(const ServeConfig& config, EventHub& events, ServeClock& clock)
    : config_(config), events_(events), clock_(clock) {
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
            if (auto named = lineConfig.names.find(dome->target.address);
                named != lineConfig.names.end()) {
                dome->names = named->second;
            }
            dome->line = line.get();
            dome->index = i;
            dome->key = linesWithAddress[dome->target.address] == 1
                            ? std::to_string(dome->target.address)
                            : std::to_string(lineConfig.lineNumber) + "." +
                                  std::to_string(dome->target.address);
            domes_.push_back(dome.get());
            line->domes.push_back(std::move(dome));
        }
        line->sink = std::make_unique<Sink>(*this, *line);
        lines_.push_back(std::move(line));
    }
    for (auto& line : lines_) open_line(*line);
    leaseWatcher_ = std::thread([this] { watch_leases(); });
    lineKeeper_ = std::thread([this] { keep_lines(); });
}

Bridge::~Bridge() { finish(); }

void Bridge::say(const Line& line, const std::string& text) {
    print_line(timestamp() + "  line " + std::to_string(line.config.lineNumber) + ": " + text);
    events_.publish("note", json{{"line", line.config.lineNumber}, {"text", text}}.dump());
}

void Bridge::open_line(Line& line) {
    HostSetup setup;
    setup.library = config_.library;
    setup.device = line.config.device;
    setup.lineNumber = line.config.lineNumber;
    setup.domes = line.config.domes;
    setup.overrides = line.config.overrides;
    // The line's failure is this line's alone: the keeper closes it and opens it again.
    setup.onLineLost = [this, &line](const std::string& why) {
        {
            std::lock_guard lock(state_);
            line.lost = true;
            line.down = "lost: " + why;
        }
        linesChanged_.notify_all();
    };
    std::shared_ptr<HostSession> session;
    try {
        session = std::make_shared<HostSession>(setup, *line.sink);
    } catch (const LineError& e) {
        std::string why = e.what();
        bool first = false;
        {
            std::lock_guard lock(state_);
            first = line.down != why;
            line.down = why;
            line.nextTry = std::chrono::steady_clock::now() + kReopenEvery;
        }
        if (first) say(line, why + "; trying again every second");
        return;
    }
    const bool failedAlready = session->line().failed();
    // Whatever the domes were told before (by a bridge that crashed, say), they stop now.
    auto held = lock_commands(line.domes);
    for (std::size_t i = 0; i < line.domes.size(); ++i) session->host().control(i, kStop, {});
    {
        std::lock_guard lock(state_);
        line.session = session;
        line.lost = line.lost || failedAlready;
        if (!line.lost) line.down.clear();
        for (auto& dome : line.domes) dome->rest();
    }
    held.clear();
    say(line, line.config.device + " open: stop sent to its " +
                  std::to_string(line.domes.size()) + " dome(s)");
    for (auto& dome : line.domes) publish_state(*dome);
    if (failedAlready) linesChanged_.notify_all();
}

void Bridge::close_lost_line(Line& line) {
    std::shared_ptr<HostSession> session;
    std::string why;
    {
        auto held = lock_commands(line.domes);
        {
            std::lock_guard lock(state_);
            session = std::move(line.session);
            line.lost = false;
            why = line.down;
            line.nextTry = std::chrono::steady_clock::now();
            for (auto& dome : line.domes) {
                dome->rest();
                dome->ended.reset();
            }
        }
        leaseChanged_.notify_all();
        session.reset();  // with the dome locks held: no command is using it
    }
    say(line, why + "; its domes are out of reach until it comes back");
    for (auto& dome : line.domes) publish_state(*dome);
    events_.publish("line", lines_json().dump());
}

void Bridge::reopen_line(Line& line) {
    try {
        open_line(line);
    } catch (const std::exception& e) {  // the library, say, gone since the start
        {
            std::lock_guard lock(state_);
            line.nextTry = std::chrono::steady_clock::now() + kReopenEvery;
            line.down = e.what();
        }
        say(line, e.what());
    }
}

void Bridge::keep_lines() {
    auto nextReport = std::chrono::steady_clock::now();
    std::unique_lock lock(state_);
    while (!finishing_) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<Line*> lost;
        std::vector<Line*> closed;
        for (auto& line : lines_) {
            if (line->lost) lost.push_back(line.get());
            if (!line->session && !line->lost && line->nextTry <= now) closed.push_back(line.get());
        }
        if (!lost.empty() || !closed.empty() || now >= nextReport) {
            lock.unlock();
            for (Line* line : lost) close_lost_line(*line);
            for (Line* line : closed) reopen_line(*line);
            if (now >= nextReport) {
                events_.publish("line", lines_json().dump());
                nextReport = now + kLineReportEvery;
            }
            lock.lock();
            continue;
        }
        linesChanged_.wait_until(lock, next_try(nextReport));
    }
}

ServeClock::TimePoint Bridge::next_try(ServeClock::TimePoint nextReport) const {
    auto wake = nextReport;
    for (const auto& line : lines_) {
        if (!line->session) wake = std::min(wake, line->nextTry);
    }
    return wake;
}

Bridge::Dome* Bridge::find(const std::string& key, std::string& why) {
    const std::size_t dot = key.find('.');
    Dome* found = nullptr;
    int matches = 0;
    for (Dome* dome : domes_) {
        const std::string address = std::to_string(dome->target.address);
        const bool match =
            dot == std::string::npos
                ? key == address
                : key == std::to_string(dome->line->config.lineNumber) + "." + address;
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

std::shared_ptr<HostSession> Bridge::session_of(const Line& line) const {
    std::lock_guard lock(state_);
    return line.lost ? nullptr : line.session;
}

Outcome Bridge::control(Dome& dome, uint32_t code, const std::vector<uint8_t>& param) {
    std::shared_ptr<HostSession> session = session_of(*dome.line);
    // An idle line learns that its device went only when a write fails, after the answer: a
    // device no longer there is a lost line now, before the command is taken as sent.
    std::error_code error;
    if (session && !std::filesystem::exists(dome.line->config.device, error)) {
        {
            std::lock_guard lock(state_);
            dome.line->lost = true;
            dome.line->down = "lost: " + dome.line->config.device + " is gone";
        }
        linesChanged_.notify_all();
        session.reset();
    }
    if (!session) {
        std::lock_guard lock(state_);
        return {503, dome.line->name() + " is down (" + dome.line->down + "): dome " + dome.key +
                         " is out of reach"};
    }
    const int32_t status = session->host().control(dome.index, code, param);
    if (status == kHandled) return {};
    if (status == kTourNotStarted) return {503, "the driver could not start the tour's worker"};
    return {500, "the driver refused " + word_for_code(code) + " (status " +
                     std::to_string(status) + ")"};
}

Outcome Bridge::refuse_move(const Dome& dome, const MoveRequest& request) const {
    if (finishing_) return {503, "the bridge is shutting down"};
    if (request.take) return {};
    const auto now = clock_.now();
    if (dome.leaseEnd && *dome.leaseEnd > now && dome.holder != request.client) {
        return {409, "dome " + dome.key + " is held by " + dome.holder + " for another " +
                         std::to_string(ms_between(now, *dome.leaseEnd)) +
                         " ms; send \"take\": true to take it over"};
    }
    const auto& ended = dome.ended;
    if (ended && ended->holder == request.client && ended->code == request.code &&
        now < ended->until) {
        return {409, word_for_code(request.code) + " on dome " + dome.key + " " + ended->how +
                         ": press again to move"};
    }
    return {};
}

Outcome Bridge::apply_speeds(Dome& dome, const Speeds& speeds) {
    const std::shared_ptr<HostSession> session = session_of(*dome.line);
    if (!session) return control(dome, kSetSpeed, {});  // says the line is down
    const int first = speed_step_of(speeds.first);
    const int second = speed_step_of(speeds.second);
    const uint16_t word = session->host().speed_word(dome.index);
    if ((word & 0xFF) == first && (word >> 8) == second) return {};
    Outcome set =
        control(dome, kSetSpeed, {static_cast<uint8_t>(first), static_cast<uint8_t>(second)});
    if (set.status == 200) {
        events_.publish("note", json{{"dome", dome.key},
                                     {"text", "speeds " + std::to_string(first) + " %, " +
                                                  std::to_string(second) + " %"}}
                                    .dump());
    }
    return set;
}

Outcome Bridge::move(Dome& dome, const MoveRequest& request) {
    std::lock_guard command(dome.command);
    const std::optional<DomeRecord> record = record_of(dome);
    bool renew = false;
    {
        std::lock_guard lock(state_);
        if (Outcome refused = refuse_move(dome, request); refused.status != 200) return refused;
        renew = record && record->activity == request.code && dome.leaseEnd.has_value() &&
                *dome.leaseEnd > clock_.now() && dome.holder == request.client;
    }
    if (request.speeds) {
        // Before the move, so that its first frame carries them.
        if (Outcome set = apply_speeds(dome, *request.speeds); set.status != 200) return set;
    }
    if (!renew) {
        if (record && record->touring) control(dome, kStopTour, {});
        if (Outcome sent = control(dome, request.code, {}); sent.status != 200) return sent;
    }
    bool holderChanged = false;
    {
        std::lock_guard lock(state_);
        holderChanged = dome.holder != request.client;
        dome.leaseCode = request.code;
        dome.holder = request.client;
        dome.ended.reset();
        dome.leaseEnd = clock_.now() + request.lease;
    }
    leaseChanged_.notify_all();
    if (!renew || holderChanged || request.speeds) publish_state(dome);
    return {};
}

// With state_ held: the lease (if any) ends. Ended by another client, its holder's renewals
// are refused until it would have run out; ended by its holder, the holder's next move is a new
// press.
void Bridge::end_lease(Dome& dome, const std::string& client, const std::string& how) {
    if (dome.leaseEnd && !dome.holder.empty() && dome.holder != client) {
        dome.ended = EndedLease{dome.holder, dome.leaseCode, *dome.leaseEnd, how + " " + client};
    }
    dome.leaseEnd.reset();
    dome.holder.clear();
}

Outcome Bridge::stop(Dome& dome, const std::string& client) {
    std::lock_guard command(dome.command);
    {
        std::lock_guard lock(state_);
        if (finishing_) return {503, "the bridge is shutting down"};
    }
    // The host ends a running tour first.
    if (Outcome sent = control(dome, kStop, {}); sent.status != 200) return sent;
    {
        std::lock_guard lock(state_);
        end_lease(dome, client, "stopped by");
        dome.rest();
    }
    leaseChanged_.notify_all();
    publish_state(dome);
    return {};
}

Outcome Bridge::command(Dome& dome, uint32_t code, const std::vector<uint8_t>& param,
                        const std::string& client) {
    std::lock_guard command(dome.command);
    {
        std::lock_guard lock(state_);
        if (finishing_) return {503, "the bridge is shutting down"};
    }
    if (Outcome sent = control(dome, code, param); sent.status != 200) return sent;
    // A speed change or a tour stop leaves a running move under its lease; a tour, preset,
    // aux, reset and one-shot replace it: nothing is left to stop.
    if (code != kSetSpeed && code != kStopTour) {
        std::lock_guard lock(state_);
        end_lease(dome, client,
                  code == kStartTour ? "replaced by a tour from"
                                     : "replaced by " + word_for_code(code) + " from");
    }
    leaseChanged_.notify_all();
    publish_state(dome);
    return {};
}

void Bridge::expire(Dome& dome) {
    std::lock_guard command(dome.command);
    {
        std::lock_guard lock(state_);
        // Renewed or replaced while this thread waited for the dome.
        if (!dome.leaseEnd || *dome.leaseEnd > clock_.now() || finishing_) return;
        dome.rest();
    }
    control(dome, kStop, {});
    events_.publish("note", json{{"dome", dome.key}, {"text", "lease ran out: stop sent"}}.dump());
    publish_state(dome);
}

void Bridge::watch_leases() {
    std::unique_lock lock(state_);
    while (!finishing_) {
        auto wake = ServeClock::TimePoint::max();
        std::vector<Dome*> expired;
        const auto now = clock_.now();
        for (Dome* dome : domes_) {
            if (!dome->leaseEnd) continue;
            if (*dome->leaseEnd <= now) {
                expired.push_back(dome);
            } else {
                wake = std::min(wake, *dome->leaseEnd);
            }
        }
        if (!expired.empty()) {
            const auto hold = expiryHold_;
            lock.unlock();
            for (Dome* dome : expired) {
                if (hold) hold(dome->key);
                expire(*dome);
            }
            lock.lock();
            continue;
        }
        clock_.wait_until(leaseChanged_, lock, wake);
    }
    clock_.forget(leaseChanged_);
}

void Bridge::hold_expiry_with(std::function<void(const std::string& domeKey)> hold) {
    std::lock_guard lock(state_);
    expiryHold_ = std::move(hold);
}

void Bridge::publish_state(const Dome& dome) { events_.publish("state", dome_json(dome).dump()); }

std::optional<DomeRecord> Bridge::record_of(const Dome& dome) const {
    const std::shared_ptr<HostSession> session = session_of(*dome.line);
    if (!session) return std::nullopt;
    return session->host().record(dome.index);
}

json Bridge::dome_json(const Dome& dome) const {
    const std::shared_ptr<HostSession> session = session_of(*dome.line);
    json out = {{"key", dome.key},
                {"line", dome.line->config.lineNumber},
                {"address", dome.target.address},
                {"device_id", dome.target.deviceId},
                {"name", dome.names.name.empty() ? json(nullptr) : json(dome.names.name)}};
    json presets = json::object();
    for (const auto& [number, name] : dome.names.presets) presets[std::to_string(number)] = name;
    out["preset_names"] = presets;
    // A lost line's dome does nothing the bridge knows of: its host is gone with the line.
    DomeRecord record;
    if (session) {
        const uint16_t speeds = session->host().speed_word(dome.index);
        out["speeds"] = {{"first", speeds & 0xFF}, {"second", speeds >> 8}};
        record = session->host().record(dome.index);
    } else {
        out["speeds"] = nullptr;
    }
    out["reachable"] = session != nullptr;
    // Kept by the host rather than asked of the driver, whose tour handle changes under the
    // dome's command lock only: a tour ends only when told to.
    const bool tourRunning = record.touring;
    out["touring"] = tourRunning;
    const uint32_t code = record.activity;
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
    out["preset"] = code == kGotoPreset ? json(record.activityValue) : json(nullptr);
    out["aux"] = code == kAuxiliary ? json(record.activityValue) : json(nullptr);
    std::unique_lock lock(state_);
    if (dome.leaseEnd) {
        out["lease_ms_left"] = std::max<long long>(0, ms_between(clock_.now(), *dome.leaseEnd));
        out["holder"] = dome.holder;
    } else {
        out["lease_ms_left"] = nullptr;
        out["holder"] = nullptr;
    }
    lock.unlock();
    if (record.lastFrame) {
        const SentFrames& f = *record.lastFrame;
        out["last_frame"] = {{"time_ms", f.timeMs},
                             {"mode", mode_name(f.mode)},
                             {"hex", hex_bytes(f.bytes.data(), f.bytes.size())},
                             {"meaning", frames_meaning(f.bytes)}};
    } else {
        out["last_frame"] = nullptr;
    }
    out["keep_alive_ms"] = record.keepAliveMs ? json(*record.keepAliveMs) : json(nullptr);
    return out;
}

json Bridge::domes_json() const {
    json list = json::array();
    for (const Dome* dome : domes_) list.push_back(dome_json(*dome));
    return list;
}

json Bridge::line_json(const Line& line) const {
    json out = {{"line", line.config.lineNumber},
                {"device", line.config.device},
                {"domes", line.domes.size()}};
    const std::shared_ptr<HostSession> session = session_of(line);
    {
        std::lock_guard lock(state_);
        out["open"] = session != nullptr;
        out["error"] = line.down.empty() ? json(nullptr) : json(line.down);
    }
    if (!session) {
        out["failed"] = true;
        for (const char* figure :
             {"capacity_bytes_per_s", "load_bytes_per_s", "load", "offered_bytes_per_s",
              "carried_bytes_per_s", "bytes_written", "frames_waiting", "repeats_dropped",
              "direct_dropped"}) {
            out[figure] = nullptr;
        }
        return out;
    }
    const LineStats stats = session->line().stats();
    const double load = session->host().moving_load();
    out.update({{"capacity_bytes_per_s", stats.capacity},
                {"load_bytes_per_s", load},
                {"load", stats.capacity > 0 ? load / stats.capacity : 0.0},
                {"offered_bytes_per_s", stats.offered},
                {"carried_bytes_per_s", stats.carried},
                {"bytes_written", session->line().bytes_written()},
                {"frames_waiting", stats.framesWaiting},
                {"repeats_dropped", stats.repeatsDropped},
                {"direct_dropped", stats.directDropped},
                {"failed", session->line().failed()}});
    return out;
}

json Bridge::lines_json() const {
    json list = json::array();
    for (const auto& line : lines_) {
        bool finished = false;
        {
            std::lock_guard lock(state_);
            finished = line->finished;
        }
        if (!finished) list.push_back(line_json(*line));
    }
    return list;
}

std::size_t Bridge::finish() {
    {
        std::lock_guard lock(state_);
        if (finishing_ && !leaseWatcher_.joinable()) return 0;
        finishing_ = true;
        for (Dome* dome : domes_) dome->leaseEnd.reset();
    }
    leaseChanged_.notify_all();
    linesChanged_.notify_all();
    if (leaseWatcher_.joinable()) leaseWatcher_.join();
    if (lineKeeper_.joinable()) lineKeeper_.join();
    std::size_t stopped = 0;
    for (auto& line : lines_) {
        auto held = lock_commands(line->domes);
        std::shared_ptr<HostSession> session;
        std::string down;
        {
            std::lock_guard lock(state_);
            if (line->finished) continue;
            line->finished = true;
            session = std::move(line->session);
            down = line->down;
        }
        if (!session) {
            say(*line, "was down (" + down + "): its domes got no stop");
            continue;
        }
        const bool lost = session->line().failed();
        const std::size_t busy = session->finish("");
        // A stop for a lost line's domes never left: they are not counted as stopped.
        if (!lost) stopped += busy;
    }
    return stopped;
}

}  // namespace vesk::tool::serve
