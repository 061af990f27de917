/*
 * Implements `vesk joystick`. It puts the terminal in raw mode on the alternate screen and polls
 * standard input in 100 ms steps. KeyDecoder turns the input into key presses, and action_for maps
 * each press to a control code, a speed change or quit, which is sent to dome 0 through the
 * session's host. RecentFrames is the session's FrameSink: the library calls sent and note while
 * the loop reads lines and count to redraw, so one mutex guards it, and once the screen is
 * restored it prints each new line instead. The loop ends on a quit key, a stop signal or a lost
 * terminal, and the session is finished only after the terminal is restored.
 */
#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "tools/commands.h"
#include "tools/console.h"
#include "tools/frame_decoder.h"
#include "tools/stop_signal.h"
#include "tools/terminal_keys.h"

namespace vesk::tool {
namespace {

// The number of frame and note lines kept for the screen.
constexpr std::size_t kShownFrames = 12;
// Percentage points that one + or - press adds to or takes from both speeds.
constexpr int kSpeedStep = 10;

// Keeps the last frames for the screen; after the screen is gone it prints them instead.
class RecentFrames final : public FrameSink {
public:
    void sent(const SentFrames& frames) override {
        char head[64];
        std::snprintf(head, sizeof head, "%8.3f  %-6s  ", frames.timeMs / 1000.0,
                      mode_name(frames.mode).c_str());
        char hex[48];
        std::snprintf(hex, sizeof hex, "%-35s",
                      hex_bytes(frames.bytes.data(), frames.bytes.size()).c_str());
        // add takes the lock on its own, so count_ is incremented under a second, separate lock.
        add(head + std::string(hex) + "  " + frames_meaning(frames.bytes));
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
    // Called once the raw terminal has been restored, so frames sent while the session finishes
    // are printed rather than kept.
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
        // The oldest line is dropped once more than kShownFrames are kept.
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
        // Clearing ISIG makes Ctrl-C arrive as byte 0x03 instead of SIGINT, and clearing ICANON
        // and ECHO gives unechoed bytes one at a time. Clearing IXON frees Ctrl-S and Ctrl-Q, and
        // clearing ICRNL keeps Enter as a carriage return.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
        // With VMIN and VTIME at 0, read returns at once with whatever is there; the waiting is
        // left to poll.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        std::fputs("\x1b[?1049h\x1b[?25l", stdout);  // alternate screen, hide the cursor
        std::fflush(stdout);
    }
    // Undoes the constructor in reverse order. Because it is a scoped local, it also runs when an
    // exception leaves the loop.
    ~RawTerminal() {
        std::fputs("\x1b[?25h\x1b[?1049l", stdout);
        std::fflush(stdout);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    // A copy would restore the saved settings a second time.
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    termios saved_{};
};

// Either a control code with its parameter bytes, a quit request, or a speed change in percentage
// points that the loop turns into kSetSpeed.
struct Action {
    uint32_t code = 0;
    std::vector<uint8_t> param;
    bool quit = false;
    int speedChange = 0;
};

bool action_for(const KeyPress& press, Action& action) {
    switch (press.key) {
    case Key::Up: action.code = kUp; return true;
    case Key::Down: action.code = kDown; return true;
    case Key::Left: action.code = kLeft; return true;
    case Key::Right: action.code = kRight; return true;
    // Home, PageUp, End and PageDown stand for the four diagonals, matching the q, e, z and c
    // keys.
    case Key::Home: action.code = kUpLeft; return true;
    case Key::PageUp: action.code = kUpRight; return true;
    case Key::End: action.code = kDownLeft; return true;
    case Key::PageDown: action.code = kDownRight; return true;
    case Key::Char: break;
    }
    const char c = press.ch;
    // A digit key goes to the preset with that number, so '7' sends kGotoPreset with parameter 7.
    if (c >= '0' && c <= '9') {
        action.code = kGotoPreset;
        action.param = {static_cast<uint8_t>(c - '0')};
        return true;
    }
    switch (c) {
    case 'w': action.code = kUp; return true;
    case 's': action.code = kDown; return true;
    case 'a': action.code = kLeft; return true;
    case 'd': action.code = kRight; return true;
    case 'q': action.code = kUpLeft; return true;
    case 'e': action.code = kUpRight; return true;
    case 'z': action.code = kDownLeft; return true;
    case 'c': action.code = kDownRight; return true;
    case 'i': action.code = kZoomIn; return true;
    case 'o': action.code = kZoomOut; return true;
    case 'n': action.code = kFocusNear; return true;
    case 'f': action.code = kFocusFar; return true;
    case 'u': action.code = kIrisOpen; return true;
    case 'j': action.code = kIrisClose; return true;
    case ' ': action.code = kStop; return true;
    case '+': case '=': action.speedChange = kSpeedStep; return true;
    case '-': case '_': action.speedChange = -kSpeedStep; return true;
    // 0x03 and 0x04 are Ctrl-C and Ctrl-D, which arrive as bytes because ISIG is off.
    case 'x': case 'X': case 0x03: case 0x04: action.quit = true; return true;
    default: return false;
    }
}

void draw(const HostSetup& setup, const RecentFrames& frames, const std::string& doing,
          uint16_t speedWord) {
    // Moves the cursor home and clears the screen, so every draw repaints the whole screen.
    std::string screen = "\x1b[H\x1b[2J";
    char text[256];
    std::snprintf(text, sizeof text,
                  "vesk joystick   dome %u on %s (line %u)   speed %u%% / %u%%   frames sent %llu\r\n",
                  setup.domes[0].address, setup.device.c_str(), setup.lineNumber,
                  speedWord & 0xFFu, speedWord >> 8,
                  static_cast<unsigned long long>(frames.count()));
    screen += text;
    screen += "now: " + doing + "\r\n\r\n";
    screen += "move: arrows, w a s d; diagonals q e z c or Home PgUp End PgDn   space: stop\r\n";
    screen += "zoom i/o   focus n/f   iris u/j   preset 0-9   speed + / -   quit x or Ctrl-C\r\n\r\n";
    screen += "last frames:\r\n";
    for (const std::string& line : frames.lines()) screen += "  " + line + "\r\n";
    std::fputs(screen.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int cmd_joystick(const HostSetup& setup) {
    // Both ends must be terminals, for the raw keys and for the screen; anything else is a usage
    // error.
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
        report_error("joystick needs a terminal; use `vesk run` for scripts");
        return kExitUsage;
    }
    RecentFrames frames;
    try {
        // The session opens before the terminal goes raw, so an error while opening is reported on
        // the normal screen.
        HostSession session(setup, frames);
        DomeHost& host = session.host();
        std::string doing = "stopped";
        bool quit = false;
        {
            RawTerminal terminal;
            KeyDecoder keys;
            // The far-past draw time and the impossible count force a draw on the first pass.
            double lastDraw = -1e9;
            uint64_t drawnCount = ~0ull;
            while (!quit && !stop_signal::raised()) {
                pollfd input{STDIN_FILENO, POLLIN, 0};
                ::poll(&input, 1, 100);
                // A hung-up or failed terminal ends the loop with quit still false, which later
                // gives kExitFailure unless a signal was raised.
                if ((input.revents & (POLLHUP | POLLERR)) != 0) break;
                char buffer[64];
                const ssize_t n = (input.revents & POLLIN) != 0
                                      ? ::read(STDIN_FILENO, buffer, sizeof buffer)
                                      : 0;
                bool changed = false;
                // A failed read (-1) feeds 0 bytes, so any partial escape sequence stays pending.
                for (const KeyPress& press : keys.feed(buffer, n > 0 ? static_cast<std::size_t>(n) : 0)) {
                    Action action;
                    if (!action_for(press, action)) continue;
                    changed = true;
                    if (action.quit) {
                        quit = true;
                        break;
                    }
                    if (action.speedChange != 0) {
                        // Both speeds move together and are clamped to 0..100: a word of 0x5A1E
                        // (30/90) with + gives {40, 100}.
                        const uint16_t word = host.speed_word(0);
                        auto step = [&](int speed) {
                            return static_cast<uint8_t>(std::clamp(speed + action.speedChange, 0, 100));
                        };
                        action.code = kSetSpeed;
                        action.param = {step(word & 0xFF), step(word >> 8)};
                    }
                    // Every action goes to the first dome, at index 0.
                    const int32_t status = host.control(0, action.code, action.param);
                    if (status != kHandled) {
                        frames.note("the library refused code " + std::to_string(action.code));
                    } else if (action.code != kSetSpeed) {
                        doing = word_for_code(action.code);
                        if (action.code == kGotoPreset) doing.append(" ").append(std::to_string(action.param[0]));
                        if (action.code == kStop) doing = "stopped";
                    }
                }
                // Redraws on a key, on a new sent frame, or at least once a second.
                if (changed || frames.count() != drawnCount || elapsed_ms() - lastDraw > 1000) {
                    drawnCount = frames.count();
                    lastDraw = elapsed_ms();
                    draw(setup, frames, doing, host.speed_word(0));
                }
            }
        }
        // The raw terminal's scope has ended here, so the screen is back to normal before anything
        // else is printed.
        frames.print_from_now_on();
        print_line("vesk joystick: " + std::string(quit ? "quit" : stop_signal::raised()
                                                                  ? stop_signal::reason()
                                                                  : "the terminal went away"));
        // A failed finish gives kExitFailure. Otherwise quit gives 0, a signal gives its own exit
        // code, and a lost terminal gives kExitFailure.
        if (!finish_session(session, setup)) return kExitFailure;
        return quit ? 0 : stop_signal::raised() ? stop_signal::exit_code() : kExitFailure;
    } catch (const LibraryError& e) {
        report_error(e.what());
    } catch (const LineError& e) {
        report_error(e.what());
    }
    // Reached only after a LibraryError or a LineError has been reported.
    return kExitFailure;
}

}  // namespace vesk::tool
