/*
 * Runs the domes of every configured line through one host session per line, adding client leases,
 * preset parking and line recovery on two background threads. The constructor builds a Line for
 * each line config and a Dome for each target, opens each line, then starts the lease watcher and
 * the line keeper. A dome command takes the dome's command mutex first and state_ second. It calls
 * the line's session with state_ released, then records the lease and publishes the dome's state.
 * The watcher sends stop when a lease or a preset's travel time is due, the keeper closes lost
 * lines and retries closed ones, and finish joins both threads and drains each session once.
 */
#include "tools/serve/bridge.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "tools/wire/command_script.h"
#include "tools/line/console.h"
#include "tools/wire/frame_decoder.h"
#include "tools/serve/view_json.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
// How often keep_lines publishes the line views even when nothing has changed.
constexpr milliseconds kLineReportEvery{1000};
// How long a line that failed to open waits before the keeper tries it again, matching the "every
// second" in the note it prints.
constexpr milliseconds kReopenEvery{1000};

// Whole milliseconds from from to to, truncated toward zero; negative when to is earlier.
long long ms_between(Clock::TimePoint from, Clock::TimePoint to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// The locks of every dome of a line, so that no command is half done while the line changes.
template <class Domes>
std::vector<std::unique_lock<std::mutex>> lock_commands(Domes& domes) {
    // Locks are taken in the order of the line's dome vector and stay held until the returned
    // vector is cleared or destroyed.
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(domes.size());
    for (auto& dome : domes) held.emplace_back(dome->command);
    return held;
}

// The config's preset names by dome key, and how many a dome without names lists.
onvif::PresetDefaults preset_defaults(const ServeConfig& config) {
    onvif::PresetDefaults defaults;
    defaults.unnamedCount = config.onvif.unnamedPresets;
    // The loops index keys in the same order they walk lines and domes, so keys must hold one
    // entry per dome in that order; at() throws std::out_of_range if it runs short.
    const std::vector<std::string> keys = dome_keys(config);
    std::size_t next = 0;
    for (const LineConfig& line : config.lines) {
        for (const DomeTarget& target : line.domes) {
            const std::string& key = keys.at(next++);
            // A dome with no entry in its line's names gets nothing in named and is left to
            // unnamedCount.
            if (const auto named = line.names.find(target.address); named != line.names.end()) {
                defaults.named[key] = named->second.presets;
            }
        }
    }
    return defaults;
}

onvif::PresetNames load_presets(const ServeConfig& config) {
    // A failure reading the preset names file is rethrown as ConfigError with the same message.
    try {
        return onvif::PresetNames(config.onvif.presetsFile, config.onvif.homePreset,
                                  preset_defaults(config));
    } catch (const onvif::PresetNamesError& e) {
        throw ConfigError(e.what());
    }
}

}  // namespace

// A lease that another client's stop (or other command) ended before it ran out: its holder's
// renewals until then are refused, so the stop holds.
struct EndedLease {
    // The client whose lease was ended; only this client's moves are refused.
    std::string holder;
    // The move that lease carried: the same holder may still start a different move at once.
    uint32_t code = 0;
    // When the lease would have run out; from then on the holder's same move starts fresh.
    Clock::TimePoint until;
    std::string how;  // "stopped by CLIENT", ...
};

// What the dome does, its last frame and its keep-alive are in its line's host's record; the
// bridge keeps only who may move it and for how long.
struct Bridge::Dome {
    DomeTarget target;
    DomeNames names;
    // How long after a go-to-preset the watcher sends its stop; the constructor overrides it from
    // the line's presetTravel for this address.
    milliseconds presetTravel = kDefaultPresetTravel;
    Line* line = nullptr;
    std::size_t index = 0;  // in its line's DomeHost, whichever session holds it now
    std::string key;
    std::mutex command;  // one command at a time on this dome, leases included

    // Guarded by Bridge::state_.
    std::optional<Clock::TimePoint> leaseEnd;
    uint32_t leaseCode = 0;  // the move the lease keeps going
    std::string holder;      // the client whose lease moves the dome
    std::optional<EndedLease> ended;
    std::optional<Clock::TimePoint> parkAt;  // when a go-to-preset's repeat gets its stop

    // Clears only the lease; ended and parkAt survive, and callers reset them where they must go
    // too.
    void rest() {
        leaseEnd.reset();
        leaseCode = 0;
        holder.clear();
    }
};

// Turns a line session's callbacks into events: each sent frame becomes a "frame" event for the
// dome at its address, and each note goes through say.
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
    // Owns its domes; Bridge::domes_ only points into them, and the pointers stay valid because
    // each Dome sits in its own unique_ptr.
    std::vector<std::unique_ptr<Dome>> domes;

    // Guarded by Bridge::state_.
    std::shared_ptr<HostSession> session;  // null while the device is absent or lost
    bool lost = false;                     // the open line failed: the keeper closes it
    std::string down;                      // why it is not open
    Clock::TimePoint nextTry{};      // on the bridge's clock: when to try to open it again
    // Set once by finish; a finished line is skipped by any later finish and left out of
    // line_views.
    bool finished = false;

    // Linear search by bus address; null when no dome of this line has that address.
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
    // Frames for an address with no dome on this line produce no event.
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

// presets_ is built from config_, not from the parameter, which works because config_ is declared
// before it and is initialized first.
Bridge::Bridge(const ServeConfig& config, EventHub& events, Clock& clock)
    : config_(config), events_(events), clock_(clock), presets_(load_presets(config_)) {
    // Counts the dome targets that share each address across all lines, so that a key gets a line
    // prefix only when it is needed.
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
            if (auto travel = lineConfig.presetTravel.find(dome->target.address);
                travel != lineConfig.presetTravel.end()) {
                dome->presetTravel = travel->second;
            }
            dome->line = line.get();
            dome->index = i;
            dome->key = linesWithAddress[dome->target.address] == 1
                            ? std::to_string(dome->target.address)
                            : std::to_string(lineConfig.lineNumber) + "." +
                                  std::to_string(dome->target.address);
            // domes_ lists every dome in config order across lines; find, the watcher and views
            // all walk it.
            domes_.push_back(dome.get());
            line->domes.push_back(std::move(dome));
        }
        // The sink keeps a reference to the Line, which keeps its address because lines_ holds it
        // by unique_ptr.
        line->sink = std::make_unique<Sink>(*this, *line);
        lines_.push_back(std::move(line));
    }
    // Lines open before either thread starts; a line that fails here has its nextTry set, and the
    // keeper retries it.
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
    // The holds read the test's hooks at each call, so hooks set after a line opened still apply
    // to it.
    setup.holds = holds_of(line);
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
            // Only a reason that differs from the last one is printed, so a device that stays
            // absent gives one note rather than one each second.
            first = line.down != why;
            line.down = why;
            line.nextTry = clock_.now() + kReopenEvery;
        }
        if (first) say(line, why + "; trying again every second");
        return;
    }
    // A session whose line failed while opening is still installed, but is marked lost below so
    // that the keeper closes it on its next pass.
    const bool failedAlready = session->line().failed();
    // Whatever the domes were told before (by a bridge that crashed, say), they stop now.
    auto held = lock_commands(line.domes);
    // The command locks stay held through these stops and the install, so a command waiting on one
    // of these domes runs only after the reset and then uses the new session.
    for (std::size_t i = 0; i < line.domes.size(); ++i) session->host().control(i, kStop, {});
    {
        std::lock_guard lock(state_);
        line.session = session;
        // onLineLost may already have set lost during the stops; it is kept rather than
        // overwritten.
        line.lost = line.lost || failedAlready;
        if (!line.lost) line.down.clear();
        for (auto& dome : line.domes) {
            dome->rest();
            dome->parkAt.reset();
        }
    }
    // Released before say and publish_state, which take state_ themselves through view.
    held.clear();
    say(line, line.config.device + " open: stop sent to its " +
                  std::to_string(line.domes.size()) + " dome(s)");
    for (auto& dome : line.domes) publish_state(*dome);
    // The keeper may be asleep until its next report; this wakes it so it closes the failed line
    // now.
    if (failedAlready) linesChanged_.notify_all();
}

void Bridge::close_lost_line(Line& line) {
    std::shared_ptr<HostSession> session;
    std::string why;
    {
        // Taken with every dome's command lock: no command is using the session, and every
        // later one finds the line down.
        auto held = lock_commands(line.domes);
        std::lock_guard lock(state_);
        // Moving the session out makes every later session_of see the line as down, even before
        // the session is released.
        session = std::move(line.session);
        line.lost = false;
        why = line.down;
        // Due at once, so the keeper's next pass tries to reopen the line.
        line.nextTry = clock_.now();
        for (auto& dome : line.domes) {
            dome->rest();
            // A lease ended by another client no longer matters once the line is gone, so the
            // refusal is dropped with the lease.
            dome->ended.reset();
            dome->parkAt.reset();
        }
    }
    // Wakes the watcher so it drops the cleared due times from its wait.
    leaseChanged_.notify_all();
    // Released with no lock held, since a driver's Release may take seconds by its contract:
    // a command for this line's domes meanwhile finds the line down at once.
    session.reset();
    say(line, why + "; its domes are out of reach until it comes back");
    for (auto& dome : line.domes) publish_state(*dome);
    // Publishes every line's view at once, so clients see this line go down before the next
    // periodic report.
    events_.publish("line", lines_json(line_views()).dump());
}

void Bridge::reopen_line(Line& line) {
    // open_line catches only LineError; any other exception from it lands here and is retried on
    // the same one-second schedule.
    try {
        open_line(line);
    } catch (const std::exception& e) {  // the library, say, gone since the start
        {
            std::lock_guard lock(state_);
            line.nextTry = clock_.now() + kReopenEvery;
            line.down = e.what();
        }
        say(line, e.what());
    }
}

void Bridge::keep_lines() {
    auto nextReport = clock_.now();
    std::unique_lock lock(state_);
    while (!finishing_) {
        const auto now = clock_.now();
        // Collected under state_ and acted on without it: closing and opening take the command
        // locks, and doing that with state_ held would reverse the command-then-state order every
        // command uses.
        std::vector<Line*> lost;
        std::vector<Line*> closed;
        for (auto& line : lines_) {
            if (line->lost) lost.push_back(line.get());
            // A closed line is one with no session that is not waiting to be closed and whose
            // retry time has come.
            if (!line->session && !line->lost && line->nextTry <= now) closed.push_back(line.get());
        }
        if (!lost.empty() || !closed.empty() || now >= nextReport) {
            lock.unlock();
            for (Line* line : lost) close_lost_line(*line);
            for (Line* line : closed) reopen_line(*line);
            if (now >= nextReport) {
                events_.publish("line", lines_json(line_views()).dump());
                nextReport = now + kLineReportEvery;
            }
            lock.lock();
            // Rescans at once, since closing or opening may have changed other lines' state.
            continue;
        }
        // Sleeps until the earliest retry or report, or until a line is lost and notifies
        // linesChanged_.
        clock_.wait_until(linesChanged_, lock, next_try(lock, nextReport));
    }
    clock_.forget(linesChanged_);
}

// The lock argument only shows that the caller holds state_. A lost line still has its session
// until closed, so it adds no time here; the loop deals with it before ever waiting.
Clock::TimePoint Bridge::next_try(const std::unique_lock<std::mutex>& /*stateHeld*/,
                                       Clock::TimePoint nextReport) const {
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

std::string Bridge::lane_of(const std::string& key) {
    std::string why;
    const Dome* dome = find(key, why);
    // Domes of the same line share a lane; an unknown or ambiguous key gives the empty lane, and
    // its why is discarded.
    return dome == nullptr ? std::string() : "line " + std::to_string(dome->line->config.lineNumber);
}

std::shared_ptr<HostSession> Bridge::session_of(const Line& line) const {
    std::lock_guard lock(state_);
    // A lost line reports no session even before the keeper has moved it out, so commands stop at
    // once.
    return line.lost ? nullptr : line.session;
}

Outcome Bridge::control(Dome& dome, uint32_t code, const std::vector<uint8_t>& param) {
    std::shared_ptr<HostSession> session = session_of(*dome.line);
    // An idle line learns that its device went only when a write fails, after the answer: a
    // device no longer there is a lost line now, before the command is taken as sent.
    std::error_code error;
    // exists with an error_code does not throw; when the check itself fails, the device counts as
    // gone.
    if (session && !std::filesystem::exists(dome.line->config.device, error)) {
        {
            std::lock_guard lock(state_);
            dome.line->lost = true;
            dome.line->down = "lost: " + dome.line->config.device + " is gone";
        }
        linesChanged_.notify_all();
        // Dropping the local reference makes the command below answer LineDown.
        session.reset();
    }
    if (!session) {
        std::lock_guard lock(state_);
        return {CommandResult::LineDown, dome.line->name() + " is down (" + dome.line->down +
                                             "): dome " + dome.key +
                         " is out of reach"};
    }
    // Runs with no bridge lock held; the host addresses the dome by its index in the line, not by
    // its bus address.
    const int32_t status = session->host().control(dome.index, code, param);
    if (status == kHandled) return {};
    if (status == kTourNotStarted) {
        return {CommandResult::TourNotStarted, "the driver could not start the tour's worker"};
    }
    return {CommandResult::DriverRefused, "the driver refused " + word_for_code(code) +
                                              " (status " + std::to_string(status) + ")"};
}

// The StateHeld argument only shows that state_ is held. If client A holds a move until t=1000 and
// B stops the dome at t=400, then A's same move at t=600 is EndedByAnother, a different move from
// A at t=600 passes, and A's same move at t=1000 starts fresh.
Outcome Bridge::refuse_move(const StateHeld& /*held*/, const Dome& dome,
                            const MoveRequest& request) const {
    if (finishing_) return {CommandResult::ShuttingDown, "the bridge is shutting down"};
    // take skips both lease checks: it overrides another client's live lease and also an ended
    // one.
    if (request.take) return {};
    const auto now = clock_.now();
    // A live lease of the asking client itself never refuses.
    if (dome.leaseEnd && *dome.leaseEnd > now && dome.holder != request.client) {
        return {CommandResult::HeldByAnother, "dome " + dome.key + " is held by " + dome.holder +
                                                  " for another " +
                                                  std::to_string(ms_between(now, *dome.leaseEnd)) +
                                                  " ms"};
    }
    const auto& ended = dome.ended;
    if (ended && ended->holder == request.client && ended->code == request.code &&
        now < ended->until) {
        return {CommandResult::EndedByAnother, word_for_code(request.code) + " on dome " +
                                                   dome.key + " " + ended->how +
                                                   ": press again to move"};
    }
    return {};
}

Outcome Bridge::apply_speeds(Dome& dome, const Speeds& speeds) {
    const std::shared_ptr<HostSession> session = session_of(*dome.line);
    // Sends nothing; with the line down, control returns the LineDown outcome with its message.
    if (!session) return control(dome, kSetSpeed, {});  // says the line is down
    const int first = speed_step_of(speeds.first);
    const int second = speed_step_of(speeds.second);
    const uint16_t word = session->host().speed_word(dome.index);
    // The host's speed word holds first in its low byte and second in its high byte, so asking
    // again for the speeds already set sends nothing and publishes no note.
    if ((word & 0xFF) == first && (word >> 8) == second) return {};
    Outcome set =
        control(dome, kSetSpeed, {static_cast<uint8_t>(first), static_cast<uint8_t>(second)});
    if (set.ok()) {
        events_.publish("note", json{{"dome", dome.key},
                                     {"text", "speeds " + std::to_string(first) + " %, " +
                                                  std::to_string(second) + " %"}}
                                    .dump());
    }
    return set;
}

Outcome Bridge::move(Dome& dome, const MoveRequest& request) {
    std::lock_guard command(dome.command);
    // record_of takes state_ itself through session_of, so the record is read before this function
    // takes state_.
    const std::optional<DomeRecord> record = record_of(dome);
    bool renew = false;
    {
        std::lock_guard lock(state_);
        if (Outcome refused = refuse_move(lock, dome, request); !refused.ok()) return refused;
        // A renewal is the same activity under a live lease of the same holder: no frame is sent,
        // and only leaseEnd moves. A 1000 ms lease started at t=0 and renewed at t=800 runs to
        // t=1800.
        renew = record && record->activity == request.code && dome.leaseEnd.has_value() &&
                *dome.leaseEnd > clock_.now() && dome.holder == request.client;
    }
    if (request.speeds) {
        // Before the move, so that its first frame carries them.
        if (Outcome set = apply_speeds(dome, *request.speeds); !set.ok()) return set;
    }
    if (!renew) {
        // A new press stops a running tour first; only the move's own outcome decides the result.
        if (record && record->touring) control(dome, kStopTour, {});
        if (Outcome sent = control(dome, request.code, {}); !sent.ok()) return sent;
    }
    bool holderChanged = false;
    {
        std::lock_guard lock(state_);
        holderChanged = dome.holder != request.client;
        dome.leaseCode = request.code;
        dome.holder = request.client;
        dome.ended.reset();
        // A pending preset stop is dropped so that it cannot halt this move.
        dome.parkAt.reset();
        // Measured from now, not from the old end, so each renewal gives a full lease.
        dome.leaseEnd = clock_.now() + request.lease;
    }
    // Wakes the watcher so it waits for the new end.
    leaseChanged_.notify_all();
    // A plain renewal by the same holder with no speeds publishes nothing.
    if (!renew || holderChanged || request.speeds) publish_state(dome);
    return {};
}

// The lease (if any) ends. Ended by another client, its holder's renewals
// are refused until it would have run out; ended by its holder, the holder's next move is a new
// press.
void Bridge::end_lease(const StateHeld& /*held*/, Dome& dome, const std::string& client,
                       const std::string& how) {
    // A lease ended by its own holder, or no lease at all, leaves ended as it was; otherwise how
    // reads like "stopped by B".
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
        if (finishing_) return {CommandResult::ShuttingDown, "the bridge is shutting down"};
    }
    // The host ends a running tour first.
    if (Outcome sent = control(dome, kStop, {}); !sent.ok()) return sent;
    {
        std::lock_guard lock(state_);
        end_lease(lock, dome, client, "stopped by");
        // rest also clears leaseCode, which end_lease leaves set.
        dome.rest();
        dome.parkAt.reset();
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
        if (finishing_) return {CommandResult::ShuttingDown, "the bridge is shutting down"};
    }
    // A failed command leaves the lease, holder and parkAt untouched.
    if (Outcome sent = control(dome, code, param); !sent.ok()) return sent;
    // A speed change or a tour stop leaves a running move under its lease; a tour, preset,
    // aux, reset and one-shot replace it: nothing is left to stop.
    if (code != kSetSpeed && code != kStopTour) {
        std::lock_guard lock(state_);
        end_lease(lock, dome, client,
                  code == kStartTour ? "replaced by a tour from"
                                     : "replaced by " + word_for_code(code) + " from");
        dome.parkAt.reset();
        // The reset comes first, so asking for a preset again moves its stop to presetTravel after
        // the new request.
        if (code == kGotoPreset) dome.parkAt = clock_.now() + dome.presetTravel;
    }
    // For a speed change or tour stop the lease is unchanged, and waking the watcher only makes it
    // compute the same due time again.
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
        // No EndedLease is recorded: the holder's next press of the same move starts a new lease.
        dome.rest();
    }
    control(dome, kStop, {});
    events_.publish("note", json{{"dome", dome.key}, {"text", "lease ran out: stop sent"}}.dump());
    publish_state(dome);
}

void Bridge::park(Dome& dome) {
    std::lock_guard command(dome.command);
    {
        std::lock_guard lock(state_);
        // Another command came first, or the preset was asked again and has its own time.
        if (!dome.parkAt || *dome.parkAt > clock_.now() || finishing_) return;
        dome.parkAt.reset();
    }
    // When the stop fails nothing is published, but parkAt is already cleared, so no second try
    // follows.
    if (!control(dome, kStop, {}).ok()) return;
    events_.publish("note", json{{"dome", dome.key}, {"text", "at its preset: stop sent"}}.dump());
    publish_state(dome);
}

namespace {

// With state_ held: a dome whose time has come goes to due; otherwise when it comes (never
// without a time).
template <class Dome>
Clock::TimePoint sort_due(const std::optional<Clock::TimePoint>& at,
                               Clock::TimePoint now, Dome* dome, std::vector<Dome*>& due) {
    // No time means never due; a future time is when it comes due; a past or present time puts the
    // dome in due and adds nothing to the wake time.
    if (!at) return Clock::TimePoint::max();
    if (*at > now) return *at;
    due.push_back(dome);
    return Clock::TimePoint::max();
}

}  // namespace

void Bridge::watch_leases() {
    std::unique_lock lock(state_);
    while (!finishing_) {
        std::vector<Dome*> expired;
        std::vector<Dome*> parked;
        const auto now = clock_.now();
        auto wake = Clock::TimePoint::max();
        for (Dome* dome : domes_) {
            // parkAt and leaseEnd are checked separately, so one dome can land in both lists on
            // one pass.
            wake = std::min(wake, sort_due(dome->parkAt, now, dome, parked));
            wake = std::min(wake, sort_due(dome->leaseEnd, now, dome, expired));
        }
        if (!expired.empty() || !parked.empty()) {
            // Copied under state_, so a test can replace the hook while the watcher runs it.
            const auto hold = expiryHold_;
            lock.unlock();
            for (Dome* dome : expired) {
                // Runs with no lock held, after the dome was found expired and before expire takes
                // its command lock, which is where a renewal can still slip in.
                if (hold) hold(dome->key);
                expire(*dome);
            }
            for (Dome* dome : parked) park(*dome);
            lock.lock();
            continue;
        }
        // With no due time, wake is TimePoint::max and the watcher sleeps until a command notifies
        // leaseChanged_.
        clock_.wait_until(leaseChanged_, lock, wake);
    }
    clock_.forget(leaseChanged_);
}

void Bridge::hold_expiry_with(std::function<void(const std::string& domeKey)> hold) {
    std::lock_guard lock(state_);
    // Taken under state_ because the watcher copies it under state_.
    expiryHold_ = std::move(hold);
}

void Bridge::hold_sends_with(std::function<void(const std::string&, uint32_t)> hold) {
    std::lock_guard lock(holdsMutex_);
    sendHold_ = std::move(hold);
}

void Bridge::hold_releases_with(std::function<void(const std::string&)> hold) {
    std::lock_guard lock(holdsMutex_);
    releaseHold_ = std::move(hold);
}

HostHolds Bridge::holds_of(Line& line) {
    HostHolds holds;
    holds.beforeSend = [this, &line](uint16_t address, uint32_t mode) {
        std::unique_lock lock(holdsMutex_);
        // Copied and unlocked before the call, so a hook can block for long without blocking the
        // setters.
        const auto hold = sendHold_;
        lock.unlock();
        // Frames for an address with no dome on this line run no hook.
        if (const Dome* dome = line.at_address(address); hold && dome != nullptr) hold(dome->key, mode);
    };
    holds.beforeRelease = [this, &line](uint16_t address) {
        std::unique_lock lock(holdsMutex_);
        const auto hold = releaseHold_;
        lock.unlock();
        if (const Dome* dome = line.at_address(address); hold && dome != nullptr) hold(dome->key);
    };
    return holds;
}

// view takes the locks it needs, so callers must not hold state_.
void Bridge::publish_state(const Dome& dome) { events_.publish("state", dome_json(view(dome)).dump()); }

std::optional<DomeRecord> Bridge::record_of(const Dome& dome) const {
    const std::shared_ptr<HostSession> session = session_of(*dome.line);
    if (!session) return std::nullopt;
    return session->host().record(dome.index);
}

DomeView Bridge::view(const Dome& dome) const {
    DomeView out;
    out.key = dome.key;
    out.line = dome.line->config.lineNumber;
    out.address = dome.target.address;
    out.deviceId = dome.target.deviceId;
    out.name = dome.names.name;
    out.presetNames = presets_.of(dome.key);
    // A lost line's dome does nothing the bridge knows of: its host is gone with the line.
    if (const std::shared_ptr<HostSession> session = session_of(*dome.line)) {
        out.reachable = true;
        const uint16_t word = session->host().speed_word(dome.index);
        // Low byte first, high byte second, as apply_speeds compares them.
        out.speeds = Speeds{word & 0xFF, word >> 8};
        // Kept by the host rather than asked of the driver, whose tour handle changes under
        // the dome's command lock only: a tour ends only when told to.
        DomeRecord record = session->host().record(dome.index);
        out.activity = record.activity;
        out.activityValue = record.activityValue;
        out.touring = record.touring;
        out.lastFrame = std::move(record.lastFrame);
        out.keepAliveMs = record.keepAliveMs;
    }
    std::lock_guard lock(state_);
    if (dome.leaseEnd) {
        out.holder = dome.holder;
        // Clamped at zero: a lease past its end that the watcher has not yet expired shows 0 ms.
        out.leaseLeft = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                                      *dome.leaseEnd - clock_.now()));
    }
    return out;
}

std::vector<DomeView> Bridge::views() const {
    std::vector<DomeView> out;
    out.reserve(domes_.size());
    // Each dome's view is taken on its own, so the list is no single snapshot across domes.
    for (const Dome* dome : domes_) out.push_back(view(*dome));
    return out;
}

LineView Bridge::line_view(const Line& line) const {
    LineView out;
    out.line = line.config.lineNumber;
    out.device = line.config.device;
    out.domes = line.domes.size();
    const std::shared_ptr<HostSession> session = session_of(line);
    {
        std::lock_guard lock(state_);
        // A lost line whose session has not yet been closed shows as not open, because session_of
        // returns null for it.
        out.open = session != nullptr;
        out.down = line.down;
    }
    if (!session) return out;
    LineFigures figures;
    figures.stats = session->line().stats();
    figures.load = session->host().moving_load();
    figures.bytesWritten = session->line().bytes_written();
    figures.failed = session->line().failed();
    out.figures = std::move(figures);
    return out;
}

std::vector<LineView> Bridge::line_views() const {
    std::vector<LineView> out;
    for (const auto& line : lines_) {
        bool finished = false;
        {
            std::lock_guard lock(state_);
            finished = line->finished;
        }
        // Lines that finish has drained are left out.
        if (!finished) out.push_back(line_view(*line));
    }
    return out;
}

std::size_t Bridge::finish() {
    {
        std::lock_guard lock(state_);
        // Once the threads have been joined, a repeat call returns 0 at once, so the destructor
        // after an explicit finish does nothing.
        if (finishing_ && !leaseWatcher_.joinable()) return 0;
        finishing_ = true;
        for (Dome* dome : domes_) {
            // With no due times left, the watcher finds nothing to expire or park before it sees
            // finishing_.
            dome->leaseEnd.reset();
            dome->parkAt.reset();
        }
    }
    leaseChanged_.notify_all();
    linesChanged_.notify_all();
    // Both threads are joined before any session is drained, so neither opens nor closes a line
    // during the drain.
    if (leaseWatcher_.joinable()) leaseWatcher_.join();
    if (lineKeeper_.joinable()) lineKeeper_.join();
    std::size_t stopped = 0;
    for (auto& line : lines_) {
        // Holding the line's command locks means no command is inside the session while it is
        // taken away.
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
        // The session's finish returns how many of its domes it counts as busy, and that number is
        // added to the stopped total.
        const std::size_t busy = session->finish("");
        // A stop for a lost line's domes never left: they are not counted as stopped.
        if (!lost) stopped += busy;
    }
    return stopped;
}

}  // namespace vesk::tool::serve
