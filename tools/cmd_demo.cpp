/*
 * Implements `vesk demo`. It creates a pseudo-terminal, runs the dome simulator on the master side
 * in a second thread, and drives dome 1 on the slave path through the library with a fixed script.
 * The two threads share domeRunning, which keeps the simulator going, and lastReceive, the time
 * the simulator last received bytes. The host side reads lastReceive to wait for the line to go
 * quiet before it stops and joins the simulator.
 */
#include <atomic>
#include <thread>

#include "tools/commands.h"
#include "tools/console.h"
#include "tools/dome_simulator.h"
#include "tools/line_load.h"
#include "tools/stop_signal.h"

namespace vesk::tool {
namespace {

// A move, a speed change while it runs, a stop, a preset, a two-entry tour.
const std::vector<std::string> kDemoScript = {
    "up", "wait 1s",
    "speed 30 90", "wait 600ms",
    "stop", "wait 300ms",
    "preset 3", "wait 500ms", "stop", "wait 300ms",
    "tour 1:50:50:1,2:80:80:1", "wait 2.5s", "tour-stop", "stop",
};

}  // namespace

int cmd_demo(const std::string& library) {
    const std::string hostLabel = "[host] ";
    const std::string domeLabel = "[dome] ";
    const std::vector<Step> steps = parse_script(kDemoScript);

    PseudoTerminal pty;
    try {
        // A failure to create the pseudo-terminal ends the demo before any thread starts.
        pty = create_pseudo_terminal(LineSettings{});
    } catch (const LineError& e) {
        report_error(e.what());
        return kExitFailure;
    }
    print_line("vesk demo: a simulated dome listens on " + pty.slavePath +
               "; the host drives dome 1 there through the library.");
    print_line("  " + hostLabel + "lines: what the library hands to SendFn (direct: sent by the "
               "command, repeat: the 200 ms keep-alive)");
    print_line("  " + domeLabel + "lines: what the dome received and what it does");

    // The master descriptor is moved into domeLine, which the simulator thread reads.
    SerialLine domeLine(std::move(pty.master), pty.slavePath, LineSettings{});
    std::atomic<bool> domeRunning{true};
    std::atomic<double> lastReceive{0};
    DomeSimulatorOptions simulator;
    simulator.prefix = domeLabel;
    simulator.keepGoing = [&domeRunning] { return domeRunning.load(); };
    simulator.lastReceiveMs = &lastReceive;
    // Paces the simulator's reads at the line's capacity, so the pseudo-terminal does not deliver
    // faster than a real line.
    simulator.bytesPerSecond = line_capacity(LineSettings{});  // a pseudo-terminal at the line's pace
    // The thread captures these locals by reference, so the join below has to come before they go
    // out of scope.
    std::thread dome([&] { run_dome_simulator(domeLine, simulator); });

    int code = 0;
    // An error from opening the session or from the script is reported as kExitFailure, and
    // control still falls through so that the simulator is stopped and joined.
    try {
        HostSetup setup;
        setup.library = library;
        setup.device = pty.slavePath;
        setup.domes = {DomeSpec{1, 1}};
        ConsoleSink sink(hostLabel);
        HostSession session(setup, sink);
        print_line(hostLabel + "driver: " + session.library().display_name());
        code = run_steps(session, steps, hostLabel);
        session.finish(hostLabel);
    } catch (const std::exception& e) {
        report_error(e.what());
        code = kExitFailure;
    }
    // Let the dome take in the last frames before it stops listening.
    for (int i = 0; i < 60 && elapsed_ms() - lastReceive.load() < 200; ++i) {
        stop_signal::wait_for(std::chrono::milliseconds(50));
    }
    // Clearing the flag ends the simulator's loop through keepGoing; join then waits for it to
    // finish.
    domeRunning = false;
    dome.join();
    print_line(code == 0 ? "vesk demo: done" : "vesk demo: ended early");
    return code;
}

}  // namespace vesk::tool
