// The domes behind the HTTP front: one host session per line, what each dome is doing, who holds
// it, and the leases. A move from the network lasts its lease unless its holder renews it; when
// it runs out the bridge sends stop, so a client that vanishes leaves nothing moving. A stop from
// another client ends every lease on the dome, and the holder's renewals of the ended lease are
// refused; the holder's own stop just ends it.
// A go-to-preset repeats on the line until a stop: once the dome has had its preset travel time
// to get there, and nothing else was sent to it since, the bridge sends that stop and the line
// is quiet while the dome stays parked.
// Each line lives apart: one that is absent or lost is retried every second while the others go
// on, and every dome gets a stop whenever its line opens.
#ifndef VESK_TOOLS_SERVE_BRIDGE_H
#define VESK_TOOLS_SERVE_BRIDGE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/host/dome_record.h"
#include "tools/host/host_session.h"
#include "tools/onvif/preset_names.h"
#include "tools/serve/event_hub.h"
#include "tools/clock/clock.h"
#include "tools/serve/serve_config.h"
#include "tools/serve/speed_steps.h"

namespace vesk::tool::serve {

// What a dome command came to. A front answers from the result (the HTTP API with a status,
// ONVIF with a fault), never from the message, which is for people.
enum class CommandResult {
    Done,
    HeldByAnother,   // another client's lease on the dome is live
    EndedByAnother,  // a renewal of the client's lease that another client's stop ended
    LineDown,        // the dome's line is absent or lost
    DriverRefused,   // the driver library refused the command
    TourNotStarted,  // the driver could not start the tour's worker
    ShuttingDown,
};

struct Outcome {
    CommandResult result = CommandResult::Done;
    std::string message;  // empty when done

    bool ok() const { return result == CommandResult::Done; }
};

// Speeds a move may carry, percent.
struct Speeds {
    int first = 0;
    int second = 0;
};

// What a dome is, what it does and who holds it: what every front reads and shows its own way.
struct DomeView {
    std::string key;  // how clients name it: "ADDR", or "LINE.ADDR" on several lines
    uint32_t line = 0;
    uint16_t address = 0;
    uint64_t deviceId = 0;
    std::string name;  // empty: none configured
    onvif::PresetList presetNames;
    bool reachable = false;        // its line is open
    std::optional<Speeds> speeds;  // the driver's, while reachable
    uint32_t activity = 0;         // the code of what it does last (0: nothing since its stop)
    int activityValue = -1;        // the preset or aux number of that activity
    bool touring = false;
    std::optional<std::string> holder;  // the client whose lease moves it
    std::optional<std::chrono::milliseconds> leaseLeft;  // while it has a holder
    std::optional<SentFrames> lastFrame;
    std::optional<double> keepAliveMs;  // the gap between repeats, while they come
};

// How an open line carries its load.
struct LineFigures {
    LineStats stats;
    double load = 0;  // bytes per second the moving domes' repeats take
    uint64_t bytesWritten = 0;
    bool failed = false;
};

struct LineView {
    uint32_t line = 0;
    std::string device;
    std::size_t domes = 0;
    bool open = false;
    std::string down;                    // why it is not open, or what failed; empty: nothing
    std::optional<LineFigures> figures;  // while open
};

struct MoveRequest {
    uint32_t code = 0;  // a direction (1-8) or lens command (10-15)
    std::chrono::milliseconds lease{1000};
    std::string client;  // who asks; the holder of the lease it starts
    bool take = false;   // take the dome over from another client's live lease
    std::optional<Speeds> speeds;
};

class Bridge {
public:
    struct Dome;

    // The starting thread; blocks while it opens the lines. Loads the library and opens every
    // line it can; a line whose device is absent is retried. Sends stop to every dome of each
    // line it opens. Throws LibraryError, and ConfigError when the file of preset names cannot
    // be read.
    Bridge(const ServeConfig& config, EventHub& events, Clock& clock = machine_clock());
    // Ends the leases and stops what still moves (finish, if not done yet); blocks as finish.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // "ADDR" when only one line has that address, or "LINE.ADDRESS". Null, with why, when none.
    // Any thread; never blocks.
    Dome* find(const std::string& key, std::string& why);
    // The worker lane of a request for the dome with that key: its line's, so that what waits
    // on one line (a device, a tour's worker, a driver's release) delays no other line; "" when
    // there is no such dome. Any thread; never blocks.
    std::string lane_of(const std::string& key);

    // The dome commands: a worker thread, never the network thread (they may wait for the
    // line, the driver, or a tour's worker: up to about a second by the library's bound).
    // Starts the move or renews its lease (the same command from the holder sends nothing new).
    // HeldByAnother while another client's lease is live (unless take), EndedByAnother for a
    // renewal of a lease another client's stop ended.
    Outcome move(Dome& dome, const MoveRequest& request);
    // Stop (and the tour, if one runs); ends the dome's lease, whoever holds it.
    Outcome stop(Dome& dome, const std::string& client);
    // Any other command: preset, aux, reset, one-shot, speeds, tour start and stop.
    Outcome command(Dome& dome, uint32_t code, const std::vector<uint8_t>& param,
                    const std::string& client);

    // The clock every front of this bridge decides by. Any thread.
    Clock& clock() const { return clock_; }

    // The names of the domes' presets: the config's, with what clients changed. Any thread;
    // the store takes its own lock.
    onvif::PresetNames& presets() { return presets_; }

    // The views: any thread but the network thread (they ask the driver for its speeds, which
    // waits while a command of that dome is under way).
    DomeView view(const Dome& dome) const;
    std::vector<DomeView> views() const;
    // The lines, but those already finished.
    std::vector<LineView> line_views() const;

    // Any thread, once the fronts are stopped; blocks while the lines drain. Stops every dome
    // that moves or tours; returns how many were stopped. Nothing is sent afterwards.
    std::size_t finish();

    // Any thread. For tests: runs on the lease watcher once it has decided that a dome's lease ran out and
    // before it takes the dome, the window in which a renewal can still land.
    void hold_expiry_with(std::function<void(const std::string& domeKey)> hold);
    // Any thread. For tests: runs in the driver's send function, on the sending thread, before a
    // frame of the dome goes to its line: a hold there is a device that takes nothing or a tour's
    // worker stuck in its send, while the driver holds the dome's lock.
    void hold_sends_with(std::function<void(const std::string& domeKey, uint32_t mode)> hold);
    // Any thread. For tests: runs right before a dome's driver object is released (a Release
    // may take seconds by its contract), on the thread that releases it.
    void hold_releases_with(std::function<void(const std::string& domeKey)> hold);

private:
    struct Line;
    class Sink;

    void watch_leases();
    void keep_lines();
    void open_line(Line& line);
    void reopen_line(Line& line);
    using StateHeld = std::lock_guard<std::mutex>;
    // When the line keeper has something to do next.
    Clock::TimePoint next_try(const std::unique_lock<std::mutex>& stateHeld,
                                   Clock::TimePoint nextReport) const;
    void close_lost_line(Line& line);
    void expire(Dome& dome);
    void park(Dome& dome);
    void end_lease(const StateHeld& held, Dome& dome, const std::string& client,
                   const std::string& how);
    Outcome refuse_move(const StateHeld& held, const Dome& dome, const MoveRequest& request) const;
    Outcome apply_speeds(Dome& dome, const Speeds& speeds);
    void publish_state(const Dome& dome);
    // The holds a line's host calls: the test's, once it sets them.
    HostHolds holds_of(Line& line);
    void say(const Line& line, const std::string& text);
    LineView line_view(const Line& line) const;
    std::shared_ptr<HostSession> session_of(const Line& line) const;
    // The dome's record in its line's host; none while the line is down.
    std::optional<DomeRecord> record_of(const Dome& dome) const;
    Outcome control(Dome& dome, uint32_t code, const std::vector<uint8_t>& param);

    ServeConfig config_;
    EventHub& events_;
    Clock& clock_;
    onvif::PresetNames presets_;
    std::vector<std::unique_ptr<Line>> lines_;
    std::vector<Dome*> domes_;

    // Guards the fields of every Dome and Line that the sinks, the threads and the front share.
    mutable std::mutex state_;
    std::condition_variable leaseChanged_;
    std::condition_variable linesChanged_;
    bool finishing_ = false;
    std::function<void(const std::string&)> expiryHold_;
    // A test's holds, apart from state_: a send is held with the driver's dome lock taken.
    mutable std::mutex holdsMutex_;
    std::function<void(const std::string&, uint32_t)> sendHold_;
    std::function<void(const std::string&)> releaseHold_;
    std::thread leaseWatcher_;
    std::thread lineKeeper_;
};

}  // namespace vesk::tool::serve

#endif
