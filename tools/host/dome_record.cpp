/*
 * Updates a DomeRecord from the commands the library handled and from the frames that left on the
 * line.
 */
#include "tools/host/dome_record.h"

#include "tools/wire/command_script.h"

namespace vesk::tool {

void note_command(DomeRecord& record, uint32_t code, const std::vector<uint8_t>& param) {
    switch (code) {
    case kSetSpeed:
        return;  // a move goes on at the new speeds
    // A tour stop clears only touring; moving and activity stay until a stop.
    case kStopTour:
        record.touring = false;
        return;
    case kStartTour:
        record.touring = true;
        record.moving = true;  // the tour's preset frames repeat until a stop
        record.activity = code;
        record.activityValue = -1;
        return;
    case kStop:
        record.touring = false;
        record.moving = false;
        record.activity = code;
        record.activityValue = -1;
        return;
    default:
        // A code that keeps the dome moving sets moving; other codes leave it as it was.
        if (keeps_dome_moving(code)) record.moving = true;
        record.activity = code;
        record.activityValue = param.empty() ? -1 : param[0];
        return;
    }
}

void note_frames(DomeRecord& record, const SentFrames& frames) {
    if (frames.mode != kRepeatMode) {
        record.keepAliveMs.reset();
    } else if (record.lastFrame && record.lastFrame->mode == kRepeatMode) {
        const double gap = frames.timeMs - record.lastFrame->timeMs;
        // Smoothed with weight 0.2 on the new gap: a smoothed 200 ms and a 250 ms gap give 210 ms.
        record.keepAliveMs = record.keepAliveMs ? *record.keepAliveMs * 0.8 + gap * 0.2 : gap;
    }
    record.lastFrame = frames;
}

}  // namespace vesk::tool
