/*
 * Runs a self-contained demonstration: a simulated dome on its own thread listens on the master
 * side of a pseudo-terminal, while a host session loads the library, opens the slave path and
 * plays two scripts, both sides printing their lines. The library is found and the temporary
 * folder is made before the session, so the library's settings go to that folder. The dome thread
 * stops only after the session has finished and the line has gone quiet; the folder is removed as
 * the function returns, after the thread has been joined.
 */
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "tools/cli/commands.h"
#include "tools/line/console.h"
#include "tools/sim/dome_simulator.h"
#include "tools/host/speed_storage.h"
#include "tools/wire/line_load.h"
#include "tools/host/stop_signal.h"

namespace vesk::tool {
namespace {

// A move, a speed change while it runs, a stop, a preset.
std::vector<std::string> demo_script() {
    return {
        "up", "wait 1s",
        "speed 30 90", "wait 600ms",
        "stop", "wait 300ms",
        "preset 3", "wait 500ms", "stop", "wait 300ms",
    };
}
// A two-entry tour, explained before it starts.
std::vector<std::string> tour_script() {
    return {"tour 1:50:50:1,2:80:80:1", "wait 2.5s", "tour-stop", "stop"};
}

// The library reads and writes ini/PTZ.ini below the current folder: the demo works in a
// fresh temporary folder, so that it neither reads nor changes the user's stored speeds.
class DemoFolder {
public:
    DemoFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/vesk-demo-XXXXXX";
        // mkdtemp replaces the X's in place, so pattern then holds the name of the folder it made.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw LineError("cannot make a folder for the demo in " + pattern + ": " +
                            std::strerror(errno));
        }
        path_ = pattern;
        std::filesystem::create_directory(path_ / "ini");
        previous_ = std::filesystem::current_path();
        // This changes the current folder of the whole process, dome thread included, until the
        // destructor puts it back.
        std::filesystem::current_path(path_);
    }
    // The error_code forms never throw; the previous folder is restored before this one is
    // removed, since removal needs the process to stand outside it.
    ~DemoFolder() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    DemoFolder(const DemoFolder&) = delete;
    DemoFolder& operator=(const DemoFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

void print_legend(const std::string& host, const std::string& dome) {
    print_line("  " + host + "lines: time (s), dome, how the frames left the library, the bytes, "
               "their meaning");
    print_line("         direct: sent by the command itself (SendFn mode 100); repeat: sent by the "
               "library's keep-alive worker (mode 0) every 200 ms until a stop");
    print_line("         by design a move has no direct frame: the worker sends its first frame at "
               "once, marked \"first frame of the move\"");
    print_line("         by design a go-to-preset is sent direct and repeated at once, so it shows "
               "twice in the same millisecond");
    print_line("  " + dome + "lines: what the dome received and what it does; (+N ms) is the time "
               "since the dome's previous frame");
}

}  // namespace

int cmd_demo(const std::string& library) {
    const std::string hostLabel = "[host] ";
    const std::string domeLabel = "[dome] ";
    const std::vector<Step> steps = parse_script(demo_script());
    const std::vector<Step> tourSteps = parse_script(tour_script());

    std::unique_ptr<DemoFolder> folder;
    PseudoTerminal pty;
    std::string libraryPath;
    try {
        // Resolved to an absolute path before DemoFolder changes the current folder, so a relative
        // library path still names the same file.
        libraryPath = std::filesystem::absolute(find_library(library)).string();
        folder = std::make_unique<DemoFolder>();
        pty = create_pseudo_terminal(LineSettings{});
    } catch (const std::exception& e) {
        report_error(e.what());
        return kExitFailure;
    }
    print_line("vesk demo: a simulated dome listens on " + pty.slavePath +
               "; the host drives dome 1 there through the library.");
    print_line("  working in " + folder->path().string() + ", removed at the end: the speeds go to " +
               speed_settings_path(".").string() + " there, never to yours");
    print_legend(hostLabel, domeLabel);

    // Only the master end moves into the dome's line; pty.slavePath is still used below as the
    // host's device.
    SerialLine domeLine(std::move(pty.master), pty.slavePath, LineSettings{});
    std::atomic<bool> domeRunning{true};
    std::atomic<double> lastReceive{0};
    DomeSimulatorOptions simulator;
    simulator.prefix = domeLabel;
    simulator.keepGoing = [&domeRunning] { return domeRunning.load(); };
    simulator.lastReceiveMs = &lastReceive;
    simulator.bytesPerSecond = line_capacity(LineSettings{});  // a pseudo-terminal at the line's pace
    // The lambda holds references to locals declared above; each outlives the join below.
    std::thread dome([&] { run_dome_simulator(domeLine, simulator); });

    int code = 0;
    try {
        HostSetup setup;
        setup.library = libraryPath;
        setup.device = pty.slavePath;
        setup.domes = {DomeTarget{1, 1}};
        ConsoleSink sink(hostLabel);
        HostSession session(setup, sink);
        print_line(hostLabel + "driver: " + session.library().display_name());
        code = run_steps(session, steps, hostLabel);
        // The tour runs only when the first script succeeded.
        if (code == 0) {
            print_line(hostLabel + timestamp() +
                       "  by design a tour's speeds (here 50/50 and 80/80) become the dome's "
                       "speed setting, but its go-to-preset frames always carry 80 60, so they "
                       "do not show on the wire");
            code = run_steps(session, tourSteps, hostLabel);
        }
        session.finish(hostLabel);
    } catch (const std::exception& e) {
        report_error(e.what());
        code = kExitFailure;
    }
    // Let the dome take in the last frames before it stops listening.
    for (int i = 0; i < 60 && elapsed_ms() - lastReceive.load() < 200; ++i) {
        stop_signal::wait_for(std::chrono::milliseconds(50));
    }
    // keepGoing reads this flag, so the simulator stops and the join can return.
    domeRunning = false;
    dome.join();
    print_line(code == 0 ? "vesk demo: done" : "vesk demo: ended early");
    return code;
}

}  // namespace vesk::tool
