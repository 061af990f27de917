/*
 * Builds the `vesk` command line with CLI11 and runs the command it names. Program's constructor
 * registers one subcommand per command and binds each option to a member, so parsing fills those
 * members in place. run rejects unknown names first, then parses, then dispatches on the name of
 * the single chosen subcommand. HostCommand holds the options that run and joystick share, and it
 * turns them into a HostSetup only after parsing, because collecting the domes can fail with a
 * SyntaxError. run_program line-buffers stdout and owns one Program for the call.
 */
#include "tools/cli/program.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/cli/argument_checks.h"
#include "tools/cli/cmd_serve.h"
#include "tools/cli/commands.h"
#include "tools/cli/joystick_keys.h"
#include "tools/cli/line_options.h"
#include "tools/host/stop_signal.h"

namespace vesk::tool {
namespace {

// `run` and `joystick`: the library as a host on one line, with one or more domes.
class HostCommand {
public:
    void add_to(CLI::App& command) {
        // Kept so that setup() can ask CLI11 whether --id was given at all, since an id of 0
        // cannot otherwise be told apart from no id; add_to must therefore run before setup.
        command_ = &command;
        command
            .add_option("-d,--device", setup_.device, "serial device of the line (e.g. /dev/ttyUSB0)")
            ->required();
        // TakeAll keeps every repeated -a in order. allow_extra_args(false) makes each -a take
        // exactly one value, so the words after it fall to positionals such as run's script.
        command
            .add_option("-a,--address", addresses_, "dome address (0-255); repeat for several domes")
            ->check(number_from(0, 255, "0-255"))
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        add_dome_option(command, domes_, "another dome as ADDRESS[:DEVICEID]; repeatable");
        command.add_option("--id", id_, "the dome's device id (default: its address)");
        command.add_option("--line", setup_.lineNumber, "line number handed to the driver")
            ->capture_default_str();
        command.add_option("--capture", setup_.capture,
                           "write the bytes as they leave, with their times, to this file "
                           "(hex text that `vesk decode` reads)");
        line_.add_to(command);
    }

    // The setup with its domes; nullopt after saying why there is none.
    std::optional<HostSetup> setup(const std::string& library) const {
        // Works on a copy so that setup stays const; library and overrides are read here, after
        // parsing, rather than bound to options.
        HostSetup setup = setup_;
        setup.library = library;
        setup.overrides = line_.overrides();
        try {
            // The id is passed on only when --id appeared on the command line; otherwise
            // collect_domes gets nullopt.
            const std::optional<uint64_t> id =
                command_->count("--id") > 0 ? std::optional<uint64_t>(id_) : std::nullopt;
            setup.domes = collect_domes(addresses_, id, domes_);
        } catch (const SyntaxError& e) {
            report_error(e.what());
            return std::nullopt;
        }
        return setup;
    }

private:
    CLI::App* command_ = nullptr;
    HostSetup setup_;
    std::vector<unsigned> addresses_;
    std::vector<std::string> domes_;
    uint64_t id_ = 0;
    LineOptions line_;
};

// Every subcommand with the values its options fill in.
class Program {
public:
    Program() {
        app_.name("vesk");
        // With a value of 1, CLI11 requires exactly one subcommand, which is what lets run take
        // front() of the parsed subcommands without a check.
        app_.require_subcommand(1);
        app_.set_version_flag("-V,--version", std::string("vesk ") + VESK_VERSION);
        app_.footer(program_footer());
        app_.failure_message(failure_message);
        app_.add_option("--library", library_,
                        "driver library to load (default: libvesk.so beside this program, else "
                        "../lib/ or ../boundary/libvesk.so.1 from its folder, else the system's "
                        "libvesk.so.1)");
        add_help();
        app_.add_subcommand("info", "show what the library says about itself")
            ->footer(exit_status());
        app_.add_subcommand("ports", "list the serial ports, with USB adapters' descriptions")
            ->footer(exit_status());
        add_run();
        add_joystick();
        add_dome();
        add_decode();
        app_.add_subcommand("demo", "drive a simulated dome on a pseudo-terminal through the library")
            ->footer(exit_status());
        serve_ = add_serve_command(app_);
    }

    int run(int argc, char** argv) {
        // A nonempty result from unknown_name is reported as it stands and ends with kExitUsage
        // before CLI11 parses anything.
        if (const std::string unknown = unknown_name(app_, argc, argv); !unknown.empty()) {
            report_error(unknown);
            return kExitUsage;
        }
        try {
            app_.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            // app_.exit prints CLI11's own help, version or error text and returns its code. 0, as
            // for --help or --version, stays 0, and every nonzero code becomes kExitUsage.
            const int code = app_.exit(e);
            return code == 0 ? 0 : kExitUsage;
        }
        return dispatch(app_.get_subcommands().front()->get_name());
    }

private:
    void add_help() {
        CLI::App* help = app_.add_subcommand("help", "show this help, or a command's: vesk help run");
        // An empty footer keeps the exit-status block out of the help subcommand's own help.
        help->footer("");
        help->add_option("command", helpTopic_, "the command to explain");
    }

    void add_run() {
        CLI::App* run = app_.add_subcommand(
            "run", "send a script of commands to one or more domes, printing each send as it leaves");
        run->footer(program_footer());
        run_.add_to(*run);
        run->add_option("commands", words_,
                        "up down left right up-left up-right down-left down-right zoom-in zoom-out "
                        "focus-near focus-far iris-open iris-close stop one-shot reset 'aux N' "
                        "'preset N' 'speed FIRST SECOND' 'tour P:S1:S2:DWELL,...' tour-stop "
                        "'wait 1.5s' '@ADDR' '@all' (any case)")
            ->required();
    }

    void add_joystick() {
        CLI::App* joystick = app_.add_subcommand(
            "joystick", "drive domes from the keyboard in this terminal (Tab picks the dome)");
        joystick_.add_to(*joystick);
        std::string keys = "Keys:\n";
        for (const std::string& line : joystick_help()) keys += "  " + line + "\n";
        joystick->footer(keys + "\n" + program_footer());
    }

    void add_dome() {
        CLI::App* dome = app_.add_subcommand("dome", "simulate domes on a line and show what they get");
        dome->footer(exit_status());
        auto* device = dome->add_option("-d,--device", domeOptions_.device, "serial device to listen on");
        auto* pty = dome->add_flag("--pty", domeOptions_.pty,
                                   "listen on a new pseudo-terminal and print its path");
        // Giving both -d and --pty fails at parse time; giving neither is caught later in
        // simulate_dome, because excludes cannot require one of them.
        device->excludes(pty);
        dome->add_option("--close-after", domeOptions_.closeAfter,
                         "drop the line after this many frames (to test a lost line)");
        domeLine_.add_to(*dome);
        dome->add_option("--capture", domeOptions_.capture,
                         "write the bytes as they arrive, with their times, to this file "
                         "(hex text that `vesk decode` reads)");
        dome->add_option("--read-rate", domeOptions_.readRate,
                         "take at most this many bytes a second from the line, as a real line "
                         "delivers them (default: the line's rate, 480, with --pty; as they come "
                         "with --device; 0: as they come)")
            ->check(number_from(0, std::nullopt, ">=0"));
    }

    void add_decode() {
        CLI::App* decode = app_.add_subcommand(
            "decode", "decode captured line traffic (binary or hex text); exit 1 when it is damaged");
        decode->add_option("file", decodeOptions_.file, "capture file; standard input when absent or -");
        decode->footer(exit_status());
        decode->add_flag("-s,--summary", decodeOptions_.summaryOnly,
                         "print only the summary line, not every frame");
    }

    int help() {
        if (helpTopic_.empty()) {
            // App::help would explain the chosen subcommand, which is help itself.
            std::fputs(app_.get_formatter()->make_help(&app_, "vesk", CLI::AppFormatMode::Normal).c_str(),
                       stdout);
            return 0;
        }
        // A null result means no subcommand has that name, which is a usage error just like an
        // unknown command.
        CLI::App* topic = subcommand_named(app_, helpTopic_);
        if (topic == nullptr) {
            report_error(unknown_command(app_, helpTopic_));
            return kExitUsage;
        }
        std::fputs(topic->help("vesk").c_str(), stdout);
        return 0;
    }

    int simulate_dome() {
        // Only the case where neither option was given reaches here, because excludes already
        // refused both together.
        if (!domeOptions_.pty && domeOptions_.device.empty()) {
            report_error("give --device PATH or --pty");
            return kExitUsage;
        }
        // Overrides are read from domeLine_ only now, after parsing has filled it.
        domeOptions_.overrides = domeLine_.overrides();
        return cmd_dome(domeOptions_);
    }

    int dispatch(const std::string& chosen) {
        if (chosen == "help") return help();
        if (chosen == "info") return cmd_info(library_);
        if (chosen == "ports") return cmd_ports();
        if (chosen == "decode") return cmd_decode(decodeOptions_);

        // Installed only for commands that run until stopped; help, info, ports and decode return
        // above without it.
        stop_signal::install();
        if (chosen == "serve") return serve_(library_);
        if (chosen == "dome") return simulate_dome();
        if (chosen == "demo") return cmd_demo(library_);
        const bool isRun = chosen == "run";
        // Any name not matched above is handled as run or joystick, which share HostCommand; the
        // one that was not chosen is never consulted.
        const std::optional<HostSetup> setup = (isRun ? run_ : joystick_).setup(library_);
        if (!setup) return kExitUsage;
        return isRun ? cmd_run(*setup, words_) : cmd_joystick(*setup);
    }

    CLI::App app_{"vesk: drive Vesk speed domes on a serial line through the driver library"};
    std::string library_;
    std::string helpTopic_;
    HostCommand run_;
    std::vector<std::string> words_;
    HostCommand joystick_;
    DomeOptions domeOptions_;
    LineOptions domeLine_;
    DecodeOptions decodeOptions_;
    // Filled by add_serve_command and called with the --library value when serve is chosen.
    std::function<int(const std::string&)> serve_;
};

}  // namespace

int run_program(int argc, char** argv) {
    // Line buffering makes each printed line appear at once even when stdout is a pipe or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Program program;
    return program.run(argc, argv);
}

}  // namespace vesk::tool
