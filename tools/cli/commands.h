// The subcommands of `vesk`; each returns the program's exit code.
#ifndef VESK_TOOLS_CLI_COMMANDS_H
#define VESK_TOOLS_CLI_COMMANDS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/host/host_session.h"

namespace vesk::tool {

// The exit codes of every command; a signal n ends the program with 128 + n.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The end of `vesk --help` (and so of the manual page): exit codes and where speeds are kept.
std::string program_footer();

int cmd_info(const std::string& requested);
int cmd_run(const HostSetup& setup, const std::vector<std::string>& words);
int cmd_joystick(const HostSetup& setup);

struct DomeOptions {
    std::string device;      // or empty with pty
    bool pty = false;
    uint64_t closeAfter = 0; // frames after which the dome drops the line; 0: never
    LineOverrides overrides;
    std::string capture;     // file for the bytes received, or empty
    // Bytes per second the dome takes from its line; unset: the line's rate on a
    // pseudo-terminal (which would otherwise be read at once), as they come on a device.
    std::optional<double> readRate;
};
int cmd_dome(const DomeOptions& options);

struct DecodeOptions {
    std::string file;  // empty or "-": standard input
    bool summaryOnly = false;
};
int cmd_decode(const DecodeOptions& options);
int cmd_ports();
int cmd_demo(const std::string& library);

// Prints "vesk: <message>" to stderr.
void report_error(const std::string& message);
// Runs body in a new session on the setup's line, then stops what still moves and releases the
// domes. False, after saying why, when the library or the line failed, at the start or since.
bool run_session(const HostSetup& setup, FrameSink& sink,
                 const std::function<void(HostSession&)>& body);

}  // namespace vesk::tool

#endif
