#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "tools/cli/commands.h"
#include "tools/line/console.h"
#include "tools/wire/frame_decoder.h"
#include "tools/cli/joystick_keys.h"
#include "tools/cli/joystick_screen.h"
#include "tools/host/speed_storage.h"
#include "tools/host/stop_signal.h"
#include "tools/cli/terminal_keys.h"

namespace vesk::tool {
namespace {

// More than any terminal shows; the screen takes the newest that fit.
constexpr std::size_t kKeptLines = 100;

// Keeps the last sends and notes for the screen; after the screen is gone it prints them instead.
class RecentFrames final : public FrameSink {
public:
    void sent(const SentFrames& frames) override {
        char head[64];
        std::snprintf(head, sizeof head, "%8.3f  dome %3u  %-6s  ", frames.timeMs / 1000.0,
                      frames.address, mode_name(frames.mode).c_str());
        add({frame_line(frames), head, hex_bytes(frames.bytes.data(), frames.bytes.size()),
             frames_meaning(frames.bytes), frames.remark});
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void note(const std::string& text) override { add({timestamp() + "  " + text, "", "", "", ""}); }

    // Each fitted to columns: a frame gives up its hex before its meaning.
    std::vector<std::string> lines(std::size_t columns) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Entry& entry : entries_) {
            out.push_back(entry.head.empty()
                              ? entry.whole
                              : frame_row(entry.head, entry.hex, entry.meaning, entry.remark, columns));
        }
        return out;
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
    struct Entry {
        std::string whole;  // as printed
        std::string head;   // a frame's parts; empty for a note
        std::string hex;
        std::string meaning;
        std::string remark;
    };

    void add(Entry entry) {
        std::lock_guard lock(mutex_);
        if (echo_) {
            print_line(entry.whole);
            return;
        }
        entries_.push_back(std::move(entry));
        while (entries_.size() > kKeptLines) entries_.pop_front();
    }

    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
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

// What the screen says a dome does, from its record.
std::string doing(const DomeRecord& record) {
    if (record.activity == kStop) return "stopped";
    if (record.activity == kGotoPreset) return "preset " + std::to_string(record.activityValue);
    return word_for_code(record.activity);
}

// The terminal's size now; 80x24 when it does not say.
TerminalSize terminal_size() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        return {};
    }
    return {size.ws_col, size.ws_row};
}

bool operator!=(TerminalSize a, TerminalSize b) {
    return a.columns != b.columns || a.rows != b.rows;
}

void draw(const HostSetup& setup, DomeHost& host, std::size_t chosen, const RecentFrames& frames,
          const std::string& speedsNote,
          const std::string& notice, const std::optional<std::string>& presetEntry,
          TerminalSize size) {
    JoystickScreen screen;
    const uint16_t speedWord = host.speed_word(chosen);
    char text[256];
    // What matters most comes first: a narrow terminal cuts the end.
    std::snprintf(text, sizeof text,
                  "vesk joystick   dome %u   speed %u%% / %u%%   sends %llu   line %u on %s",
                  host.target(chosen).address, speedWord & 0xFFu, speedWord >> 8,
                  static_cast<unsigned long long>(frames.count()), setup.lineNumber,
                  setup.device.c_str());
    screen.title = text;
    for (std::size_t i = 0; i < host.dome_count(); ++i) {
        screen.domes.push_back({host.target(i).address, doing(host.record(i))});
    }
    screen.chosen = chosen;
    screen.speedsNote = speedsNote;
    if (presetEntry) {
        screen.presetEntry =
            "go to preset: " + *presetEntry + "_  (" + preset_entry_hint(*presetEntry) + ")";
    }
    screen.notice = notice;
    screen.help = joystick_help();
    // The list is indented by two columns.
    screen.recent = frames.lines(size.columns > 2 ? size.columns - 2 : 1);
    std::string out = "\x1b[H";
    const std::vector<std::string> rows = lay_out(screen, size);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Each row clears what is left of the previous screen's; the last row ends without a
        // line feed, which would scroll the screen.
        out += rows[i] + "\x1b[K" + (i + 1 < rows.size() ? "\r\n" : "");
    }
    out += "\x1b[J";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

// What the key loop keeps between keys.
struct JoystickState {
    std::size_t chosen = 0;
    std::string notice;
    JoystickAction leaving;  // Kind::None while the loop goes on
};

// Carries out one key's action on the chosen dome, or remembers that it ends the loop.
void apply_action(DomeHost& host, RecentFrames& frames, JoystickState& state,
                  JoystickAction action) {
    switch (action.kind) {
    case JoystickAction::Kind::None:
        if (!action.notice.empty()) state.notice = action.notice;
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
    } else if (action.code == kSetSpeed) {
        const std::size_t dome = state.chosen;
        state.notice = speed_change_hint(host.target(dome).address, host.record(dome).activity,
                                         host.speed_word(dome));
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
    TerminalSize drawnSize{0, 0};
    bool redraw = true;
    while (state.leaving.kind == JoystickAction::Kind::None && !stop_signal::raised()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        ::poll(&input, 1, 100);
        if ((input.revents & (POLLHUP | POLLERR)) != 0) break;
        char buffer[64];
        const ssize_t n =
            (input.revents & POLLIN) != 0 ? ::read(STDIN_FILENO, buffer, sizeof buffer) : 0;
        const std::vector<KeyPress> presses =
            n > 0 ? decoder.feed(buffer, static_cast<std::size_t>(n)) : decoder.idle();
        for (const KeyPress& press : presses) {
            redraw = true;
            apply_action(host, frames, state, keys.action_for(press));
            if (state.leaving.kind != JoystickAction::Kind::None) break;
        }
        // A resized terminal is redrawn at its new size within one round.
        const TerminalSize size = terminal_size();
        if (redraw || size != drawnSize || frames.count() != drawnCount ||
            elapsed_ms() - lastDraw > 1000) {
            redraw = false;
            drawnCount = frames.count();
            drawnSize = size;
            lastDraw = elapsed_ms();
            draw(setup, host, state.chosen, frames, speedsNote, state.notice,
                 keys.preset_entry(), size);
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
        JoystickState state;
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
