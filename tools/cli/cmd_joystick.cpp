#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "tools/cli/commands.h"
#include "tools/line/console.h"
#include "tools/wire/frame_decoder.h"
#include "tools/cli/joystick_keys.h"
#include "tools/host/speed_storage.h"
#include "tools/host/stop_signal.h"
#include "tools/cli/terminal_keys.h"

namespace vesk::tool {
namespace {

constexpr std::size_t kShownFrames = 12;

// Keeps the last frames for the screen; after the screen is gone it prints them instead.
class RecentFrames final : public FrameSink {
public:
    void sent(const SentFrames& frames) override {
        add(frame_line(frames));
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void note(const std::string& text) override { add(timestamp() + "  " + text); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return {lines_.begin(), lines_.end()};
    }
    uint64_t count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    void print_from_now_on() {
        std::lock_guard lock(mutex_);
        echo_ = true;
    }

private:
    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (echo_) {
            print_line(line);
            return;
        }
        lines_.push_back(line);
        while (lines_.size() > kShownFrames) lines_.pop_front();
    }

    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    uint64_t count_ = 0;
    bool echo_ = false;
};

// Raw keys, no echo, and Ctrl-C as a key (so that it ends the loop, which then stops the
// dome); the previous settings come back on every way out.
class RawTerminal {
public:
    RawTerminal() {
        ::tcgetattr(STDIN_FILENO, &saved_);
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        std::fputs("\x1b[?1049h\x1b[?25l", stdout);  // alternate screen, hide the cursor
        std::fflush(stdout);
    }
    ~RawTerminal() {
        std::fputs("\x1b[?25h\x1b[?1049l", stdout);
        std::fflush(stdout);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    termios saved_{};
};

// What the screen shows of one dome.
struct DomeView {
    std::string doing = "stopped";
};

void draw(const HostSetup& setup, DomeHost& host, std::size_t chosen, const RecentFrames& frames,
          const std::vector<DomeView>& views, const std::string& speedsNote,
          const std::string& notice, const std::optional<std::string>& presetEntry) {
    std::string screen = "\x1b[H\x1b[2J";
    const uint16_t speedWord = host.speed_word(chosen);
    char text[256];
    std::snprintf(text, sizeof text,
                  "vesk joystick   dome %u on %s (line %u)   speed %u%% / %u%%   frames sent %llu\r\n",
                  host.target(chosen).address, setup.device.c_str(), setup.lineNumber,
                  speedWord & 0xFFu, speedWord >> 8,
                  static_cast<unsigned long long>(frames.count()));
    screen += text;
    screen += speedsNote + "\r\n";
    if (views.size() > 1) {
        screen += "domes:";
        for (std::size_t i = 0; i < views.size(); ++i) {
            screen += i == chosen ? "  [" : "   ";
            screen += std::to_string(host.target(i).address);
            screen += ' ';
            screen += views[i].doing;
            if (i == chosen) screen += ']';
        }
        screen += "\r\n";
    }
    screen += "now: " + views[chosen].doing + "\r\n";
    if (presetEntry) screen += "go to preset: " + *presetEntry + "_  (Enter goes)\r\n";
    if (!notice.empty()) screen += notice + "\r\n";
    screen += "\r\n";
    for (const std::string& line : joystick_help()) screen += line + "\r\n";
    screen += "\r\nlast frames:\r\n";
    for (const std::string& line : frames.lines()) screen += "  " + line + "\r\n";
    std::fputs(screen.c_str(), stdout);
    std::fflush(stdout);
}

std::string doing_after(uint32_t code, const std::vector<uint8_t>& param) {
    if (code == kStop) return "stopped";
    if (code == kGotoPreset) return "preset " + std::to_string(param[0]);
    return word_for_code(code);
}

// What the key loop keeps between keys.
struct JoystickState {
    explicit JoystickState(std::size_t domes) : views(domes) {}

    std::vector<DomeView> views;
    std::size_t chosen = 0;
    std::string notice;
    JoystickAction leaving;  // Kind::None while the loop goes on
};

// Carries out one key's action on the chosen dome, or remembers that it ends the loop.
void apply_action(DomeHost& host, RecentFrames& frames, JoystickState& state,
                  JoystickAction action) {
    switch (action.kind) {
    case JoystickAction::Kind::None:
        return;
    case JoystickAction::Kind::Quit:
    case JoystickAction::Kind::Signal:
        state.leaving = action;
        return;
    case JoystickAction::Kind::NextDome:
        state.chosen = (state.chosen + 1) % host.dome_count();
        state.notice.clear();
        return;
    case JoystickAction::Kind::Speed: {
        const SpeedChange change = stepped_speeds(host.speed_word(state.chosen), action.speedStep);
        state.notice = change.refusal;
        if (!change.refusal.empty()) return;
        action.code = kSetSpeed;
        action.param = {change.first, change.second};
        break;
    }
    case JoystickAction::Kind::Control:
        state.notice.clear();
        break;
    }
    const int32_t status = host.control(state.chosen, action.code, action.param);
    if (status != kHandled) {
        frames.note("the library refused code " + std::to_string(action.code));
    } else if (action.code != kSetSpeed) {
        state.views[state.chosen].doing = doing_after(action.code, action.param);
    }
}

// Keys in, frames out, the screen redrawn, until a key or a signal ends it or the terminal
// goes away.
void run_keys(const HostSetup& setup, DomeHost& host, RecentFrames& frames,
              const std::string& speedsNote, JoystickState& state) {
    RawTerminal terminal;
    KeyDecoder decoder;
    JoystickKeys keys;
    double lastDraw = -1e9;
    uint64_t drawnCount = ~0ull;
    bool redraw = true;
    while (state.leaving.kind == JoystickAction::Kind::None && !stop_signal::raised()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        ::poll(&input, 1, 100);
        if ((input.revents & (POLLHUP | POLLERR)) != 0) break;
        char buffer[64];
        const ssize_t n =
            (input.revents & POLLIN) != 0 ? ::read(STDIN_FILENO, buffer, sizeof buffer) : 0;
        for (const KeyPress& press : decoder.feed(buffer, n > 0 ? static_cast<std::size_t>(n) : 0)) {
            redraw = true;
            apply_action(host, frames, state, keys.action_for(press));
            if (state.leaving.kind != JoystickAction::Kind::None) break;
        }
        if (redraw || frames.count() != drawnCount || elapsed_ms() - lastDraw > 1000) {
            redraw = false;
            drawnCount = frames.count();
            lastDraw = elapsed_ms();
            draw(setup, host, state.chosen, frames, state.views, speedsNote, state.notice,
                 keys.preset_entry());
        }
    }
}

}  // namespace

int cmd_joystick(const HostSetup& setup) {
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
        report_error("joystick needs a terminal; use `vesk run` for scripts");
        return kExitUsage;
    }
    RecentFrames frames;
    JoystickAction leaving;
    const bool finished = run_session(setup, frames, [&](HostSession& session) {
        DomeHost& host = session.host();
        // The first line says where speeds come from and whether they are saved: it stays on
        // the screen; the domes' starting speeds go to the frame list.
        const std::vector<std::string> speeds = speed_storage_report(host);
        for (std::size_t i = 1; i < speeds.size(); ++i) frames.note(speeds[i]);
        JoystickState state(host.dome_count());
        run_keys(setup, host, frames, speeds.front(), state);
        leaving = state.leaving;
        frames.print_from_now_on();
        if (leaving.kind == JoystickAction::Kind::Signal) {
            stop_signal::raise(leaving.signalNumber == SIGINT ? "interrupted (Ctrl-C)"
                                                              : "quit (Ctrl-\\)",
                               128 + leaving.signalNumber);
        }
        const bool quit = leaving.kind == JoystickAction::Kind::Quit;
        print_line("vesk joystick: " + std::string(quit                    ? "quit"
                                                   : stop_signal::raised() ? stop_signal::reason()
                                                                           : "the terminal went away"));
    });
    if (!finished) return kExitFailure;
    if (leaving.kind == JoystickAction::Kind::Quit) return 0;
    return stop_signal::raised() ? stop_signal::exit_code() : kExitFailure;
}

}  // namespace vesk::tool
