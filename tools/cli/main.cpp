// vesk: loads the Vesk driver library as a host does and drives domes on a serial line;
// also simulates a dome and decodes captured traffic.
#include <cctype>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "tools/cli/commands.h"
#include "tools/cli/joystick_keys.h"
#include "tools/cli/cmd_serve.h"
#include "tools/host/stop_signal.h"

namespace {

using vesk::tool::DomeTarget;

// "ADDR" or "ADDR:ID"; the id defaults to the address.
DomeTarget parse_dome(const std::string& text) {
    // With no colon, npos makes substr take the whole text as the address.
    const std::size_t colon = text.find(':');
    DomeTarget target;
    try {
        std::size_t used = 0;
        // used must cover the whole address text, so "3x" is refused; anything over 255, including
        // the wrapped value of a negative number, is refused too.
        const unsigned long address = std::stoul(text.substr(0, colon), &used);
        if (used != text.substr(0, colon).size() || address > 255) throw std::out_of_range(text);
        target.address = static_cast<uint16_t>(address);
        target.deviceId = address;
        if (colon != std::string::npos) {
            const std::string id = text.substr(colon + 1);
            target.deviceId = std::stoull(id, &used);
            // stoull accepts a leading minus and wraps the value, so a negative id is refused
            // here.
            if (used != id.size() || id.starts_with("-")) throw std::out_of_range(text);
        }
    } catch (const std::logic_error&) {
        throw std::invalid_argument("bad --dome '" + text +
                                    "': expected ADDRESS (0-255) or ADDRESS:DEVICEID");
    }
    return target;
}

void add_host_options(CLI::App& command, vesk::tool::HostSetup& setup,
                      std::vector<unsigned>& addresses, std::vector<std::string>& domes,
                      uint64_t& id) {
    command.add_option("--device", setup.device, "serial device of the line (e.g. /dev/ttyUSB0)")
        ->required();
    command.add_option("--address", addresses, "dome address (0-255); repeat for several domes")
        ->check(CLI::Range(0u, 255u))
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Unlike --address, --dome is not checked while parsing; bad words are found later by
    // parse_dome inside collect_domes.
    command.add_option("--dome", domes, "another dome as ADDRESS[:DEVICEID]; repeatable")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // id's default of 0 cannot show whether --id was given, so callers ask count("--id").
    command.add_option("--id", id, "the dome's device id (default: its address)");
    command.add_option("--line", setup.lineNumber, "line number handed to the driver")
        ->capture_default_str();
    command.add_option("--capture", setup.capture,
                       "write the bytes as they leave, with their times, to this file "
                       "(hex text that `vesk decode` reads)");
}

// The values of --baud, --parity, --data-bits and --stop-bits until they are known to be given.
struct LineOptionValues {
    int baud = 0;
    std::string parity;
    int dataBits = 0;
    int stopBits = 0;
};

void add_line_options(CLI::App& command, LineOptionValues& values) {
    command.add_option("--baud", values.baud, "bit rate instead of the library's (4800)")
        ->check(CLI::PositiveNumber);
    // IsMember with ignore_case accepts "Even" as well as "even".
    command.add_option("--parity", values.parity, "none, even, odd, mark or space (default none)")
        ->check(CLI::IsMember({"none", "even", "odd", "mark", "space"}, CLI::ignore_case));
    command.add_option("--data-bits", values.dataBits, "5 to 8 (default 8)")
        ->check(CLI::Range(5, 8));
    command.add_option("--stop-bits", values.stopBits, "1 or 2 (default 1)")->check(CLI::Range(1, 2));
}

vesk::tool::LineOverrides line_overrides(const CLI::App& command, const LineOptionValues& values) {
    vesk::tool::LineOverrides overrides;
    if (command.count("--baud") > 0) overrides.baudRate = values.baud;
    if (command.count("--parity") > 0) {
        // Parity is passed as the upper-case first letter: "even" gives 'E' and "Mark" gives 'M'.
        // IsMember has already refused every word but the five, so a first letter is present.
        overrides.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(values.parity[0])));
    }
    if (command.count("--data-bits") > 0) overrides.dataBits = values.dataBits;
    if (command.count("--stop-bits") > 0) overrides.stopBits = values.stopBits;
    return overrides;
}

CLI::App* subcommand_named(CLI::App& app, const std::string& name) {
    // The filter form of get_subcommands returns every subcommand, not only the parsed ones, so
    // names can be found before parsing.
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
        if (command->get_name() == name) return command;
    }
    return nullptr;
}

// The first word that is not an option, which CLI11 would only call "not expected".
std::string first_command_word(int argc, char** argv) {
    // The value after --library is skipped so a library path is not taken for the command; the
    // first remaining word without a leading dash is the command.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--library") {
            ++i;
            continue;
        }
        if (!arg.starts_with("-")) return std::string(arg);
    }
    return {};
}

// The same rules as the throwing collect_domes in line_options, but each failure is reported here
// and the result is false.
bool collect_domes(vesk::tool::HostSetup& setup, const std::vector<unsigned>& addresses,
                   const std::vector<std::string>& domes, uint64_t id, bool idGiven) {
    for (unsigned address : addresses) {
        setup.domes.push_back(DomeTarget{static_cast<uint16_t>(address), address});
    }
    if (idGiven) {
        if (setup.domes.size() != 1) {
            vesk::tool::report_error("--id goes with exactly one --address; use --dome ADDR:ID");
            return false;
        }
        setup.domes[0].deviceId = id;
    }
    try {
        for (const std::string& dome : domes) setup.domes.push_back(parse_dome(dome));
    } catch (const std::invalid_argument& e) {
        vesk::tool::report_error(e.what());
        return false;
    }
    if (setup.domes.empty()) {
        vesk::tool::report_error("give the dome with --address N (or --dome ADDR[:ID])");
        return false;
    }
    // Every pair is compared, and the first address that repeats an earlier one is reported.
    for (std::size_t i = 0; i < setup.domes.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k) {
            if (setup.domes[i].address == setup.domes[k].address) {
                vesk::tool::report_error("dome " + std::to_string(setup.domes[i].address) +
                                         " is given twice");
                return false;
            }
        }
    }
    return true;
}

int run_program(int argc, char** argv) {
    // Line buffering makes each printed line appear as soon as it ends, even when stdout is a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    using namespace vesk::tool;

    CLI::App app{"vesk: drive Vesk speed domes on a serial line through the driver library"};
    app.name("vesk");
    // Exactly one subcommand is required, so get_subcommands().front() below always has one.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("vesk ") + VESK_VERSION);
    app.footer(program_footer());
    std::string library;
    app.add_option("--library", library, "driver library to load (default: libvesk.so beside "
                                         "this program, else ../lib/ or ../boundary/libvesk.so.1 "
                                         "from its folder, else the system's libvesk.so.1)");

    std::string helpTopic;
    CLI::App* help = app.add_subcommand("help", "show this help, or a command's: vesk help run");
    // An empty footer keeps the program footer out of the help subcommand's own help.
    help->footer("");
    help->add_option("command", helpTopic, "the command to explain");

    app.add_subcommand("info", "show what the library says about itself");
    app.add_subcommand("ports", "list the serial ports, with USB adapters' descriptions");

    HostSetup runSetup;
    std::vector<unsigned> runAddresses;
    std::vector<std::string> runDomes;
    uint64_t runId = 0;
    LineOptionValues runLine;
    std::vector<std::string> words;
    CLI::App* run = app.add_subcommand(
        "run", "send a script of commands to one or more domes, printing every frame");
    add_host_options(*run, runSetup, runAddresses, runDomes, runId);
    add_line_options(*run, runLine);
    run->add_option("commands", words,
                    "up down left right up-left up-right down-left down-right zoom-in zoom-out "
                    "focus-near focus-far iris-open iris-close stop one-shot reset 'aux N' "
                    "'preset N' 'speed FIRST SECOND' 'tour P:S1:S2:DWELL,...' tour-stop "
                    "'wait 1.5s' '@ADDR' '@all' (any case)")
        ->required();

    HostSetup joySetup;
    std::vector<unsigned> joyAddresses;
    std::vector<std::string> joyDomes;
    uint64_t joyId = 0;
    LineOptionValues joyLine;
    CLI::App* joystick = app.add_subcommand(
        "joystick", "drive domes from the keyboard in this terminal (Tab picks the dome)");
    add_host_options(*joystick, joySetup, joyAddresses, joyDomes, joyId);
    add_line_options(*joystick, joyLine);
    std::string keys = "Keys:\n";
    for (const std::string& line : joystick_help()) keys += "  " + line + "\n";
    // The joystick's --help footer uses the same key lines as its screen.
    joystick->footer(keys + "\n" + program_footer());

    DomeOptions domeOptions;
    LineOptionValues domeLine;
    CLI::App* dome = app.add_subcommand("dome", "simulate domes on a line and show what they get");
    auto* domeDevice = dome->add_option("--device", domeOptions.device, "serial device to listen on");
    auto* domePty = dome->add_flag("--pty", domeOptions.pty,
                                   "listen on a new pseudo-terminal and print its path");
    // The two options exclude each other while parsing; giving neither is checked after parsing.
    domeDevice->excludes(domePty);
    dome->add_option("--close-after", domeOptions.closeAfter,
                     "drop the line after this many frames (to test a lost line)");
    add_line_options(*dome, domeLine);
    dome->add_option("--capture", domeOptions.capture,
                     "write the bytes as they arrive, with their times, to this file "
                     "(hex text that `vesk decode` reads)");
    dome->add_option("--read-rate", domeOptions.readRate,
                     "take at most this many bytes a second from the line, as a real line "
                     "delivers them (default: the line's rate, 480, with --pty; as they come "
                     "with --device; 0: as they come)")
        ->check(CLI::NonNegativeNumber);

    DecodeOptions decodeOptions;
    CLI::App* decode = app.add_subcommand(
        "decode", "decode captured line traffic (binary or hex text); exit 1 when it is damaged");
    decode->add_option("file", decodeOptions.file, "capture file; standard input when absent or -");
    decode->add_flag("--summary", decodeOptions.summaryOnly,
                     "print only the summary line, not every frame");

    app.add_subcommand("demo", "drive a simulated dome on a pseudo-terminal through the library");
    // add_serve_command returns what runs serve; it is called later with the library path.
    const auto serve = add_serve_command(app);

    // Checked before parsing so an unknown command gets this message instead of CLI11's.
    const std::string word = first_command_word(argc, argv);
    if (!word.empty() && subcommand_named(app, word) == nullptr) {
        report_error("unknown command '" + word + "'; `vesk help` lists the commands");
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, version or error; 0 means help or version was asked for, and
        // any failure becomes the usage code.
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    const std::string chosen = app.get_subcommands().front()->get_name();
    if (chosen == "help") {
        if (helpTopic.empty()) {
            // App::help would explain the chosen subcommand, which is help itself.
            std::fputs(app.get_formatter()->make_help(&app, "vesk", CLI::AppFormatMode::Normal).c_str(),
                       stdout);
            return 0;
        }
        CLI::App* topic = subcommand_named(app, helpTopic);
        if (topic == nullptr) {
            report_error("unknown command '" + helpTopic + "'; `vesk help` lists the commands");
            return kExitUsage;
        }
        std::fputs(topic->help("vesk").c_str(), stdout);
        return 0;
    }
    // These three return before the stop signal is installed; only the commands that use a line or
    // a library after this point get it.
    if (chosen == "info") return cmd_info(library);
    if (chosen == "ports") return cmd_ports();
    if (chosen == "decode") return cmd_decode(decodeOptions);

    stop_signal::install();
    if (chosen == "serve") return serve(library);
    if (chosen == "dome") {
        // The excludes check allows giving neither, so that case is refused here.
        if (!domeOptions.pty && domeOptions.device.empty()) {
            report_error("give --device PATH or --pty");
            return kExitUsage;
        }
        domeOptions.overrides = line_overrides(*dome, domeLine);
        return cmd_dome(domeOptions);
    }
    if (chosen == "demo") return cmd_demo(library);
    if (chosen == "run") {
        runSetup.library = library;
        runSetup.overrides = line_overrides(*run, runLine);
        if (!collect_domes(runSetup, runAddresses, runDomes, runId, run->count("--id") > 0)) {
            return kExitUsage;
        }
        return cmd_run(runSetup, words);
    }
    // joystick is the only subcommand left, so it is reached by elimination.
    joySetup.library = library;
    joySetup.overrides = line_overrides(*joystick, joyLine);
    if (!collect_domes(joySetup, joyAddresses, joyDomes, joyId, joystick->count("--id") > 0)) {
        return kExitUsage;
    }
    return cmd_joystick(joySetup);
}

}  // namespace

int main(int argc, char** argv) {
    // What no command handles (a failed allocation, say) still ends with a message and the
    // documented failure code instead of an abort.
    try {
        // Commands report their own errors and return codes; only exceptions that escape them
        // reach the handler below.
        return run_program(argc, argv);
    } catch (const std::exception& e) {
        vesk::tool::report_error(e.what());
    }
    return vesk::tool::kExitFailure;
}
