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
    std::map<int, std::vector<std::string>> frames;
    const std::regex line(R"(rx dome +(\d+)  ((?:[0-9A-F]{2} )*[0-9A-F]{2}))");
    for (const std::string& text : lines_of(domeLog)) {
        std::smatch match;
        if (std::regex_search(text, match, line)) frames[std::stoi(match[1])].push_back(match[2]);
    }
    return frames;
}

TEST(VeskRun, DomeReceivesExactlyTheFramesTheLibrarySent) {
    SimulatedDome dome;
    ChildProcess run(kVesk, {"run", "--device", dome.path, "--line", "7", "--address", "1", "--dome", "2:99",
                             "up", "wait", "1s", "@2", "zoom-in", "wait 500ms", "@all", "stop"});
    ASSERT_EQ(run.wait_exit(20s), 0) << run.err();

    const std::vector<uint8_t> sent = host_bytes(run.out());
    ASSERT_FALSE(sent.empty()) << run.out();
    ASSERT_TRUE(dome.process->wait_for_output(
        [&](const std::string& out) { return dome_bytes(out).size() >= sent.size(); }))
        << dome.process->out();
    const std::string received = dome.process->out();
    EXPECT_EQ(dome_bytes(received), sent);
    EXPECT_EQ(count_of(received, "BAD CHECKSUM"), 0u);
    EXPECT_EQ(count_of(received, "rx stray"), 0u);

    // The move is kept alive every 200 ms while the script waits a second.
    EXPECT_GE(count_of(run.out(), "repeat  02 01 01 04 00 08"), 4u) << run.out();
    EXPECT_GE(count_of(received, "dome 2 now moving zoom-in"), 1u);

    // Both end at stop, and nothing follows it.
    std::this_thread::sleep_for(600ms);  // shows that no repeat comes after the stop
    const auto frames = frames_by_dome(dome.process->out());
    for (const auto& [address, list] : frames) {
        ASSERT_GE(list.size(), 2u);
        const std::string a = address == 1 ? "01" : "02";
        EXPECT_EQ(list[list.size() - 2].substr(0, 14), "02 " + a + " 01 00 00") << address;
        EXPECT_EQ(list.back().substr(0, 14), "02 " + a + " 0E 00 00") << address;
    }
    EXPECT_EQ(frames.size(), 2u);
}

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
    std::this_thread::sleep_for(300ms);  // shows that nothing reaches the dome
    EXPECT_EQ(count_of(dome.process->out(), "rx "), 0u) << dome.process->out();
}

TEST(VeskRun, NamesAMissingOrWrongDevice) {
    const std::filesystem::path plainFile =
        std::filesystem::path(testing::TempDir()) / "vesk-not-a-device";
    std::ofstream(plainFile) << "x";
    const std::vector<std::pair<std::string, std::string>> devices = {
        {"/dev/vesk-no-such-line", "no such device: /dev/vesk-no-such-line"},
        {plainFile.string(), "is not a serial device"},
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
    ASSERT_TRUE(dome.process->wait_for_text("dome 4 now moving left")) << first.err();

    ChildProcess second(kVesk, {"run", "--device", dome.path, "--address", "5", "up"});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.err().find("busy"), std::string::npos) << second.err();

    first.send_signal(SIGINT);
    EXPECT_EQ(first.wait_exit(), 128 + SIGINT);
    EXPECT_TRUE(dome.process->wait_for_text("dome 4 now stopped")) << dome.process->out();
    EXPECT_NE(first.out().find("interrupted"), std::string::npos);
    EXPECT_EQ(count_of(dome.process->out(), "rx dome   5"), 0u);
}

TEST(VeskRun, LostLineEndsTheRunWithAnError) {
    // Lost while the library keeps a move alive, and lost while nothing is being sent.
    const std::vector<std::vector<std::string>> scripts = {{"up", "wait 60s"},
                                                           {"stop", "wait 60s", "up"}};
    for (const auto& script : scripts) {
        SimulatedDome dome({"--close-after", "2"});
        std::vector<std::string> args = {"run", "--device", dome.path, "--address", "1"};
        args.insert(args.end(), script.begin(), script.end());
        ChildProcess run(kVesk, args);
        EXPECT_EQ(run.wait_exit(), 1) << script[0];
        EXPECT_NE(run.err().find("lost the line"), std::string::npos) << run.err();
        EXPECT_EQ(run.out().find("> up (code 1)") != std::string::npos, script[0] == "up")
            << "the script goes no further once the line is lost\n" << run.out();
        if (script[0] == "up") {
            EXPECT_NE(run.out().find("still moving: sending stop"), std::string::npos) << run.out();
        }
    }
}

TEST(VeskJoystick, NeedsATerminal) {
    ChildProcess joystick(kVesk, {"joystick", "--device", "/dev/null", "--address", "1"});
    EXPECT_EQ(joystick.wait_exit(), 2);
    EXPECT_NE(joystick.err().find("needs a terminal"), std::string::npos) << joystick.err();
}

// Every frame kind, a frame with a corrupted checksum and a stray byte, as the decoder must
// report them.
const char* const kCapture =
    "# dome 1 moves up, is kept alive, stops\n"
    "02 01 01 04 00 08 02 01 0E C6 C6 9D\n"
    "02 01 01 04 00 09 02 01 0E C6 C6 9D\n"  // corrupted checksum
    "FF\n"                                    // stray byte
    "02 01 01 00 00 04 02 01 0E 00 00 11\n"
    "02 01 0F 03 00 15\n"
    "0x02,0x01,0x02,0x07,0x0C 02 01 0E 80 60 F1\n"
    "02-01-05-07-0F 02:01:08:00:0B\n";

const std::vector<std::string> kDecoded = {
    "     0  02 01 01 04 00 08  dome 1  move up  checksum ok",
    "     6  02 01 0E C6 C6 9D  dome 1  speed C6 C6 (78%, 78%)  checksum ok",
    "    12  02 01 01 04 00 09  dome 1  move up  BAD CHECKSUM 09, expected 08",
    "    18  02 01 0E C6 C6 9D  dome 1  speed C6 C6 (78%, 78%)  checksum ok",
    "    24  FF                 stray byte",
    "    25  02 01 01 00 00 04  dome 1  move stop  checksum ok",
    "    31  02 01 0E 00 00 11  dome 1  speed 00 00 (0%, 0%)  checksum ok",
    "    37  02 01 0F 03 00 15  dome 1  one-shot 03 00  checksum ok",
    "    43  02 01 02 07 0C     dome 1  go to preset 7  checksum ok",
    "    48  02 01 0E 80 60 F1  dome 1  speed 80 60 (preset travel)  checksum ok",
    "    54  02 01 05 07 0F     dome 1  auxiliary 7  checksum ok",
    "    59  02 01 08 00 0B     dome 1  reset  checksum ok",
    "64 bytes: 10 good frames, 1 checksum errors, 1 stray bytes, 0 incomplete",
};

// The same capture as raw bytes.
const char* const kCaptureBytes =
    "02 01 01 04 00 08 02 01 0E C6 C6 9D 02 01 01 04 00 09 02 01 0E C6 C6 9D FF "
    "02 01 01 00 00 04 02 01 0E 00 00 11 02 01 0F 03 00 15 02 01 02 07 0C 02 01 0E 80 60 F1 "
    "02 01 05 07 0F 02 01 08 00 0B";

std::vector<uint8_t> capture_bytes() {
    std::vector<uint8_t> bytes;
    std::istringstream in(kCaptureBytes);
    std::string pair;
    while (in >> pair) bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    return bytes;
}

TEST(VeskDecode, ReportsFramesChecksumsAndStrayBytesFromHexOrBinary) {
    const std::filesystem::path dir = testing::TempDir();
    const std::filesystem::path hexFile = dir / "vesk-capture.txt";
    const std::filesystem::path binFile = dir / "vesk-capture.bin";
    std::ofstream(hexFile) << kCapture;
    const std::vector<uint8_t> bytes = capture_bytes();
    ASSERT_EQ(bytes.size(), 64u);
    std::ofstream(binFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    for (const auto& file : {hexFile, binFile}) {
        ChildProcess decode(kVesk, {"decode", file.string()});
        EXPECT_EQ(decode.wait_exit(), 0) << decode.err();
        EXPECT_EQ(lines_of(decode.out()), kDecoded) << file;
    }
}

TEST(VeskDemo, DrivesTheSimulatedDomeWithoutArguments) {
    ChildProcess demo(kVesk, {"demo"});
    ASSERT_EQ(demo.wait_exit(60s), 0) << demo.err();
    const std::string out = demo.out();
    const std::vector<uint8_t> sent = host_bytes(out);
    EXPECT_EQ(dome_bytes(out), sent);
    for (const char* expected :
         {"[dome]", "dome 1 now moving up", "speed 4C E5 (30%, 90%)", "dome 1 now at preset 3",
          "go to preset 1", "go to preset 2", "0 checksum errors", "0 stray bytes",
          "vesk demo: done"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected;
    }
}

}  // namespace
}  // namespace vesk::test
