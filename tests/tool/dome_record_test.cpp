// The one record of a dome's state: what each command and each frame that left changes in it.
#include <gtest/gtest.h>

#include <vector>

#include "tools/host/dome_record.h"

namespace vesk::tool {
namespace {

// Each row is applied to the same record in order, and its last four fields are the activity,
// activity value, moving and touring flags expected right after that command. So a row's
// expectations depend on every row above it, and the value is -1 where the activity carries no
// number.
TEST(DomeRecord, FollowsTheCommandsThatSetWhatTheDomeDoes) {
    struct Step {
        uint32_t code;
        std::vector<uint8_t> param;
        uint32_t activity;
        int value;
        bool moving;
        bool touring;
    };
    const std::vector<Step> steps = {
        {kUp, {}, kUp, -1, true, false},
        {kSetSpeed, {40, 60}, kUp, -1, true, false},  // the move goes on at the new speeds
        {kGotoPreset, {7}, kGotoPreset, 7, true, false},
        {kStop, {}, kStop, -1, false, false},
        {kStartTour, {1, 3, 50, 50, 2}, kStartTour, -1, true, true},
        {kAuxiliary, {4}, kAuxiliary, 4, true, true},
        {kStopTour, {}, kAuxiliary, 4, true, false},  // the dome keeps what it does
        {kStartTour, {1, 3, 50, 50, 2}, kStartTour, -1, true, true},
        {kStop, {}, kStop, -1, false, false},  // a stop ends the tour too
        {kOneShot, {}, kOneShot, -1, false, false},
    };
    DomeRecord record;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        note_command(record, step.code, step.param);
        // Each check names its row index, so a failure points at the command that left the record
        // wrong.
        EXPECT_EQ(record.activity, step.activity) << "step " << i;
        EXPECT_EQ(record.activityValue, step.value) << "step " << i;
        EXPECT_EQ(record.moving, step.moving) << "step " << i;
        EXPECT_EQ(record.touring, step.touring) << "step " << i;
    }
}

TEST(DomeRecord, KeepAliveIsTheSmoothedGapBetweenRepeats) {
    DomeRecord record;
    const auto frame = [](double timeMs, uint32_t mode) {
        SentFrames frames;
        frames.timeMs = timeMs;
        frames.mode = mode;
        frames.bytes = {0x02, 0x01};
        return frames;
    };
    note_frames(record, frame(0, kDirectMode));
    note_frames(record, frame(10, kRepeatMode));
    EXPECT_FALSE(record.keepAliveMs) << "one repeat after a direct frame makes no gap yet";
    // The gap runs from the first repeat at 10 ms to this one at 210 ms, so the first smoothed
    // value is the raw 200; the direct frame at 0 ms does not start a gap.
    note_frames(record, frame(210, kRepeatMode));
    ASSERT_TRUE(record.keepAliveMs);
    EXPECT_DOUBLE_EQ(*record.keepAliveMs, 200);
    note_frames(record, frame(510, kRepeatMode));
    // The 300 ms gap from 210 to 510 ms is blended four fifths old and one fifth new: 160 + 60 =
    // 220.
    EXPECT_DOUBLE_EQ(*record.keepAliveMs, 200 * 0.8 + 300 * 0.2);
    ASSERT_TRUE(record.lastFrame);
    EXPECT_DOUBLE_EQ(record.lastFrame->timeMs, 510);
    note_frames(record, frame(600, kDirectMode));
    EXPECT_FALSE(record.keepAliveMs) << "a direct frame ends the keep-alive";
    EXPECT_EQ(record.lastFrame->mode, kDirectMode);
}

}  // namespace
}  // namespace vesk::tool
