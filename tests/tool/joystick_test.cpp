// The joystick mode in a real terminal: a tmux session runs `vesk joystick`, keys are sent to
// it, and a simulated dome on a pseudo-terminal shows what reached the line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/eventually.h"
#include "tool_harness.h"

namespace vesk::test {
namespace {

// A tmux server of this test alone (its own socket), ended with the test. Its window is the
// smallest terminal the joystick must work in, 80x24.
class TmuxSession {
public:
    TmuxSession(const std::string& command, const std::filesystem::path& dir)
        : socket_("vesk-test-" + std::to_string(::getpid())) {
        tmux({"new-session", "-d", "-s", "joy", "-x", "80", "-y", "24", "-c", dir.string(),
              command});
    }
    // The server is gone already when vesk ended, which ended the only session.
    ~TmuxSession() { tmux({"kill-server"}, false); }

    void keys(const std::string& key) { tmux({"send-keys", "-t", "joy", key}); }
    void resize(int columns, int rows) {
        tmux({"resize-window", "-t", "joy", "-x", std::to_string(columns), "-y",
              std::to_string(rows)});
    }
    std::string screen() {
        ChildProcess capture(VESK_TMUX, {"-L", socket_, "capture-pane", "-p", "-t", "joy"});
        capture.wait_exit();
        return capture.out();
    }
    // Polls the screen, at most bound, until it shows text.
    bool wait_for_screen(const std::string& text, std::chrono::milliseconds bound = test::kWorkerBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    void tmux(std::vector<std::string> args, bool mustWork = true) {
        args.insert(args.begin(), {"-L", socket_});
        ChildProcess run(VESK_TMUX, args);
        const std::optional<int> code = run.wait_exit();
        if (mustWork) {
            EXPECT_EQ(code, 0) << run.err();
        }
    }
    std::string socket_;
};

// Polls for the file that the session's shell writes when vesk has ended.
std::string wait_for_file(const std::filesystem::path& file, std::chrono::milliseconds bound = test::kWorkerBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        std::string text;
        if (std::getline(in, text) && !text.empty()) return text;
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

class JoystickInTerminal : public testing::Test {
protected:
    // Runs `vesk joystick --device DOME options` in a fresh folder without ini/, so that the
    // domes start at the default speed, 78 %.
    void start(const std::string& options) {
        exitFile_ = folder_ / "exit-code";
        session_ = std::make_unique<TmuxSession>(
            kVesk + " joystick --device " + dome_.path + " " + options + "; echo $? > " +
                exitFile_.string(),
            folder_.path());
        ASSERT_TRUE(session_->wait_for_screen("vesk joystick")) << session_->screen();
    }
    void TearDown() override { session_.reset(); }

    bool dome_shows(const std::string& text) { return dome_.process->wait_for_text(text); }
    // Whether text appears in the dome's log after the last appearance of earlier.
    bool dome_shows_after(const std::string& earlier, const std::string& text) {
        return dome_.process->wait_for_output([&](const std::string& out) {
            const auto before = out.rfind(earlier);
            const auto after = out.rfind(text);
            return before != std::string::npos && after != std::string::npos && after > before;
        });
    }

    SimulatedDome dome_;
    TempFolder folder_;
    std::filesystem::path exitFile_;
    std::unique_ptr<TmuxSession> session_;
};

TEST_F(JoystickInTerminal, KeysMoveTheDomeAndQuittingStopsIt) {
    start("--address 3");
    EXPECT_TRUE(session_->wait_for_screen("speeds: " + (folder_ / "ini").string() +
                                          " does not exist"))
        << session_->screen();
    session_->keys("Up");
    ASSERT_TRUE(dome_shows("dome 3 now moving up\n")) << dome_.process->out();
    EXPECT_TRUE(session_->wait_for_screen("domes:  [3 up]")) << session_->screen();
    // At 80 columns the hex gives way to the whole meaning.
    EXPECT_TRUE(session_->wait_for_screen("repeat  02 03 01 04 00~   move up | speed C6 C6 (78%, 78%)"))
        << session_->screen();

    session_->keys("+");
    EXPECT_TRUE(dome_shows("dome 3 speed E0 E0 (88%, 88%)")) << dome_.process->out();
    EXPECT_TRUE(session_->wait_for_screen("speed 88% / 88%")) << session_->screen();

    const std::vector<std::pair<std::string, std::string>> moves = {
        {"Home", "moving up-left"}, {"End", "moving down-left"}, {"PageUp", "moving up-right"},
        {"d", "moving right"},      {"i", "moving zoom-in"},    {"7", "at preset 7"},
    };
    for (const auto& [key, state] : moves) {
        session_->keys(key);
        EXPECT_TRUE(dome_shows("dome 3 now " + state)) << key << "\n" << dome_.process->out();
    }
    // Presets above 9: p, the number, Enter.
    for (const char* key : {"p", "1", "2", "Enter"}) session_->keys(key);
    EXPECT_TRUE(dome_shows("dome 3 now at preset 12")) << dome_.process->out();

    session_->keys("Space");
    EXPECT_TRUE(dome_shows_after("now at preset 12", "dome 3 now stopped")) << dome_.process->out();
    session_->keys("PageDown");
    ASSERT_TRUE(dome_shows_after("dome 3 now stopped", "dome 3 now moving down-right"))
        << dome_.process->out();

    // q is the quit key, never a move, and quitting stops the dome first.
    session_->keys("q");
    EXPECT_EQ(wait_for_file(exitFile_), "0");
    EXPECT_TRUE(dome_shows_after("dome 3 now moving down-right", "dome 3 now stopped"))
        << dome_.process->out();
    EXPECT_EQ(count_of(dome_.process->out(), "now moving up-left"), 1u) << dome_.process->out();
}

TEST_F(JoystickInTerminal, CtrlCStopsTheDomeAndExitsWith130) {
    start("--address 3");
    session_->keys("Left");
    ASSERT_TRUE(dome_shows("dome 3 now moving left")) << dome_.process->out();
    session_->keys("C-c");
    EXPECT_EQ(wait_for_file(exitFile_), "130");
    EXPECT_TRUE(dome_shows("dome 3 now stopped")) << dome_.process->out();
}

TEST_F(JoystickInTerminal, TabPicksTheDomeTheKeysDrive) {
    start("--address 3 --address 4");
    session_->keys("Left");
    ASSERT_TRUE(dome_shows("dome 3 now moving left")) << dome_.process->out();
    session_->keys("Tab");
    EXPECT_TRUE(session_->wait_for_screen("vesk joystick   dome 4")) << session_->screen();
    session_->keys("Right");
    ASSERT_TRUE(dome_shows("dome 4 now moving right")) << dome_.process->out();
    EXPECT_EQ(count_of(dome_.process->out(), "dome 3 now stopped"), 0u) << "dome 3 keeps moving";

    session_->keys("x");
    EXPECT_EQ(wait_for_file(exitFile_), "0");
    EXPECT_TRUE(dome_shows("dome 3 now stopped")) << dome_.process->out();
    EXPECT_TRUE(dome_shows("dome 4 now stopped")) << dome_.process->out();
}

// The title, the dome list and the chosen dome stay at the top of an 80x24 terminal however
// many sends and notes go by.
TEST_F(JoystickInTerminal, TheStatusStaysOnAnEightyByTwentyFourScreen) {
    start("--address 3 --address 4");
    const std::vector<std::pair<std::string, std::string>> moves = {
        {"Up", "up"}, {"Left", "left"}, {"i", "zoom-in"}, {"End", "down-left"}, {"n", "focus-near"},
    };
    for (int i = 0; i < 20; ++i) session_->keys(moves[i % moves.size()].first);
    ASSERT_TRUE(dome_shows("dome 3 now moving focus-near")) << dome_.process->out();
    const auto statusOnTop = [&](const std::string& title, const std::string& chosen) {
        return session_->wait_for_screen(chosen) && session_->screen().starts_with(title);
    };
    EXPECT_TRUE(statusOnTop("vesk joystick   dome 3   speed 78% / 78%",
                            "domes:  [3 focus-near]  4 stopped"))
        << session_->screen();
    session_->keys("Tab");
    EXPECT_TRUE(statusOnTop("vesk joystick   dome 4   speed 78% / 78%",
                            "domes:  3 focus-near  [4 stopped]"))
        << session_->screen();
    const std::string screen = session_->screen();
    EXPECT_NE(screen.find("repeat  02 03~    move focus-near | speed C6 C6 (78%, 78%)"), std::string::npos)
        << screen;
    EXPECT_LE(lines_of(screen).size(), 24u);

    // A smaller terminal gets a screen of its size: the status still on top, the key help gone
    // to leave room for the sends.
    session_->resize(60, 12);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (session_->screen().find("move: arrows") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(session_->screen().find("move: arrows"), std::string::npos) << session_->screen();
    EXPECT_TRUE(statusOnTop("vesk joystick   dome 4", "domes:  3 focus-near  [4 stopped]"))
        << session_->screen();
    EXPECT_NE(session_->screen().find("last sends and notes:"), std::string::npos);
    session_->keys("q");
    EXPECT_EQ(wait_for_file(exitFile_), "0");
}

// p 3 0 0 Enter is out of range and says so; Escape drops an entry; the speed steps come back
// to the default; a speed change during a zoom says that it waits for the next move.
TEST_F(JoystickInTerminal, SaysWhatItDoesWithEntriesAndSpeeds) {
    start("--address 3");
    for (const char* key : {"p", "3", "0", "0"}) session_->keys(key);
    EXPECT_TRUE(
        session_->wait_for_screen("go to preset: 300_  (out of range: presets are 0 to 255)"))
        << session_->screen();
    session_->keys("Enter");
    EXPECT_TRUE(session_->wait_for_screen(
        "preset 300 is out of range: presets are 0 to 255; nothing was sent"))
        << session_->screen();
    for (const char* key : {"p", "1", "Escape"}) session_->keys(key);
    EXPECT_TRUE(session_->wait_for_screen("preset entry dropped")) << session_->screen();
    session_->keys("5");
    EXPECT_TRUE(dome_shows("dome 3 now at preset 5\n")) << dome_.process->out();
    EXPECT_EQ(count_of(dome_.process->out(), "preset 15"), 0u) << dome_.process->out();

    session_->keys("Up");
    ASSERT_TRUE(dome_shows("dome 3 now moving up")) << dome_.process->out();
    session_->keys("+");
    ASSERT_TRUE(dome_shows("dome 3 speed E0 E0 (88%, 88%)")) << dome_.process->out();
    session_->keys("-");
    EXPECT_TRUE(dome_shows_after("(88%, 88%)", "dome 3 speed C6 C6 (78%, 78%)"))
        << dome_.process->out();

    session_->keys("i");
    ASSERT_TRUE(dome_shows("dome 3 now moving zoom-in")) << dome_.process->out();
    session_->keys("+");
    EXPECT_TRUE(
        session_->wait_for_screen("dome 3: zoom-in keeps its speed; 88% / 88% applies from the"))
        << session_->screen();
    session_->keys("q");
    EXPECT_EQ(wait_for_file(exitFile_), "0");
}

TEST_F(JoystickInTerminal, SpeedStopsAtTenPercentAndSaysWhy) {
    start("--address 3");
    session_->keys("Up");
    ASSERT_TRUE(dome_shows("dome 3 now moving up")) << dome_.process->out();
    // 78 % down in steps of 10: 68, 58, 48, 38, 28, 18, 10, then no lower.
    for (int i = 0; i < 9; ++i) session_->keys("-");
    EXPECT_TRUE(dome_shows("dome 3 speed 19 19 (10%, 10%)")) << dome_.process->out();
    EXPECT_TRUE(session_->wait_for_screen("speed stays at 10% / 10%")) << session_->screen();
    EXPECT_EQ(count_of(dome_.process->out(), "(0%, 0%)"), 0u) << dome_.process->out();
    session_->keys("q");
    EXPECT_EQ(wait_for_file(exitFile_), "0");
}

}  // namespace
}  // namespace vesk::test
