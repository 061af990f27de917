// The joystick mode in a real terminal: a tmux session runs `vesk joystick`, keys are sent to
// it, and a simulated dome on a pseudo-terminal shows what reached the line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tool_harness.h"

namespace vesk::test {
namespace {

// A tmux server of this test alone (its own socket), ended with the test.
class TmuxSession {
public:
    TmuxSession(const std::string& command, const std::filesystem::path& dir)
        : socket_("vesk-test-" + std::to_string(::getpid())) {
        tmux({"new-session", "-d", "-s", "joy", "-x", "160", "-y", "45", "-c", dir.string(),
              command});
    }
    // The server is gone already when vesk ended, which ended the only session.
    ~TmuxSession() { tmux({"kill-server"}, false); }

    void keys(const std::string& key) { tmux({"send-keys", "-t", "joy", key}); }
    std::string screen() {
        ChildProcess capture(VESK_TMUX, {"-L", socket_, "capture-pane", "-p", "-t", "joy"});
        capture.wait_exit();
        return capture.out();
    }
    // Polls the screen, at most bound, until it shows text.
    bool wait_for_screen(const std::string& text, std::chrono::milliseconds bound = 10s) {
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
std::string wait_for_file(const std::filesystem::path& file, std::chrono::milliseconds bound = 10s) {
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
    void SetUp() override {
        // A fresh directory without ini/: the dome starts at the default speed, 78 %.
        dir_ = std::filesystem::path(testing::TempDir()) /
               ("vesk-joystick-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        exitFile_ = dir_ / "exit-code";
        session_ = std::make_unique<TmuxSession>(
            kVesk + " joystick --device " + dome_.path + " --address 3; echo $? > " +
                exitFile_.string(),
            dir_);
        ASSERT_TRUE(session_->wait_for_screen("vesk joystick")) << session_->screen();
    }
    void TearDown() override {
        session_.reset();
        std::filesystem::remove_all(dir_);
    }

    SimulatedDome dome_;
    std::filesystem::path dir_;
    std::filesystem::path exitFile_;
    std::unique_ptr<TmuxSession> session_;
};

TEST_F(JoystickInTerminal, KeysMoveTheDomeAndQuittingStopsIt) {
    session_->keys("Up");
    ASSERT_TRUE(dome_.process->wait_for_text("dome 3 now moving up\n")) << dome_.process->out();
    EXPECT_TRUE(session_->wait_for_screen("now: up")) << session_->screen();
    EXPECT_TRUE(session_->wait_for_screen("repeat  02 03 01 04 00 0A")) << session_->screen();

    session_->keys("+");
    EXPECT_TRUE(dome_.process->wait_for_text("dome 3 speed E0 E0 (88%, 88%)")) << dome_.process->out();
    EXPECT_TRUE(session_->wait_for_screen("speed 88% / 88%")) << session_->screen();

    session_->keys("Home");
    EXPECT_TRUE(dome_.process->wait_for_text("dome 3 now moving up-left")) << dome_.process->out();
    session_->keys("c");
    EXPECT_TRUE(dome_.process->wait_for_text("dome 3 now moving down-right")) << dome_.process->out();
    session_->keys("i");
    EXPECT_TRUE(dome_.process->wait_for_text("dome 3 now moving zoom-in")) << dome_.process->out();
    session_->keys("7");
    EXPECT_TRUE(dome_.process->wait_for_text("dome 3 now at preset 7")) << dome_.process->out();
    session_->keys("Space");
    EXPECT_TRUE(dome_.process->wait_for_text("dome 3 now stopped")) << dome_.process->out();

    session_->keys("PageDown");
    ASSERT_TRUE(dome_.process->wait_for_output([](const std::string& out) {
        const auto moving = out.rfind("dome 3 now moving down-right");
        return moving != std::string::npos && moving > out.find("dome 3 now stopped");
    })) << dome_.process->out();
    session_->keys("x");
    EXPECT_EQ(wait_for_file(exitFile_), "0");
    EXPECT_TRUE(dome_.process->wait_for_output([](const std::string& out) {
        return out.rfind("dome 3 now stopped") > out.rfind("dome 3 now moving down-right");
    })) << dome_.process->out();
}

TEST_F(JoystickInTerminal, CtrlCStopsTheDomeBeforeExit) {
    session_->keys("Left");
    ASSERT_TRUE(dome_.process->wait_for_text("dome 3 now moving left")) << dome_.process->out();
    session_->keys("C-c");
    EXPECT_EQ(wait_for_file(exitFile_), "0");
    EXPECT_TRUE(dome_.process->wait_for_text("dome 3 now stopped")) << dome_.process->out();
}

}  // namespace
}  // namespace vesk::test
