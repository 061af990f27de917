// The vesk program end to end: `vesk run` drives the real library, its frames go over a
// pseudo-terminal to `vesk dome`, and both logs are compared.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tool_harness.h"

namespace vesk::test {
namespace {

// Frames per dome address, in the order the dome received them.
std::map<int, std::vector<std::string>> frames_by_dome(const std::string& domeLog) {
    // Only lines of the form "rx dome N  HH HH ..." count: the address N is read as decimal and
    // may be padded with spaces, the hex text is kept as printed, and any other dome line is
    // skipped.
    std::map<int, std::vector<std::string>> frames;
    // Group 2 takes upper-case byte pairs joined by single spaces and stops at the last pair, so
    // an entry never ends in a space and its prefixes can be compared with substr.
    const std::regex line(R"(rx dome +(\d+)  ((?:[0-9A-F]{2} )*[0-9A-F]{2}))");
    for (const std::string& text : lines_of(domeLog)) {
        std::smatch match;
        if (std::regex_search(text, match, line)) frames[std::stoi(match[1])].push_back(match[2]);
    }
    return frames;
}

TEST(VeskRun, DomeReceivesExactlyTheFramesTheLibrarySent) {
    SimulatedDome dome;
    // Dome 1 comes from --address and dome 2, with device id 99, from --dome. Commands after "@2"
    // go to dome 2 and "@all" sends the stop to both, so the dome log must hold frames for exactly
    // two addresses. Five 200 ms gaps fit in the one-second wait, so the repeat check below asks
    // for at least four.
    ChildProcess run(kVesk, {"run", "--device", dome.path, "--line", "7", "--address", "1", "--dome", "2:99",
                             "up", "wait", "1s", "@2", "zoom-in", "wait 500ms", "@all", "stop"});
    ASSERT_EQ(run.wait_exit(), 0) << run.err();

    const std::vector<uint8_t> sent = host_bytes(run.out());
    ASSERT_FALSE(sent.empty()) << run.out();
    // The dome prints what it reads some time after run has written it, so the test polls until
    // the dome has shown at least as many bytes as run sent; comparing at once could see a shorter
    // list.
    ASSERT_TRUE(dome.process->wait_for_output(
        [&](const std::string& out) { return dome_bytes(out).size() >= sent.size(); }))
        << dome.process->out();
    const std::string received = dome.process->out();
    // Equal byte vectors mean the same bytes in the same order, with nothing dropped, doubled or
    // inserted on the pseudo-terminal.
    EXPECT_EQ(dome_bytes(received), sent);
    EXPECT_EQ(count_of(received, "BAD CHECKSUM"), 0u);
    EXPECT_EQ(count_of(received, "rx stray"), 0u);

    // The move is kept alive every 200 ms while the script waits a second.
    EXPECT_GE(count_of(run.out(), "repeat  02 01 01 04 00 08"), 4u) << run.out();
    EXPECT_GE(count_of(received, "dome 2 now moving zoom-in"), 1u);

    // Both end at stop, and nothing follows it.
    std::this_thread::sleep_for(600ms);  // shows that no repeat comes after the stop
    // The log is read again after the sleep, so a repeat sent late after the stop would show up as
    // the last frame.
    const auto frames = frames_by_dome(dome.process->out());
    for (const auto& [address, list] : frames) {
        ASSERT_GE(list.size(), 2u);
        // Only addresses 1 and 2 can appear here, and the last check asserts exactly those two, so
        // these two hex spellings are enough.
        const std::string a = address == 1 ? "01" : "02";
        // Fourteen characters are the first five bytes: five pairs and the four spaces between
        // them.
        EXPECT_EQ(list[list.size() - 2].substr(0, 14), "02 " + a + " 01 00 00") << address;
        EXPECT_EQ(list.back().substr(0, 14), "02 " + a + " 0E 00 00") << address;
    }
    EXPECT_EQ(frames.size(), 2u);
}

// stop means the same in every front: a running tour ends with it, and the dome gets nothing
// after the stop while the script still waits.
TEST(VeskRun, StopEndsARunningTour) {
    SimulatedDome dome;
    // The tour has two entries separated by a comma. Stop comes 300 ms in, and the two-second wait
    // after it gives the tour time to go on if stop had not ended it.
    ChildProcess run(kVesk, {"run", "--device", dome.path, "--address", "1",
                             "tour 1:50:50:1,2:50:50:1", "wait 300ms", "stop", "wait 2s"});
    ASSERT_EQ(run.wait_exit(), 0) << run.err();
    const std::vector<uint8_t> sent = host_bytes(run.out());
    ASSERT_TRUE(dome.process->wait_for_output(
        [&](const std::string& out) { return dome_bytes(out).size() >= sent.size(); }))
        << dome.process->out();
    // Indexing the returned map yields an empty list when dome 1 never received a frame, which the
    // size check below then reports.
    const std::vector<std::string> frames = frames_by_dome(dome.process->out())[1];
    ASSERT_GE(frames.size(), 3u) << dome.process->out();
    // Eleven characters are the first four bytes of the first frame.
    EXPECT_EQ(frames.front().substr(0, 11), "02 01 02 01") << "the tour's first preset";
    EXPECT_EQ(frames[frames.size() - 2].substr(0, 14), "02 01 01 00 00") << dome.process->out();
    EXPECT_EQ(frames.back().substr(0, 14), "02 01 0E 00 00") << dome.process->out();
    // This searches the whole dome log, not just dome 1's frames.
    EXPECT_EQ(count_of(dome.process->out(), "02 01 02 02"), 0u) << "the tour went on to preset 2";
}

// Each bad script is paired with the text its error must quote. Every run must exit with 2 and
// print no sent bytes, and the dome shared by all five runs must read nothing at all.
TEST(VeskRun, RefusesABadScriptBeforeSendingAnything) {
    SimulatedDome dome;
    const std::vector<std::pair<std::vector<std::string>, std::string>> scripts = {
        {{"up", "wiat", "1s", "stop"}, "'wiat'"},
        {{"up", "preset", "300"}, "'300'"},
        {{"speed", "50", "fast"}, "'fast'"},
        {{"tour", "1:50:50:5,2:50"}, "'2:50'"},
        {{"up", "@7", "stop"}, "dome 7"},
    };
    for (const auto& [words, named] : scripts) {
        std::vector<std::string> args = {"run", "--device", dome.path, "--address", "1"};
        args.insert(args.end(), words.begin(), words.end());
        ChildProcess run(kVesk, args);
        EXPECT_EQ(run.wait_exit(), 2) << named;
        EXPECT_NE(run.err().find(named), std::string::npos) << run.err();
        EXPECT_EQ(host_bytes(run.out()).size(), 0u) << run.out();
    }
    // Only after this pause does an empty dome log show that nothing arrived, since the dome
    // prints what it reads with some delay.
    std::this_thread::sleep_for(300ms);  // shows that nothing reaches the dome
    EXPECT_EQ(count_of(dome.process->out(), "rx "), 0u) << dome.process->out();
}

TEST(VeskRun, NamesAMissingOrWrongDevice) {
    const std::filesystem::path plainFile =
        std::filesystem::path(testing::TempDir()) / "vesk-not-a-device";
    // The temporary stream writes and closes the file within this statement, so the file exists
    // before run looks at it.
    std::ofstream(plainFile) << "x";
    // A missing path, a regular file and a character device that is not a serial port each get
    // their own message. The arguments themselves are valid, so each run exits with 1, not 2.
    const std::vector<std::pair<std::string, std::string>> devices = {
        {"/dev/vesk-no-such-line", "no such device: /dev/vesk-no-such-line"},
        {plainFile.string(), "is not a serial device"},
        {"/dev/null", "/dev/null is not a serial port (the kernel lists it as a 'mem' device)"},
    };
    for (const auto& [device, message] : devices) {
        ChildProcess run(kVesk, {"run", "--device", device, "--address", "1", "up", "wait 1s", "stop"});
        EXPECT_EQ(run.wait_exit(), 1);
        EXPECT_NE(run.err().find(message), std::string::npos) << run.err();
    }
}

TEST(VeskRun, BusyLineIsRefusedAndCtrlCStopsTheMovingDome) {
    SimulatedDome dome;
    ChildProcess first(kVesk, {"run", "--device", dome.path, "--address", "4", "left", "wait 60s"});
    // The first run must hold the line and have the dome moving before the second starts, or the
    // second might not meet a busy line.
    ASSERT_TRUE(dome.process->wait_for_text("dome 4 now moving left")) << first.err();

    ChildProcess second(kVesk, {"run", "--device", dome.path, "--address", "5", "up"});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.err().find("busy"), std::string::npos) << second.err();

    first.send_signal(SIGINT);
    // An interrupted run exits with 128 plus the signal number, and the dome must still go on to
    // report dome 4 stopped.
    EXPECT_EQ(first.wait_exit(), 128 + SIGINT);
    EXPECT_TRUE(dome.process->wait_for_text("dome 4 now stopped")) << dome.process->out();
    EXPECT_NE(first.out().find("interrupted"), std::string::npos);
    // The dome pads the address to three places, so this text matches any frame addressed to 5;
    // the refused run must have sent none.
    EXPECT_EQ(count_of(dome.process->out(), "rx dome   5"), 0u);
}

TEST(VeskRun, LostLineEndsTheRunWithAnError) {
    // Lost while the library keeps a move alive, and lost while nothing is being sent.
    const std::vector<std::vector<std::string>> scripts = {{"up", "wait 60s"},
                                                           {"stop", "wait 60s", "up"}};
    for (const auto& script : scripts) {
        // Each script gets a fresh dome started with --close-after, so the line goes away during
        // that run.
        SimulatedDome dome({"--close-after", "2"});
        std::vector<std::string> args = {"run", "--device", dome.path, "--address", "1"};
        args.insert(args.end(), script.begin(), script.end());
        ChildProcess run(kVesk, args);
        EXPECT_EQ(run.wait_exit(), 1) << script[0];
        EXPECT_NE(run.err().find("lost the line"), std::string::npos) << run.err();
        // The echo of up appears only in the first script, where up comes first. In the second
        // script up follows the 60 s wait, so its absence shows the run ended during that wait.
        EXPECT_EQ(run.out().find("> up (code 1)") != std::string::npos, script[0] == "up")
            << "the script goes no further once the line is lost\n" << run.out();
        if (script[0] == "up") {
            // Only the script whose dome is moving when the line goes is expected to report
            // sending a stop.
            EXPECT_NE(run.out().find("still moving: sending stop"), std::string::npos) << run.out();
        }
    }
}

TEST(VeskJoystick, NeedsATerminal) {
    ChildProcess joystick(kVesk, {"joystick", "--device", "/dev/null", "--address", "1"});
    // The refusal uses the bad-argument code 2, not the failure code 1.
    EXPECT_EQ(joystick.wait_exit(), 2);
    EXPECT_NE(joystick.err().find("needs a terminal"), std::string::npos) << joystick.err();
}

// The library keeps speeds in ini/PTZ.ini below the current folder; run says so, and says
// when nothing will be saved.
TEST(VeskRun, SaysWhereSpeedsAreReadFromAndWhetherTheyAreSaved) {
    SimulatedDome dome;
    TempFolder without;
    // Upper-case SPEED with its numbers as separate words is accepted here, as is the single word
    // "speed 40 60" below.
    ChildProcess unsaved(kVesk, {"run", "--device", dome.path, "--address", "1", "SPEED", "40", "60"},
                         {.directory = without.path().string(), .env = {}, .input = "/dev/null"});
    ASSERT_EQ(unsaved.wait_exit(), 0) << unsaved.err();
    EXPECT_NE(unsaved.out().find("speeds: " + (without / "ini").string() +
                                 " does not exist, so the domes start at the library's default "
                                 "speed and speed changes are not saved"),
              std::string::npos)
        << unsaved.out();
    // With no ini folder the speed change is not stored, and the folder is not created either.
    EXPECT_FALSE(std::filesystem::exists(without / "ini"));

    TempFolder with;
    // The ini folder exists without PTZ.ini, which is the case where the first speed change
    // creates the file.
    std::filesystem::create_directory(with / "ini");
    const ChildOptions inWith{.directory = with.path().string(), .env = {}, .input = "/dev/null"};
    ChildProcess saving(kVesk, {"run", "--device", dome.path, "--address", "1", "speed 40 60"}, inWith);
    ASSERT_EQ(saving.wait_exit(), 0) << saving.err();
    EXPECT_NE(saving.out().find("speeds: " + (with / "ini" / "PTZ.ini").string() +
                                " does not exist, so the domes start at the library's default "
                                "speed; the first speed change creates it"),
              std::string::npos)
        << saving.out();
    EXPECT_EQ(saving.out().find("read from"), std::string::npos) << saving.out();
    // Without a stored entry, dome 1 starts at the default 78% in both fields, not at the 40 / 60
    // this run sets.
    EXPECT_NE(saving.out().find("dome 1 (device id 1) starts at speed 78% / 78%"), std::string::npos);

    // This run depends on the previous one: it finds the file that the speed change in that run
    // wrote in the same folder.
    ChildProcess next(kVesk, {"run", "--device", dome.path, "--address", "1", "stop"}, inWith);
    ASSERT_EQ(next.wait_exit(), 0) << next.err();
    EXPECT_NE(next.out().find("speeds: read from " + (with / "ini" / "PTZ.ini").string() +
                              " (section Vesk, one entry per device id); speed changes are saved "
                              "there"),
              std::string::npos)
        << next.out();
    EXPECT_NE(next.out().find("dome 1 (device id 1) starts at speed 40% / 60%"), std::string::npos)
        << next.out();
}

// The library re-sends a direction move with a new speed at once, but a lens move goes on at
// its old speed: run says so, and the dome shows both.
TEST(VeskRun, SaysWhenASpeedChangeWaitsForTheNextMove) {
    SimulatedDome dome;
    ChildProcess run(kVesk, {"run", "-d", dome.path, "-a", "2", "zoom-in", "wait 300ms",
                             "speed 40 60", "wait 500ms", "left", "wait 300ms", "speed 50 50",
                             "wait 300ms", "stop"});
    ASSERT_EQ(run.wait_exit(), 0) << run.err();
    // The speed change during the zoom is reported once; the later change during the left move is
    // not reported.
    EXPECT_EQ(count_of(run.out(),
                       "dome 2: zoom-in keeps its speed; 40% / 60% applies from the next move"),
              1u)
        << run.out();
    EXPECT_EQ(count_of(run.out(), "keeps its speed"), 1u) << "not for the direction move";
    const std::string received = dome.process->out();
    const std::size_t left = received.find("dome 2 now moving left");
    ASSERT_NE(left, std::string::npos) << received;
    // No speed of 40% / 60% may appear in the dome log before the left move starts, so the zoom
    // ran at its old speed throughout.
    EXPECT_EQ(received.substr(0, left).find("(40%, 60%)"), std::string::npos)
        << "the zoom went on at its old speed:\n" << received;
    // After the left move starts, the 50% / 50% speed must show up somewhere in the dome log.
    EXPECT_NE(received.find("(50%, 50%)", left), std::string::npos) << received;
}

// The end of a run counts sends, one for each line it printed, where the dome counts frames.
TEST(VeskRun, CountsTheSendsItPrinted) {
    SimulatedDome dome;
    ChildProcess run(kVesk,
                     {"run", "-d", dome.path, "-a", "1", "preset 3", "up", "wait 300ms", "stop"});
    ASSERT_EQ(run.wait_exit(), 0) << run.err();
    const std::string out = run.out();
    const std::regex total(R"(line: (\d+) sends \((\d+) bytes\) written)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, total)) << out;
    const std::regex sendLine(R"(dome +\d+  (direct|repeat)  )");
    // Each direct or repeat line that run printed counts once, and the summary's totals must match
    // both this count and the bytes parsed from the same output.
    const auto printed = std::distance(std::sregex_iterator(out.begin(), out.end(), sendLine),
                                       std::sregex_iterator());
    EXPECT_EQ(std::stol(match[1]), printed) << out;
    EXPECT_EQ(std::stoul(match[2]), host_bytes(out).size()) << out;
}

TEST(VeskRun, LineSettingsGivenOnTheCommandLineReplaceTheLibrarysDefaults) {
    SimulatedDome dome({"--baud", "9600", "--parity", "even"});
    // The dome reads 9600 bit/s with even parity, while run adds a second stop bit and writes the
    // parity in upper case. One start, eight data, one parity and two stop bits make 12 bits per
    // byte, so 9600 / 12 = 800 bytes/s.
    ChildProcess run(kVesk, {"run", "--device", dome.path, "--address", "1", "--baud", "9600",
                             "--parity", "EVEN", "--stop-bits", "2", "stop"});
    ASSERT_EQ(run.wait_exit(), 0) << run.err();
    EXPECT_NE(run.out().find("line load: 9600 bit/s 8E2 carries 800 bytes/s"), std::string::npos)
        << run.out();
    // The dome reports its own 8E1 setting, and the next check shows the frame still arrives
    // intact with the extra stop bit on the line.
    EXPECT_NE(dome.process->out().find("(9600 bit/s 8E1, "), std::string::npos);
    EXPECT_TRUE(dome.process->wait_for_text("rx dome   1  02 01 0E 00 00 11"));
}

// The demo works in a temporary folder of its own: it neither reads nor changes the speeds
// stored where it is started, and leaves nothing behind.
TEST(VeskDemo, LeavesTheUsersFolderAlone) {
    TempFolder user;
    TempFolder tmp;
    std::filesystem::create_directory(user / "ini");
    const std::string stored = "[Vesk]\n1=2570\n";  // 10% / 10%
    std::ofstream(user / "ini" / "PTZ.ini") << stored;
    // TMPDIR points the demo at a temporary folder the test owns, so the test can check that the
    // demo works there and removes its folder.
    ChildProcess demo(kVesk, {"demo"},
                      {.directory = user.path().string(), .env = {"TMPDIR=" + tmp.path().string()},
                       .input = "/dev/null"});
    ASSERT_EQ(demo.wait_exit(60s), 0) << demo.err();
    EXPECT_NE(demo.out().find("working in " + tmp.path().string() + "/vesk-demo-"), std::string::npos)
        << demo.out();
    EXPECT_NE(demo.out().find("speed C6 C6 (78%, 78%)"), std::string::npos)
        << "the demo starts at the default speed, not the one stored here";
    std::ifstream in(user / "ini" / "PTZ.ini");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stored);
    // The user folder must still hold only the ini folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(user.path()), {}), 1);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the demo's folder is removed";
}

TEST(VeskDemo, DrivesTheSimulatedDomeWithoutArguments) {
    ChildProcess demo(kVesk, {"demo"});
    ASSERT_EQ(demo.wait_exit(60s), 0) << demo.err();
    const std::string out = demo.out();
    const std::vector<uint8_t> sent = host_bytes(out);
    // Both logs are parsed from the demo's one output, which must show the dome reading exactly
    // what was sent.
    EXPECT_EQ(dome_bytes(out), sent);
    // These phrases cover the dome's own reports, the speed and preset frames the demo sends, its
    // explanations of the log and its closing line.
    for (const char* expected :
         {"[dome]", "dome 1 now moving up", "speed 4C E5 (30%, 90%)", "dome 1 now at preset 3",
          "go to preset 1", "go to preset 2", "0 checksum errors", "0 stray bytes",
          "repeat  02 01 01 04 00 08 02 01 0E C6 C6 9D  move up | speed C6 C6 (78%, 78%)  <- first frame of the move",
          "move up | speed 4C E5 (30%, 90%)  <- first frame at the new speed",
          "go to preset 3 | speed 80 60 (preset travel)  <- the same again at once",
          "(+N ms) is the time since the dome's previous frame",
          "a tour's speeds (here 50/50 and 80/80)", "vesk demo: done"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected;
    }
}

}  // namespace
}  // namespace vesk::test
