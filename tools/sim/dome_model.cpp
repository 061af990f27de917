/*
 * Keeps one DomeState per dome address, updates it from each decoded item and turns the changes
 * into printable lines. apply takes the items in arrival order with their times. It prints the
 * frame with the gap since that dome's previous frame and tallies the gaps between move frames
 * while the dome moves. It then updates the state by opcode and reports any change of activity or
 * of speed. tick warns once per lapse when a moving dome has sent no frame for over a second, and
 * the dome's next frame in apply rearms the warning. summary reports the totals.
 */
#include "tools/sim/dome_model.h"

#include <algorithm>
#include <cstdio>

namespace vesk::tool {
namespace {

// The host repeats every 200 ms; five missed repeats mean the keep-alive has stopped.
constexpr double kKeepAliveLateMs = 1000;

std::string dome_name(uint8_t address) { return "dome " + std::to_string(address); }

// The stored speeds are rebuilt into a speed frame so that describe_frame words them just as it
// words a received one. The address and last byte are left at zero.
std::string speed_text(const DomeState& state) {
    const uint8_t frame[6] = {driver::kStartByte, 0, driver::kOpSpeed, state.speed1, state.speed2, 0};
    return describe_frame(frame, sizeof frame);
}

}  // namespace

// atPreset is checked first, so after a go-to-preset the dome reads "at preset N" even though its
// move bytes are still set.
std::string DomeState::activity() const {
    if (atPreset) return "at preset " + std::to_string(preset);
    if (!moving()) return "stopped";
    return "moving " + move_name(moveData1, moveData2);
}

std::vector<std::string> DomeModel::apply(const StreamItem& item, double nowMs) {
    std::vector<std::string> lines;
    char head[64];
    // Stray and truncated items belong to no dome: their bytes only add to strayBytes_ and print
    // as one "rx stray" line, and no dome state is created.
    if (item.kind == ItemKind::Stray || item.kind == ItemKind::Truncated) {
        strayBytes_ += item.bytes.size();
        std::snprintf(head, sizeof head, "rx stray    ");
        lines.push_back(head + hex_bytes(item.bytes.data(), item.bytes.size()) + "  " +
                        describe(item));
        return lines;
    }
    // operator[] creates a default state the first time an address appears, even if that first
    // frame has a bad checksum.
    DomeState& state = domes_[item.address()];
    // A gap is measured only when a move frame arrives while the dome is already moving and an
    // earlier move is on record: moves at 1000 ms and 1200 ms add one gap of 200 ms.
    if (item.kind == ItemKind::Frame && item.opcode() == driver::kOpMove && state.moving() &&
        state.lastMoveMs >= 0) {
        const double keepAliveGap = nowMs - state.lastMoveMs;
        ++state.keepAliveGaps;
        state.keepAliveGapSumMs += keepAliveGap;
        state.longestKeepAliveGapMs = std::max(state.longestKeepAliveGapMs, keepAliveGap);
    }
    // Every move frame resets lastMoveMs, including one that stops the dome, so the next gap
    // starts from it.
    if (item.kind == ItemKind::Frame && item.opcode() == driver::kOpMove) state.lastMoveMs = nowMs;
    char gap[32] = "";
    // A dome's first frame has no previous time (lastFrameMs is -1), so its line shows no gap.
    if (state.lastFrameMs >= 0) {
        std::snprintf(gap, sizeof gap, "  (+%.0f ms)", nowMs - state.lastFrameMs);
    }
    state.lastFrameMs = nowMs;
    // Any frame, even one with a bad checksum, clears the late flag, so tick can warn again after
    // the next lapse.
    state.keepAliveLate = false;
    std::snprintf(head, sizeof head, "rx dome %3u  ", item.address());
    char hex[24];
    // 17 columns is the width of six bytes written as spaced pairs (6 × 3 − 1), so the
    // descriptions line up.
    std::snprintf(hex, sizeof hex, "%-17s", hex_bytes(item.bytes.data(), item.bytes.size()).c_str());
    lines.push_back(head + std::string(hex) + "  " + describe(item) + gap);

    // A bad-checksum frame is printed and counted but changes no state and does not count toward
    // frames.
    if (item.kind == ItemKind::BadChecksum) {
        ++state.checksumErrors;
        return lines;
    }
    ++state.frames;
    // The activity and speeds are taken before the switch so that only real changes are reported
    // afterwards.
    const std::string before = state.activity();
    const bool hadSpeed = state.hasSpeed;
    const uint8_t oldSpeed1 = state.speed1;
    const uint8_t oldSpeed2 = state.speed2;
    const uint8_t data1 = item.bytes[3];
    const uint8_t data2 = item.bytes[4];
    switch (item.opcode()) {
    case driver::kOpMove:
        state.moveData1 = data1;
        state.moveData2 = data2;
        // A move frame ends the preset state, so moving() depends on the move bytes again.
        state.atPreset = false;
        break;
    case driver::kOpSpeed:
        state.hasSpeed = true;
        state.speed1 = data1;
        state.speed2 = data2;
        break;
    case driver::kOpPreset:
        state.preset = data1;
        // Setting atPreset makes moving() false without clearing the move bytes.
        state.atPreset = true;
        break;
    case driver::kOpOneShot:
        state.lastOneShot = hex_bytes(&item.bytes[3], 2);
        break;
    case driver::kOpAuxiliary:
    case driver::kOpReset:
        state.lastShort = describe_frame(item.bytes.data(), item.bytes.size());
        break;
    default:
        break;
    }
    const std::string after = state.activity();
    if (after != before) lines.push_back(dome_name(item.address()) + " now " + after);
    // The first speed frame always counts as a change, and a repeat of the same speeds does not.
    const bool speedChanged =
        !hadSpeed || oldSpeed1 != state.speed1 || oldSpeed2 != state.speed2;
    // A speed is reported only while the dome moves, so speed frames sent to a stopped dome show
    // only their rx line.
    if (item.opcode() == driver::kOpSpeed && speedChanged && state.moving()) {
        lines.push_back(dome_name(item.address()) + " " + speed_text(state));
    }
    return lines;
}

std::vector<std::string> DomeModel::tick(double nowMs) {
    std::vector<std::string> lines;
    for (auto& [address, state] : domes_) {
        // For example, with the last frame at 5000 ms a tick at 6100 ms warns "no keep-alive for
        // 1.1 s", and later ticks stay silent until a frame arrives.
        if (state.moving() && !state.keepAliveLate && state.lastFrameMs >= 0 &&
            nowMs - state.lastFrameMs > kKeepAliveLateMs) {
            state.keepAliveLate = true;
            char text[128];
            std::snprintf(text, sizeof text, "%s: no keep-alive for %.1f s while %s",
                          dome_name(address).c_str(), (nowMs - state.lastFrameMs) / 1000.0,
                          state.activity().c_str());
            lines.emplace_back(text);
        }
    }
    return lines;
}

std::vector<std::string> DomeModel::summary(double nowMs) const {
    std::vector<std::string> lines;
    for (const auto& [address, state] : domes_) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "%s: %llu frames, %llu checksum errors, %s, last frame %.1f s ago",
                      dome_name(address).c_str(), static_cast<unsigned long long>(state.frames),
                      static_cast<unsigned long long>(state.checksumErrors),
                      state.activity().c_str(), (nowMs - state.lastFrameMs) / 1000.0);
        std::string line = text;
        if (state.hasSpeed) line += ", " + speed_text(state);
        if (state.preset >= 0) line += ", last preset " + std::to_string(state.preset);
        if (!state.lastOneShot.empty()) line += ", last one-shot " + state.lastOneShot;
        if (!state.lastShort.empty()) line += ", last " + state.lastShort;
        // The mean is the sum over the count: three gaps totalling 630 ms give a mean of 210 ms.
        if (state.keepAliveGaps > 0) {
            std::snprintf(text, sizeof text,
                          ", keep-alive gaps while moving: %llu, mean %.0f ms, longest %.0f ms",
                          static_cast<unsigned long long>(state.keepAliveGaps),
                          state.keepAliveGapSumMs / static_cast<double>(state.keepAliveGaps),
                          state.longestKeepAliveGapMs);
            line += text;
        }
        lines.push_back(line);
    }
    // The stray byte count is always the last line, even when no dome was seen.
    lines.push_back(std::to_string(strayBytes_) + " stray bytes");
    return lines;
}

}  // namespace vesk::tool
