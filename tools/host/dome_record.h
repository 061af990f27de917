// What one dome does, as its host last told it and as its frames left: the one record of a
// dome's state that the host, the bridge and the joystick read.
#ifndef VESK_TOOLS_HOST_DOME_RECORD_H
#define VESK_TOOLS_HOST_DOME_RECORD_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boundary/driver_interface.h"
#include "tools/wire/dome_target.h"

namespace vesk::tool {

struct SentFrames {
    double timeMs = 0;
    uint16_t address = 0;
    uint32_t mode = 0;
    std::vector<uint8_t> bytes;
    std::string remark;  // what a first-time reader could misread, e.g. a move's first frame
};

struct DomeRecord {
    DomeTarget target;
    // The last command that set what the dome does; a speed change or a tour stop leaves it.
    uint32_t activity = kStop;
    int activityValue = -1;  // the preset or aux number; -1 for other activities
    bool moving = false;     // the library repeats its frames until a stop
    bool touring = false;
    std::optional<SentFrames> lastFrame;
    std::optional<double> keepAliveMs;  // smoothed gap between repeats, while they come
};

// After the library handled code with param. A stop ends a tour too (the host sends the tour
// stop first).
void note_command(DomeRecord& record, uint32_t code, const std::vector<uint8_t>& param);
// After frames of the dome left on the line.
void note_frames(DomeRecord& record, const SentFrames& frames);

}  // namespace vesk::tool

#endif
