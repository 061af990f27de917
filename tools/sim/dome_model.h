// What a simulated dome makes of the frames it receives: one model per address.
// Pure: items and times in, text out.
#ifndef VESK_TOOLS_SIM_DOME_MODEL_H
#define VESK_TOOLS_SIM_DOME_MODEL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/wire/frame_decoder.h"

namespace vesk::tool {

struct DomeState {
    uint8_t moveData1 = 0;  // last 0x01 frame: direction and lens bits
    uint8_t moveData2 = 0;
    bool hasSpeed = false;
    uint8_t speed1 = 0;
    uint8_t speed2 = 0;
    int preset = -1;          // last go-to-preset, -1 before any
    bool atPreset = false;    // the last command was the go-to-preset
    std::string lastOneShot;  // "03 00"
    std::string lastShort;    // last 5-byte command other than a preset: "auxiliary 7", "reset"
    uint64_t frames = 0;
    uint64_t checksumErrors = 0;
    double lastFrameMs = -1;
    bool keepAliveLate = false;
    // Between move frames that keep a moving dome moving: the keep-alive as it arrived.
    uint64_t keepAliveGaps = 0;
    double keepAliveGapSumMs = 0;
    double longestKeepAliveGapMs = 0;
    double lastMoveMs = -1;

    bool moving() const { return (moveData1 | moveData2) != 0 && !atPreset; }
    // "moving up", "stopped", "at preset 3"
    std::string activity() const;
};

class DomeModel {
public:
    // The lines to print for one received item: the frame itself and any change of state.
    std::vector<std::string> apply(const StreamItem& item, double nowMs);
    // Warnings for moving domes whose keep-alive is overdue (once per lapse).
    std::vector<std::string> tick(double nowMs);
    // One line per dome seen, and the stray bytes.
    std::vector<std::string> summary(double nowMs) const;

    const std::map<uint8_t, DomeState>& domes() const { return domes_; }
    uint64_t stray_bytes() const { return strayBytes_; }

private:
    std::map<uint8_t, DomeState> domes_;
    uint64_t strayBytes_ = 0;
};

}  // namespace vesk::tool

#endif
