// A host session on one line: the library, the line, the domes, and the way out that stops
// every moving dome first. Shared by `run`, `joystick` and `demo`.
#ifndef VESK_TOOLS_HOST_HOST_SESSION_H
#define VESK_TOOLS_HOST_HOST_SESSION_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/line/capture_file.h"
#include "tools/wire/command_script.h"
#include "tools/host/dome_host.h"
#include "tools/host/driver_library.h"
#include "tools/line/serial_line.h"

namespace vesk::tool {

struct HostSetup {
    std::string library;  // empty: the default
    std::string device;
    uint32_t lineNumber = 1;
    std::vector<DomeTarget> domes;
    LineOverrides overrides;  // --baud, --parity, ... over the library's defaults
    std::string capture;  // file for the bytes as they leave, or empty
    // Called once, on a line thread, when the line fails; empty: the stop is raised, which
    // ends the program.
    std::function<void(const std::string&)> onLineLost;
    HostHolds holds;  // for tests
};

// One line about frames that left the library: time, dome, mode, bytes, meaning.
std::string frame_line(const SentFrames& frames);

// Prints every frame that leaves the library as one line (frame_line).
class ConsoleSink final : public FrameSink {
public:
    explicit ConsoleSink(std::string prefix) : prefix_(std::move(prefix)) {}
    void sent(const SentFrames& frames) override;
    void note(const std::string& text) override;

private:
    std::string prefix_;
};

// Declared in this order so that they go in reverse: the domes are stopped and released
// while the line still writes, and the library is unloaded last.
class HostSession {
public:
    // Loads the library, opens the line and creates the domes. Throws LibraryError or
    // LineError with a message for the user.
    HostSession(const HostSetup& setup, FrameSink& sink);
    ~HostSession();

    DriverLibrary& library() { return *library_; }
    SerialLine& line() { return *line_; }
    DomeHost& host() { return *host_; }
    const LineSettings& settings() const { return settings_; }

    // Stops every dome that still moves, releases them all and waits, within a bound, until
    // the stop frames have left the wire; says which domes were stopped and whether the stop
    // may not have reached them. Returns how many domes had to be stopped.
    std::size_t finish(const std::string& prefix);

private:
    void stop_watching();

    std::unique_ptr<DriverLibrary> library_;
    LineSettings settings_;
    std::unique_ptr<CaptureFile> capture_;
    std::unique_ptr<SerialLine> line_;
    std::unique_ptr<DomeHost> host_;
    bool finished_ = false;
    std::atomic<bool> watching_{true};
    std::thread watcher_;
};

// Carries out the steps, logging each command; returns early when the stop is raised (Ctrl-C,
// lost line) or a dome refuses a command. Returns the exit code.
int run_steps(HostSession& session, const std::vector<Step>& steps, const std::string& prefix);

// Refuses a step that selects a dome that is not configured. Throws ScriptError.
void check_selections(const std::vector<Step>& steps, const std::vector<DomeTarget>& domes);

}  // namespace vesk::tool

#endif
