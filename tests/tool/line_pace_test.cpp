// The host's line scheduler end to end: `vesk run` against `vesk dome --pty`, which reads its
// pseudo-terminal at the real 480 bytes/s, both writing captures. The captures' start times
// put the host's log and the dome's arrivals on one clock.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tool_harness.h"

namespace vesk::test {
namespace {

constexpr double kByteSeconds = 10.0 / 4800;       // 4800 bit/s 8N1
constexpr double kFramePairSeconds = 12 * kByteSeconds;  // a stop: move frame and speed frame
// What a loaded machine may add to the wire's own time: scheduling of two processes.
constexpr double kAllowanceSeconds = 1.0;

struct CapturedByte {
    double time;  // seconds since 1970
    uint8_t value;
};

// A capture of `vesk --capture`: its bytes with their times. Received bytes on one line came
// back to back, a byte time apart; sent bytes on one line were handed over at once.
std::vector<CapturedByte> read_capture(const std::filesystem::path& file, bool received) {
    std::ifstream in(file);
    std::string line;
    double start = -1;
    std::vector<CapturedByte> bytes;
    const std::regex started(R"(^# started \S+ \((\d+\.\d+) s since 1970\))");
    const std::regex data(R"(^((?:[0-9A-F]{2} )*[0-9A-F]{2})  # (\d+\.\d+)$)");
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, started)) start = std::stod(match[1]);
        if (!std::regex_match(line, match, data)) continue;
        EXPECT_GE(start, 0) << "data before the start line in " << file;
        const double first = start + std::stod(match[2]);
        std::istringstream hex(match[1].str());
        std::string pair;
        for (int i = 0; hex >> pair; ++i) {
            const double at = first + (received ? i * kByteSeconds : 0);
            bytes.push_back({at, static_cast<uint8_t>(std::stoul(pair, nullptr, 16))});
        }
    }
    return bytes;
}

// Per dome, its first stop (move frame with no direction, then its speed frame): when it had
// arrived whole in a received capture, when it was handed to the device in a sent one.
std::map<int, double> stop_times(const std::vector<CapturedByte>& bytes, bool received) {
    std::map<int, double> stops;
    for (std::size_t i = 0; i + 12 <= bytes.size(); ++i) {
        if (bytes[i].value == 0x02 && bytes[i + 2].value == 0x01 && bytes[i + 3].value == 0 &&
            bytes[i + 4].value == 0 && bytes[i + 6].value == 0x02 && bytes[i + 8].value == 0x0E) {
            stops.emplace(bytes[i + 1].value, bytes[i + 11].time + (received ? kByteSeconds : 0));
        }
    }
    return stops;
}

// The host's clock: seconds since 1970 at which a log line of `vesk run` was printed.
double logged_time(const std::string& log, const std::string& text,
                   const std::filesystem::path& capture) {
    std::ifstream in(capture);
    std::string line;
    double start = -1;
    const std::regex started(R"(^# started \S+ \((\d+\.\d+) s since 1970\))");
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, started)) start = std::stod(match[1]);
    }
    for (const std::string& logLine : lines_of(log)) {
        if (logLine.find(text) == std::string::npos) continue;
        return start + std::stod(logLine);
    }
    ADD_FAILURE() << "no '" << text << "' in\n" << log;
    return 0;
}

class LinePace : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(testing::TempDir()) /
               ("vesk-pace-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A dome that reads its line at 480 bytes/s and captures what arrives.
    std::unique_ptr<SimulatedDome> start_dome(const std::string& name,
                                              std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--capture", (dir_ / name).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto dome = std::make_unique<SimulatedDome>(args);
        EXPECT_NE(dome->process->out().find("read at 480 bytes/s"), std::string::npos)
            << dome->process->out();
        return dome;
    }
    // Ends the dome so that its capture is complete.
    static void end_dome(SimulatedDome& dome) {
        dome.process->send_signal(SIGINT);
        EXPECT_TRUE(dome.process->wait_exit()) << dome.process->out();
    }
    std::vector<std::string> run_args(const SimulatedDome& dome, std::size_t domes,
                                      const std::string& capture) {
        std::vector<std::string> args = {"run", "--device", dome.path, "--capture",
                                         (dir_ / capture).string()};
        for (std::size_t d = 1; d <= domes; ++d) {
            args.emplace_back("--address");
            args.push_back(std::to_string(d));
        }
        return args;
    }

    std::filesystem::path dir_;
};

TEST_F(LinePace, EveryStopOfTwelveMovingDomesLeavesWithinItsTurn) {
    constexpr std::size_t kDomes = 12;  // 720 bytes/s of keep-alive on a 480 bytes/s line
    auto dome = start_dome("dome.cap");
    std::vector<std::string> args = run_args(*dome, kDomes, "run.cap");
    args.insert(args.end(), {"up", "wait 4s", "stop", "wait 500ms"});
    ChildProcess run(kVesk, args);
    ASSERT_EQ(run.wait_exit(30s), 0) << run.err() << run.out();
    end_dome(*dome);

    const double issued = logged_time(run.out(), "dome   1  > stop (code 16)", dir_ / "run.cap");
    const auto stops = stop_times(read_capture(dir_ / "dome.cap", true), true);
    ASSERT_EQ(stops.size(), kDomes) << dome->process->out();
    for (const auto& [address, arrived] : stops) {
        EXPECT_LE(arrived - issued, (kDomes + 1) * kFramePairSeconds + kAllowanceSeconds)
            << "dome " << address;
        EXPECT_GT(arrived, issued) << "dome " << address;
    }
    // The keep-alive took turns: every dome had its repeats at the same stretched period.
    const std::regex achieved(R"(dome +\d+  keep-alive every (\d+) ms on average)");
    std::size_t reported = 0;
    for (const std::string& line : lines_of(run.out())) {
        std::smatch match;
        if (!std::regex_search(line, match, achieved)) continue;
        ++reported;
        EXPECT_NEAR(std::stod(match[1]), 300, 40) << line;  // 12 frames of 25 ms a round
    }
    EXPECT_EQ(reported, kDomes) << run.out();
    EXPECT_NE(dome->process->out().find("keep-alive gaps while moving"), std::string::npos);
}

TEST_F(LinePace, AStopDuringATourWithNoDwellWaitsOnlyForTheFrameOnTheWire) {
    auto dome = start_dome("dome.cap");
    std::vector<std::string> args = run_args(*dome, 1, "run.cap");
    args.insert(args.end(), {"tour 1:50:50:0,2:80:80:0", "wait 1500ms", "tour-stop", "stop",
                             "wait 300ms"});
    ChildProcess run(kVesk, args);
    ASSERT_EQ(run.wait_exit(30s), 0) << run.err() << run.out();
    end_dome(*dome);
    EXPECT_NE(run.out().find("warning: a tour entry with dwell 0"), std::string::npos) << run.out();

    // The host handed the stop over behind at most the frame on the wire, and the dome had it
    // a frame pair later (each side's clock compared with its own log where it can).
    const double issued = logged_time(run.out(), "> stop (code 16)", dir_ / "run.cap");
    const auto handed = stop_times(read_capture(dir_ / "run.cap", false), false);
    ASSERT_EQ(handed.count(1), 1u);
    EXPECT_LE(handed.at(1) - issued, kFramePairSeconds + kAllowanceSeconds / 4);
    const auto stops = stop_times(read_capture(dir_ / "dome.cap", true), true);
    ASSERT_EQ(stops.count(1), 1u) << dome->process->out();
    EXPECT_LE(stops.at(1) - issued, 2 * kFramePairSeconds + kAllowanceSeconds);
    EXPECT_GE(count_of(dome->process->out(), "go to preset 2"), 5u);

    // The host never handed the line more than it carries: in any stretch of the capture,
    // at most the line's rate times its length, and a frame handed just ahead.
    const std::vector<CapturedByte> sent = read_capture(dir_ / "run.cap", false);
    ASSERT_GT(sent.size(), 200u);
    for (std::size_t from = 0; from < sent.size(); from += 11) {
        for (std::size_t to = from + 1; to < sent.size(); ++to) {
            const double seconds = sent[to].time - sent[from].time;
            const double carried = seconds / kByteSeconds;
            ASSERT_LE(static_cast<double>(to - from), carried + 2 * 12)
                << "bytes " << from << " to " << to << " handed over in " << seconds << " s";
        }
    }
}

struct ExitCase {
    const char* name;
    std::vector<std::string> script;
    int signal;  // sent once every dome moves; 0: none
    int exitCode;
};

TEST_F(LinePace, EveryWayOutLeavesTheStopsOnTheWireBeforeTheLineCloses) {
    constexpr std::size_t kDomes = 12;  // their stops take 300 ms of the line
    const std::vector<ExitCase> cases = {
        {"end of script", {"up", "wait 1s"}, 0, 0},
        {"Ctrl-C", {"up", "wait 60s"}, SIGINT, 128 + SIGINT},
        {"SIGTERM", {"up", "wait 60s"}, SIGTERM, 128 + SIGTERM},
        {"SIGHUP", {"up", "wait 60s"}, SIGHUP, 128 + SIGHUP},
        {"SIGQUIT", {"up", "wait 60s"}, SIGQUIT, 128 + SIGQUIT},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto dome = start_dome(std::string(c.name) + ".dome.cap");
        const std::string runCapture = std::string(c.name) + ".run.cap";
        std::vector<std::string> args = run_args(*dome, kDomes, runCapture);
        args.insert(args.end(), c.script.begin(), c.script.end());
        ChildProcess run(kVesk, args);
        if (c.signal != 0) {
            ASSERT_TRUE(dome->process->wait_for_text("dome 12 now moving up")) << run.out();
            run.send_signal(c.signal);
        }
        ASSERT_EQ(run.wait_exit(30s), c.exitCode) << run.err() << run.out();
        end_dome(*dome);

        // The host says so, and closes the line, only once the wire has carried the last
        // stop it handed over; every dome got its stop.
        const std::string said = "the stop frames have left the line";
        const double drained = logged_time(run.out(), said, dir_ / runCapture);
        const auto handed = stop_times(read_capture(dir_ / runCapture, false), false);
        ASSERT_EQ(handed.size(), kDomes) << run.out();
        for (const auto& [address, at] : handed) {
            // The log's times have whole milliseconds.
            EXPECT_GE(drained + 0.001, at + kFramePairSeconds)
                << "dome " << address << ": said " << (at + kFramePairSeconds - drained) * 1000
                << " ms before its stop had left";
        }
        const auto stops =
            stop_times(read_capture(dir_ / (std::string(c.name) + ".dome.cap"), true), true);
        EXPECT_EQ(stops.size(), kDomes) << dome->process->out();
        EXPECT_NE(run.out().find("stopped domes 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12: " + said),
                  std::string::npos)
            << run.out();
    }
}

// A dome told to end still takes what its line was carrying: here a dome held still while the
// host moved and stopped three domes, so that every frame waits on its line, then ended.
TEST_F(LinePace, AnEndedDomeStillTakesWhatItsLineCarries) {
    constexpr std::size_t kDomes = 3;
    auto dome = start_dome("dome.cap");
    dome->process->send_signal(SIGSTOP);
    std::vector<std::string> args = run_args(*dome, kDomes, "run.cap");
    args.insert(args.end(), {"up", "wait 300ms"});
    ChildProcess run(kVesk, args);
    ASSERT_EQ(run.wait_exit(30s), 0) << run.err() << run.out();
    dome->process->send_signal(SIGINT);
    dome->process->send_signal(SIGCONT);
    ASSERT_TRUE(dome->process->wait_exit()) << dome->process->out();

    const auto handed = stop_times(read_capture(dir_ / "run.cap", false), false);
    ASSERT_EQ(handed.size(), kDomes) << run.out();
    const auto stops = stop_times(read_capture(dir_ / "dome.cap", true), true);
    EXPECT_EQ(stops.size(), kDomes) << dome->process->out();
    EXPECT_EQ(count_of(dome->process->out(), " 0E 00 00 "), kDomes) << dome->process->out();
}

TEST_F(LinePace, ALostLineSaysTheStopMayNotHaveReachedTheDomes) {
    auto dome = start_dome("dome.cap", {"--close-after", "6"});
    std::vector<std::string> args = run_args(*dome, 3, "run.cap");
    args.insert(args.end(), {"up", "wait 60s"});
    ChildProcess run(kVesk, args);
    EXPECT_EQ(run.wait_exit(30s), 1) << run.out();
    EXPECT_NE(run.out().find("the stop may not have reached domes 1, 2, 3: the line was lost"),
              std::string::npos)
        << run.out();
    EXPECT_EQ(run.out().find("the stop frames have left the line"), std::string::npos);
}

}  // namespace
}  // namespace vesk::test
