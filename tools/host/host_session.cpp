/*
 * Opens a host session on one serial line and runs command scripts against it. The constructor
 * loads the driver library, lays the user's overrides over the library's line settings, opens the
 * port with them, optionally records each written frame to a capture file, creates the domes and
 * starts a thread that reads the line only to notice when it goes away. finish stops the domes
 * that still move, drains the line and prints its report, and the destructor calls it if nobody
 * did. run_steps walks the script, and every early exit goes through stop_signal, whose first exit
 * code it returns.
 */
#include "tools/host/host_session.h"

#include <cstdio>

#include "tools/line/console.h"
#include "tools/wire/frame_decoder.h"
#include "tools/wire/line_load.h"
#include "tools/line/line_report.h"
#include "tools/host/stop_signal.h"

namespace vesk::tool {
namespace {

// "dome   1": the same width as in the frame lines, so that the columns line up.
std::string dome_label(uint16_t address) {
    // %3u pads the address to three columns, so address 7 gives "dome   7"; a longer address
    // widens the label and is not cut.
    char text[16];
    std::snprintf(text, sizeof text, "dome %3u", address);
    return text;
}

// "<prefix><time>  <text>": how each line about the session starts.
std::string stamped(const std::string& prefix, const std::string& text) {
    std::string line = prefix;
    line.append(timestamp()).append("  ").append(text);
    return line;
}

}  // namespace

std::string frame_line(const SentFrames& frames) {
    char head[64];
    // The time is printed in seconds with three decimals in eight columns, so timeMs 1234 becomes
    // "   1.234". The mode is padded to six columns and the hex to 35, so the lines of different
    // frames keep their columns, and a remark, when set, trails after "  <- ".
    std::snprintf(head, sizeof head, "%8.3f  dome %3u  %-6s  ", frames.timeMs / 1000.0,
                  frames.address, mode_name(frames.mode).c_str());
    char hex[48];
    std::snprintf(hex, sizeof hex, "%-35s",
                  hex_bytes(frames.bytes.data(), frames.bytes.size()).c_str());
    return head + std::string(hex) + "  " + frames_meaning(frames.bytes) +
           (frames.remark.empty() ? "" : "  <- " + frames.remark);
}

void ConsoleSink::sent(const SentFrames& frames) { print_line(prefix_ + frame_line(frames)); }

void ConsoleSink::note(const std::string& text) { print_line(prefix_ + timestamp() + "  " + text); }

HostSession::HostSession(const HostSetup& setup, FrameSink& sink) {
    library_ = std::make_unique<DriverLibrary>(find_library(setup.library));
    settings_ = setup.overrides.applied_to(library_->line_settings());
    line_ = std::make_unique<SerialLine>(open_port(setup.device, settings_), setup.device,
                                         settings_);
    if (setup.onLineLost) {
        line_->on_failure(setup.onLineLost);
    } else {
        // Without a caller's handler, losing the line raises the stop with exit code 1, which
        // wakes any wait in run_steps and ends the script.
        line_->on_failure([](const std::string& why) { stop_signal::raise("lost the line " + why, 1); });
    }
    if (!setup.capture.empty()) {
        capture_ = std::make_unique<CaptureFile>(setup.capture, CaptureFile::Direction::Sent,
                                                 setup.device, settings_);
        // The callback keeps a raw pointer to the capture file. That pointer stays valid because
        // the destructor resets line_ in its body, and capture_ is only destroyed with the members
        // afterwards.
        line_->on_written([capture = capture_.get()](const ScheduledFrame& frame) {
            capture->add(frame.bytes, elapsed_ms());
        });
    }
    host_ = std::make_unique<DomeHost>(*library_, *line_, setup.lineNumber, sink);
    host_->hold_with(setup.holds);
    for (const DomeTarget& dome : setup.domes) host_->add_dome(dome);
    // Domes of this protocol never answer: the line is read only to notice at once when it
    // goes away (an adapter unplugged, the far end closed), even while nothing is being sent.
    watcher_ = std::thread([this, &sink] {
        // The thread uses line_ and sink until stop_watching joins it, so sink must outlive finish
        // or the destructor. The count is used only so that the note below goes out once, on the
        // first bytes; a read that returns zero leaves it at zero.
        uint64_t unexpected = 0;
        uint8_t buffer[256];
        // watching_ is checked again each time read returns, so stop_watching waits at most for
        // the read in progress to end.
        while (watching_) {
            const long n = line_->read(buffer, sizeof buffer, 100);
            if (n < 0) return;  // the line's failure handler has raised the stop
            if (n > 0 && unexpected == 0) {
                sink.note("the line carries bytes towards the host; domes of this protocol never "
                          "answer, so they are ignored");
            }
            unexpected += static_cast<uint64_t>(n);
        }
    });
}

HostSession::~HostSession() {
    // finish runs first unless the caller already ran it. The watcher is then joined before line_
    // is reset, because its thread still reads the line.
    if (!finished_) finish("");
    host_.reset();
    stop_watching();
    line_.reset();
    library_.reset();
}

void HostSession::stop_watching() {
    watching_ = false;
    if (watcher_.joinable()) watcher_.join();
}

std::size_t HostSession::finish(const std::string& prefix) {
    finished_ = true;
    std::vector<uint16_t> stopping;
    if (host_) {
        // The moving domes are collected before stop_moving, so the drain report can name them and
        // their count can be returned.
        for (std::size_t i = 0; i < host_->dome_count(); ++i) {
            if (host_->record(i).moving) {
                stopping.push_back(host_->target(i).address);
                print_line(prefix + timestamp() + "  " + dome_label(host_->target(i).address) +
                           "  still moving: sending stop");
            }
        }
        host_->stop_moving();
        host_->release_all();
    }
    if (line_) {
        // The drain outcome lets drain_report say whether the stops for the domes named above may
        // not have left the wire.
        const DrainOutcome outcome = line_->drain(drain_bound(*line_));
        for (const std::string& text : line_report(line_->stats())) print_line(stamped(prefix, text));
        for (const std::string& text : drain_report(outcome, stopping, *line_)) {
            print_line(stamped(prefix, text));
        }
    }
    stop_watching();
    return stopping.size();
}

void check_selections(const std::vector<Step>& steps, const std::vector<DomeTarget>& domes) {
    for (const Step& step : steps) {
        // A Select without a dome selects every dome, so it needs no check. The first unknown
        // address throws, quoting the step as written.
        if (step.kind != Step::Kind::Select || !step.dome) continue;
        bool known = false;
        for (const DomeTarget& dome : domes) known = known || dome.address == *step.dome;
        if (!known) {
            throw ScriptError("'" + step.text + "' selects dome " + std::to_string(*step.dome) +
                              ", which is not given with --address or --dome");
        }
    }
}

namespace {

// Hands one command to every selected dome, in order; the first refusal raises the stop.
void control_selected(HostSession& session, const Step& step, std::optional<uint16_t> selected,
                      const std::string& prefix) {
    DomeHost& host = session.host();
    for (std::size_t i = 0; i < host.dome_count(); ++i) {
        const uint16_t address = host.target(i).address;
        if (selected && *selected != address) continue;
        std::string said = dome_label(address);
        said.append("  > ").append(step.text).append(" (code ").append(std::to_string(step.code));
        print_line(stamped(prefix, said.append(")")));
        const int32_t status = host.control(i, step.code, step.param);
        // The first refusal raises the stop with exit code 1 and skips the domes after it;
        // run_steps sees the stop before its next step.
        if (status != kHandled) {
            stop_signal::raise("dome " + std::to_string(address) + " refused '" + step.text +
                                   "' (status " + std::to_string(status) + ")",
                               1);
            return;
        }
        // Tying the check to one index means the dwell warning prints at most once per step.
        if (step.code == kStartTour && i == 0) {
            const std::string warning = tour_dwell_warning(step.param, session.settings());
            if (!warning.empty()) print_line(stamped(prefix, warning));
        }
    }
}

// Says so when the moving domes come to need more of the line than it carries.
void warn_when_overloaded(double load, double capacity, bool wasOverloaded,
                          const std::string& prefix) {
    // Warns only on the change into overload. With capacity 960, a load of 1200 warns once, a
    // second command still at 1200 stays quiet, and after the load falls to 800 a later rise warns
    // again.
    if (load <= capacity || wasOverloaded) return;
    char text[256];
    std::snprintf(text, sizeof text,
                  "warning: the moving domes need %.0f bytes/s, more than the line "
                  "carries (%.0f): their repeats take turns, so each dome's "
                  "keep-alive comes less often than every 200 ms",
                  load, capacity);
    print_line(prefix + timestamp() + "  " + text);
}

}  // namespace

int run_steps(HostSession& session, const std::vector<Step>& steps, const std::string& prefix) {
    const double capacity = line_capacity(session.settings());
    bool overloaded = false;
    std::optional<uint16_t> selected;
    for (const Step& step : steps) {
        // Checked before every step, so a stop raised by a command, a signal or a lost line ends
        // the script before the next step starts.
        if (stop_signal::raised()) break;
        switch (step.kind) {
        case Step::Kind::Select:
            // A Select without a dome empties the selection, so later commands go to every dome
            // again.
            selected = step.dome;
            print_line(prefix + timestamp() + "  > " + step.text);
            break;
        case Step::Kind::Wait:
            print_line(prefix + timestamp() + "  > " + step.text);
            // The wait goes through stop_signal, so Ctrl-C or a lost line cuts it short instead of
            // letting it run out.
            stop_signal::wait_for(step.wait);
            break;
        case Step::Kind::Control: {
            control_selected(session, step, selected, prefix);
            const double load = session.host().moving_load();
            warn_when_overloaded(load, capacity, overloaded, prefix);
            overloaded = load > capacity;
            break;
        }
        }
    }
    if (stop_signal::raised()) {
        print_line(prefix + timestamp() + "  stopping: " + stop_signal::reason());
        return stop_signal::exit_code();
    }
    return 0;
}

}  // namespace vesk::tool
