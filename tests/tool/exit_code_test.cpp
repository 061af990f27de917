// The program's one table of exit codes: 0 done, 1 failure, 2 bad arguments, 128 + n when
// signal n ended it; and the commands that only talk about the program itself.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tool_harness.h"

namespace vesk::test {
namespace {

struct ArgumentCase {
    std::vector<std::string> args;
    int exitCode;
    std::string said;  // on stdout for 0, on stderr otherwise
};

std::string joined(const std::vector<std::string>& args) {
    std::string text = "vesk";
    for (const std::string& arg : args) text += " " + arg;
    return text;
}

// Every error is one line that starts with "vesk: ", whoever found it (CLI11 or the program).
TEST(VeskExitCodes, EveryBadArgumentIsTwoAndHelpAndVersionAreZero) {
    const std::vector<ArgumentCase> cases = {
        {{"bogus"}, 2, "vesk: unknown command 'bogus'; `vesk help` lists the commands\n"},
        {{"--library", "x.so", "bogus"}, 2, "unknown command 'bogus'"},
        {{}, 2, "vesk: no command given; `vesk help` explains the commands\n"},
        {{"help", "bogus"}, 2, "unknown command 'bogus'"},
        {{"jostick", "-d", "/dev/null", "-a", "1"}, 2,
         "vesk: unknown command 'jostick' (did you mean 'joystick'?)"},
        {{"help", "decdoe"}, 2, "unknown command 'decdoe' (did you mean 'decode'?)"},
        // A mistyped option is named before CLI11 would complain that --device is missing.
        {{"run", "--devcie", "/dev/null", "--adress", "1", "up"}, 2,
         "vesk: unknown option '--devcie' for `vesk run` (did you mean '--device'?); `vesk help "
         "run` lists its options\n"},
        {{"run", "-d", "/dev/null", "--adress", "1", "up"}, 2, "(did you mean '--address'?)"},
        // A flag takes no value: what follows it is looked at too.
        {{"dome", "--pty", "--devcie", "/dev/null"}, 2,
         "unknown option '--devcie' for `vesk dome` (did you mean '--device'?)"},
        {{"decode", "-s", "--sumary"}, 2, "(did you mean '--summary'?)"},
        {{"--libary", "x.so", "info"}, 2, "unknown option '--libary' (did you mean '--library'?)"},
        {{"run", "--device", "/dev/null", "--address", "300", "up"}, 2,
         "vesk: --address: must be from 0 to 255, not 300; `vesk help run` explains the options\n"},
        {{"run", "-d", "/dev/null", "-a", "1", "--baud", "0", "up"}, 2,
         "vesk: --baud: must be at least 1, not 0; `vesk help run` explains the options\n"},
        {{"run", "-d", "/dev/null", "-a", "1", "-b", "fast", "up"}, 2,
         "--baud: 'fast' is not a number"},
        {{"dome", "--pty", "--read-rate", "-1"}, 2,
         "vesk: --read-rate: must be at least 0, not -1;"},
        {{"run", "--address", "1", "up"}, 2, "vesk: --device is required; `vesk help run`"},
        {{"run", "--device", "/dev/null", "--address", "1"}, 2, "vesk: commands is required"},
        {{"run", "--device", "/dev/null", "--address", "1", "--parity", "weird", "up"}, 2, "weird"},
        {{"run", "--device", "/dev/null", "--address", "1", "--data-bits", "9", "up"}, 2,
         "--data-bits: must be from 5 to 8, not 9"},
        {{"decode", "--no-such-option"}, 2,
         "vesk: unknown option '--no-such-option' for `vesk decode`"},
        {{"info", "extra"}, 2, "vesk: the following argument was not expected: extra"},
        {{"dome", "--pty", "--device", "/dev/null"}, 2, "vesk: --device excludes --pty"},
        // One syntax of --dome and --parity in every subcommand that takes them.
        {{"run", "--device", "/dev/null", "--dome", " 5", "up"}, 2, "bad dome address ' 5'"},
        {{"joystick", "--device", "/dev/null", "--dome", "+5"}, 2, "bad dome address '+5'"},
        {{"serve", "--device", "/dev/null", "--dome", " 5"}, 2, "bad dome address ' 5'"},
        {{"serve", "--device", "/dev/null", "--dome", "+5"}, 2, "bad dome address '+5'"},
        {{"run", "--device", "/dev/null", "--dome", "5:x", "up"}, 2, "bad dome device id 'x'"},
        {{"serve", "--device", "/dev/null", "--dome", "1", "--parity", "often"}, 2,
         "bad parity 'often'"},
        {{"dome", "--pty", "--parity", "often"}, 2, "bad parity 'often'"},
        // The domes of run and joystick, refused before the line is opened.
        {{"run", "--device", "/dev/null", "--address", "1", "--address", "2", "--id", "9", "up"},
         2, "--id goes with exactly one --address"},
        {{"joystick", "--device", "/dev/null", "--address", "1", "--address", "2", "--id", "9"},
         2, "--id goes with exactly one --address"},
        {{"run", "--device", "/dev/null", "--address", "4", "--dome", "4:40", "up"}, 2,
         "dome 4 is given twice"},
        {{"joystick", "--device", "/dev/null", "--dome", "4", "--dome", "4"}, 2,
         "dome 4 is given twice"},
        {{"run", "--device", "/dev/null", "up"}, 2, "give the dome with --address N"},
        {{"joystick", "--device", "/dev/null"}, 2, "give the dome with --address N"},
        {{"dome"}, 2, "give --device PATH or --pty"},
        {{"help"}, 0, "Exit status:"},
        {{"help", "run"}, 0, "Usage: vesk run"},
        {{"help", "joystick"}, 0, "quit: q or x (stops first)"},
        {{"--help"}, 0, "128+N"},
        {{"run", "--help"}, 0, "-b,--baud"},
        {{"--version"}, 0, "vesk 1.0.0"},
        {{"-V"}, 0, "vesk 1.0.0"},
    };
    for (const ArgumentCase& c : cases) {
        ChildProcess vesk(kVesk, c.args);
        EXPECT_EQ(vesk.wait_exit(), c.exitCode) << joined(c.args) << "\n" << vesk.err();
        const std::string said = c.exitCode == 0 ? vesk.out() : vesk.err();
        EXPECT_NE(said.find(c.said), std::string::npos) << joined(c.args) << " said:\n" << said;
        if (c.exitCode != 0) {
            EXPECT_TRUE(said.starts_with("vesk: ")) << said;
            EXPECT_EQ(count_of(said, "\n"), 1u) << said;
        }
    }
}

// Each command's help ends with what applies to it: the speeds only where domes are driven
// through the library.
TEST(VeskHelp, EachCommandEndsWithTheBlocksThatApplyToIt) {
    for (const char* command : {"info", "ports", "dome", "decode", "demo", "run", "joystick"}) {
        ChildProcess help(kVesk, {"help", command});
        ASSERT_EQ(help.wait_exit(), 0) << command;
        const bool drivesDomes =
            std::string(command) == "run" || std::string(command) == "joystick";
        EXPECT_EQ(count_of(help.out(), "\nExit status:\n"), 1u) << command << "\n" << help.out();
        EXPECT_EQ(count_of(help.out(), "\nSpeeds:\n"), drivesDomes ? 1u : 0u)
            << command << "\n" << help.out();
    }
}

// Each way a signal ends a run: the moving dome is stopped first, then the program exits with
// 128 + the signal's number.
TEST(VeskExitCodes, ASignalEndsARunWithOneHundredTwentyEightPlusItsNumber) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SimulatedDome dome;
        ChildProcess run(kVesk, {"run", "--device", dome.path, "--address", "6", "right", "wait 60s"});
        ASSERT_TRUE(dome.process->wait_for_text("dome 6 now moving right")) << run.err();
        run.send_signal(signal);
        EXPECT_EQ(run.wait_exit(), 128 + signal) << signal;
        EXPECT_TRUE(dome.process->wait_for_text("dome 6 now stopped")) << signal;
    }
}

TEST(VeskPorts, ListsSerialPortsThatExist) {
    ChildProcess ports(kVesk, {"ports"});
    ASSERT_EQ(ports.wait_exit(), 0) << ports.err();
    const std::vector<std::string> lines = lines_of(ports.out());
    ASSERT_FALSE(lines.empty());
    if (lines.front() == "no serial ports found") {
        EXPECT_EQ(lines.size(), 1u);
        return;
    }
    const std::regex port(R"(^(/dev/\S+) +(native|USB|Bluetooth): .*$)");
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, port)) << line;
        EXPECT_TRUE(std::filesystem::exists(std::string(match[1]))) << line;
    }
}

// The lines of the block that starts with heading, up to the next empty line.
std::vector<std::string> block_of(const std::string& text, const std::string& heading) {
    std::vector<std::string> block;
    bool in = false;
    for (const std::string& line : lines_of(text)) {
        if (line == heading) in = true;
        if (!in) continue;
        if (line.empty()) break;
        block.push_back(line);
    }
    return block;
}

// README.md and docs/tool.md quote the keys, the exit codes and where speeds go as the program
// says them, line for line.
TEST(VeskDocs, QuoteKeysExitCodesAndSpeedsAsTheProgramSaysThem) {
    ChildProcess help(kVesk, {"help", "joystick"});
    ASSERT_EQ(help.wait_exit(), 0);
    std::vector<std::string> quoted;
    for (const std::string& key : block_of(help.out(), "Keys:")) {
        if (key != "Keys:") quoted.push_back(key.substr(2));
    }
    ASSERT_EQ(quoted.size(), 3u) << help.out();
    for (const char* heading : {"Exit status:", "Speeds:"}) {
        const std::vector<std::string> block = block_of(help.out(), heading);
        ASSERT_GE(block.size(), 2u) << heading;
        quoted.insert(quoted.end(), block.begin(), block.end());
    }
    for (const char* doc : {"README.md", "docs/tool.md"}) {
        std::ifstream in(std::filesystem::path(VESK_SOURCE_DIR) / doc);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        for (const std::string& line : quoted) {
            EXPECT_NE(text.find("    " + line + "\n"), std::string::npos) << doc << " lacks: " << line;
        }
    }
}

// The commands that README.md and docs/tool.md quote use only options that the command has,
// short ones included, as `vesk help COMMAND` lists them ("-d,--device").
TEST(VeskDocs, QuoteOnlyOptionsTheCommandsHaveShortOnesIncluded) {
    for (const char* doc : {"README.md", "docs/tool.md"}) {
        std::ifstream in(std::filesystem::path(VESK_SOURCE_DIR) / doc);
        std::size_t shortOptions = 0;
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("    vesk ")) continue;
            std::istringstream words(line.substr(0, line.find('#')));
            std::string vesk;
            std::string command;
            words >> vesk >> command;
            ChildProcess help(kVesk, {"help", command});
            ASSERT_EQ(help.wait_exit(), 0) << doc << ": " << line;
            for (std::string word; words >> word;) {
                const bool option = word.size() >= 2 && word[0] == '-' &&
                                    std::isdigit(static_cast<unsigned char>(word[1])) == 0;
                if (!option) continue;
                const bool isShort = !word.starts_with("--");
                shortOptions += isShort ? 1 : 0;
                const std::string listed = isShort ? "  " + word + "," : word + " ";
                EXPECT_NE(help.out().find(listed), std::string::npos)
                    << doc << " quotes " << word << " for vesk " << command << ": " << line;
            }
        }
        EXPECT_GE(shortOptions, 3u) << doc << " quotes the short options -d, -a and -b";
    }
}

// What the docs quote with short options runs as the long form does.
TEST(VeskDocs, ShortOptionsDriveADome) {
    SimulatedDome dome;
    ChildProcess run(kVesk, {"run", "-d", dome.path, "-a", "1", "-b", "4800", "up", "wait 300ms",
                             "stop"});
    EXPECT_EQ(run.wait_exit(), 0) << run.err();
    EXPECT_TRUE(dome.process->wait_for_text("dome 1 now moving up")) << dome.process->out();
}

}  // namespace
}  // namespace vesk::test
