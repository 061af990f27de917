// The program's one table of exit codes: 0 done, 1 failure, 2 bad arguments, 128 + n when
// signal n ended it; and the commands that only talk about the program itself.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "tool_harness.h"

namespace vesk::test {
namespace {

struct ArgumentCase {
    std::vector<std::string> args;
    int exitCode;
    std::string said;  // on stdout for 0, on stderr otherwise
};

TEST(VeskExitCodes, EveryBadArgumentIsTwoAndHelpAndVersionAreZero) {
    const std::vector<ArgumentCase> cases = {
        {{"bogus"}, 2, "unknown command 'bogus'"},
        {{"--library", "x.so", "bogus"}, 2, "unknown command 'bogus'"},
        {{}, 2, "subcommand"},
        {{"help", "bogus"}, 2, "unknown command 'bogus'"},
        {{"run", "--device", "/dev/null", "--address", "300", "up"}, 2, "300"},
        {{"run", "--address", "1", "up"}, 2, "--device"},
        {{"run", "--device", "/dev/null", "--address", "1"}, 2, "commands"},
        {{"run", "--device", "/dev/null", "--address", "1", "--parity", "weird", "up"}, 2, "weird"},
        {{"run", "--device", "/dev/null", "--address", "1", "--data-bits", "9", "up"}, 2, "9"},
        {{"run", "--device", "/dev/null", "--address", "1", "--baud", "fast", "up"}, 2, "fast"},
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
        {{"decode", "--no-such-option"}, 2, "--no-such-option"},
        {{"dome", "--pty", "--device", "/dev/null"}, 2, "excludes"},
        {{"dome"}, 2, "give --device PATH or --pty"},
        {{"help"}, 0, "Exit status:"},
        {{"help", "run"}, 0, "Usage: vesk run"},
        {{"help", "joystick"}, 0, "quit: q or x (stops first)"},
        {{"--help"}, 0, "128+N"},
        {{"run", "--help"}, 0, "--baud"},
        {{"--version"}, 0, "vesk 1.0.0"},
    };
    for (const ArgumentCase& c : cases) {
        ChildProcess vesk(kVesk, c.args);
        const std::string shown = c.args.empty() ? std::string("(none)") : c.args.back();
        EXPECT_EQ(vesk.wait_exit(), c.exitCode) << shown << "\n" << vesk.err();
        const std::string said = c.exitCode == 0 ? vesk.out() : vesk.err();
        EXPECT_NE(said.find(c.said), std::string::npos) << shown << " said:\n" << said;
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

}  // namespace
}  // namespace vesk::test
