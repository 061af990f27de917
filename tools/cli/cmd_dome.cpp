/*
 * Runs the simulated dome. It opens either a new pseudo-terminal or the named device, using the
 * default line settings with the given overrides applied. It can also open a capture file for the
 * bytes received, then prints where it listens and at what pace. After that it hands the line to
 * run_dome_simulator until the stop signal is raised. An error while opening the line or the
 * capture file is reported and ends the command with kExitFailure.
 */
#include "tools/cli/commands.h"
#include "tools/line/console.h"
#include "tools/sim/dome_simulator.h"
#include "tools/wire/line_load.h"
#include "tools/host/stop_signal.h"

namespace vesk::tool {

int cmd_dome(const DomeOptions& options) {
    const LineSettings settings = options.overrides.applied_to(LineSettings{});
    std::unique_ptr<SerialLine> line;
    try {
        if (options.pty) {
            PseudoTerminal pty = create_pseudo_terminal(settings);
            // The master end stays with the simulator, and the line is named by the slave path,
            // which is the path a host opens.
            line = std::make_unique<SerialLine>(std::move(pty.master), pty.slavePath, settings);
        } else {
            line = std::make_unique<SerialLine>(open_port(options.device, settings),
                                                options.device, settings);
        }
    } catch (const LineError& e) {
        report_error(e.what());
        return kExitFailure;
    }
    std::unique_ptr<CaptureFile> capture;
    if (!options.capture.empty()) {
        try {
            capture = std::make_unique<CaptureFile>(options.capture, CaptureFile::Direction::Received,
                                                    line->name(), settings);
        } catch (const LineError& e) {
            report_error(e.what());
            return kExitFailure;
        }
    }
    // With no read rate given, a pseudo-terminal is read at the line's capacity and a device at
    // rate 0, which the message below reports as reading bytes as they come.
    const double rate = options.readRate.value_or(options.pty ? line_capacity(settings) : 0);
    std::string pace = "read as bytes come";
    // The rate is cut to an integer only for display: 960.5 prints as 960, while the simulator
    // still gets 960.5.
    if (rate > 0) pace = "read at " + std::to_string(static_cast<int>(rate)) + " bytes/s";
    print_line("vesk dome: listening on " + line->name() + " (" + settings_text(settings) + ", " + pace +
               "); Ctrl-C ends");
    DomeSimulatorOptions simulator;
    simulator.bytesPerSecond = rate;
    // The pointer is null without a capture file; capture lives until this function returns, so it
    // outlasts the simulator run.
    simulator.capture = capture.get();
    simulator.closeAfter = options.closeAfter;
    // The simulator keeps running only while this returns true, that is, until the stop signal is
    // raised.
    simulator.keepGoing = [] { return !stop_signal::raised(); };
    return run_dome_simulator(*line, simulator);
}

}  // namespace vesk::tool
