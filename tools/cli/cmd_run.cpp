/*
 * Runs a script of steps against the domes of one line, and holds the error report and session
 * wrapper that the other commands share. The script is parsed and checked against the configured
 * domes before any session opens, so a bad script sends nothing. run_session wraps body with the
 * session's finish and turns library and line failures into a reported error and false.
 */
#include "tools/cli/commands.h"
#include "tools/line/console.h"
#include "tools/wire/line_load.h"
#include "tools/host/speed_storage.h"
#include "tools/host/stop_signal.h"

namespace vesk::tool {

void report_error(const std::string& message) {
    // Flushing stdout first keeps earlier normal output ahead of the error when both go to one
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "vesk: %s\n", message.c_str());
}

bool run_session(const HostSetup& setup, FrameSink& sink,
                 const std::function<void(HostSession&)>& body) {
    try {
        HostSession session(setup, sink);
        body(session);
        // This is reached only when body returns normally; a LibraryError or LineError thrown in
        // body skips it and goes to the handlers below.
        session.finish("");
        // A line that fails during the session does not throw; the failure is read here, after
        // finish.
        if (!session.line().failed()) return true;
        report_error("lost the line " + setup.device + ": " + session.line().failure());
    } catch (const LibraryError& e) {
        report_error(e.what());
    } catch (const LineError& e) {
        report_error(e.what());
    }
    return false;
}

int cmd_run(const HostSetup& setup, const std::vector<std::string>& words) {
    std::vector<Step> steps;
    try {
        steps = parse_script(words);
        check_selections(steps, setup.domes);
    } catch (const ScriptError& e) {
        report_error(std::string(e.what()) + "; nothing was sent");
        return kExitUsage;
    }
    ConsoleSink sink("");
    int code = kExitFailure;
    const bool finished = run_session(setup, sink, [&](HostSession& session) {
        print_line("driver: " + session.library().display_name() + " (" +
                   session.library().path() + ")");
        print_line("line " + std::to_string(setup.lineNumber) + ": " + setup.device + ", " +
                   std::to_string(setup.domes.size()) + " dome(s)");
        print_line(load_report(setup.domes.size(), session.settings()));
        for (const std::string& line : speed_storage_report(session.host())) print_line(line);
        code = run_steps(session, steps, "");
    });
    if (!finished) return kExitFailure;
    // 128 + 2 is the code for SIGINT under the 128 + n rule, so Ctrl-C prints no error, while any
    // other nonzero code prints the stop reason.
    if (code != 0 && code != 128 + 2) report_error(stop_signal::reason());
    return code;
}

}  // namespace vesk::tool
