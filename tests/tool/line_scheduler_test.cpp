// The line scheduler's rules on an injected clock: what goes next, what is dropped, how fast.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "tools/wire/line_scheduler.h"

namespace vesk::tool {
namespace {

using namespace std::chrono_literals;

// Adds every byte and keeps the low eight bits, so the sum wraps at 256. For example, 02 03 01 04
// 00 sums to 0A, and 02 03 0E C6 C6 sums to 299, which is kept as 9B.
uint8_t checksum(const std::vector<uint8_t>& frame) {
    unsigned sum = 0;
    for (uint8_t b : frame) sum += b;
    return static_cast<uint8_t>(sum);
}

// Builds a frame from 0x02, the dome, the opcode and data1, then data2 unless the opcode is 0x02,
// 0x05 or 0x08, then the checksum. With withSpeed it appends a second six-byte frame, opcode 0x0E
// with C6 C6. So a move with speed is 12 bytes, the frame pair the scheduler tests time.
std::vector<uint8_t> frame(uint8_t dome, uint8_t opcode, uint8_t data1, uint8_t data2,
                           bool withSpeed = true) {
    std::vector<uint8_t> bytes = {0x02, dome, opcode, data1};
    if (opcode != 0x02 && opcode != 0x05 && opcode != 0x08) bytes.push_back(data2);
    bytes.push_back(checksum(bytes));
    if (withSpeed) {
        std::vector<uint8_t> speed = {0x02, dome, 0x0E, 0xC6, 0xC6};
        speed.push_back(checksum(speed));
        bytes.insert(bytes.end(), speed.begin(), speed.end());
    }
    return bytes;
}

// Moves differ only in data1. stop is the move with data1 0, no direction, which classify_frame
// treats as a Stop only in direct mode.
std::vector<uint8_t> move_up(uint8_t dome) { return frame(dome, 0x01, 0x04, 0x00); }
std::vector<uint8_t> move_left(uint8_t dome) { return frame(dome, 0x01, 0x02, 0x00); }
std::vector<uint8_t> stop(uint8_t dome) { return frame(dome, 0x01, 0x00, 0x00); }
// Opcode 0x02 carries no data2, so a preset with its speed frame is 5 + 6 = 11 bytes.
std::vector<uint8_t> preset(uint8_t dome, uint8_t number) { return frame(dome, 0x02, number, 0); }
// A bare five-byte frame with opcode 0x05 and no speed frame, used as a direct command that is
// neither a stop nor a preset.
std::vector<uint8_t> aux(uint8_t dome, uint8_t number) {
    return frame(dome, 0x05, number, 0, false);
}

// LineTime counts microseconds (the simulation divides by 1000 to get milliseconds). At 8N1 a byte
// is a start bit, 8 data bits and a stop bit: 10 bits at 4800 bit/s is 2083.3 µs, stored as 2083.
const LineSettings k4800{4800, 8, 'N', 1};
constexpr LineTime kByte{2083};  // 10 bits at 4800 bit/s

struct PaceCase {
    LineSettings settings;
    LineTime byteTime;
};

class WirePaceOfSettings : public testing::TestWithParam<PaceCase> {};

// Handing 12 bytes at 1000 frees the wire 12 byte times later. The 5 bytes handed at 2000 queue
// behind those, so the total is 17 byte times from 1000, not 5 byte times from 2000.
TEST_P(WirePaceOfSettings, CountsStartDataParityAndStopBits) {
    WirePace pace(GetParam().settings);
    EXPECT_EQ(pace.byte_time(), GetParam().byteTime);
    pace.handed(12, LineTime(1000));
    EXPECT_EQ(pace.free_at(), LineTime(1000) + GetParam().byteTime * 12);
    // Handed while the wire is busy: it follows what is already there.
    pace.handed(5, LineTime(2000));
    EXPECT_EQ(pace.free_at(), LineTime(1000) + GetParam().byteTime * 17);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WirePaceOfSettings,
    testing::Values(PaceCase{{4800, 8, 'N', 1}, LineTime(2083)},    // 10 bits
                    PaceCase{{4800, 8, 'E', 1}, LineTime(2292)},    // 11 bits
                    PaceCase{{4800, 7, 'O', 2}, LineTime(2292)},    // 11 bits
                    PaceCase{{9600, 8, 'N', 2}, LineTime(1146)},    // 11 bits at twice the rate
                    PaceCase{{2400, 8, 'N', 1}, LineTime(4167)}));  // 10 bits at half the rate

// A device count only moves free_at later. Three bytes held at 1000 would free the wire at 7249,
// earlier than 12 × 2083 = 24996, so free_at is unchanged. Forty bytes give 1000 + 83320.
TEST(WirePace, TheDevicesOwnCountWinsWhenItHoldsMore) {
    WirePace pace(k4800);
    pace.handed(12, LineTime(0));
    pace.device_holds(3, LineTime(1000));  // less than the arithmetic: changes nothing
    EXPECT_EQ(pace.free_at(), kByte * 12);
    pace.device_holds(40, LineTime(1000));
    EXPECT_EQ(pace.free_at(), LineTime(1000) + kByte * 40);
}

// Only a direct-mode move with no direction is a Stop. The same bytes sent as a repeat stay a
// Repeat, and presets, aux and other opcodes are plain Direct.
TEST(FrameKinds, OnlyADirectMoveWithNoDirectionIsAStop) {
    EXPECT_EQ(classify_frame(kDirectMode, stop(1)), FrameKind::Stop);
    EXPECT_EQ(classify_frame(kRepeatMode, stop(1)), FrameKind::Repeat);
    EXPECT_EQ(classify_frame(kDirectMode, move_up(1)), FrameKind::Direct);
    EXPECT_EQ(classify_frame(kDirectMode, preset(1, 0)), FrameKind::Direct);
    EXPECT_EQ(classify_frame(kDirectMode, aux(1, 0)), FrameKind::Direct);
    EXPECT_EQ(classify_frame(kDirectMode, frame(1, 0x0F, 0, 0)), FrameKind::Direct);  // one-shot
}

// Takes every frame that is ready, time running on as the wire sends; returns them in order.
std::vector<ScheduledFrame> take_all(LineScheduler& line, LineTime& now) {
    std::vector<ScheduledFrame> taken;
    // Each take happens at the moment ready_at allows, never earlier than now. The loop ends once
    // ready_at gives nothing, which the scheduler returns when no queue holds a frame.
    while (const auto ready = line.ready_at()) {
        now = std::max(now, *ready);
        taken.push_back(*line.take(now));
    }
    return taken;
}

// Nine frames go in: six repeats, an aux and two stops. The stops for 5 and 2 each cancel that
// dome's waiting repeat, leaving 7. Stops come first in submission order, then the other direct
// frame, then the four remaining repeats.
TEST(LineScheduler, AStopGoesBeforeEverythingThatWaitsAndStopsGoInTheirOrder) {
    LineScheduler line(k4800);
    LineTime now{0};
    for (uint8_t d = 1; d <= 6; ++d) line.submit(d, kRepeatMode, move_up(d), now);
    line.submit(7, kDirectMode, aux(7, 3), now);
    line.submit(5, kDirectMode, stop(5), now);
    line.submit(2, kDirectMode, stop(2), now);
    const auto taken = take_all(line, now);
    ASSERT_EQ(taken.size(), 7u);  // the stops cancelled the repeats of 5 and 2
    EXPECT_EQ(taken[0].dome, 5);
    EXPECT_EQ(taken[0].kind, FrameKind::Stop);
    EXPECT_EQ(taken[1].dome, 2);
    EXPECT_EQ(taken[1].kind, FrameKind::Stop);
    EXPECT_EQ(taken[2].dome, 7);  // the other direct frame before every repeat
    for (std::size_t i = 3; i < taken.size(); ++i) EXPECT_EQ(taken[i].kind, FrameKind::Repeat);
    const LineStats stats = line.stats(now);
    EXPECT_EQ(stats.repeatsDropped, 2u);
    EXPECT_EQ(stats.framesWaiting, 0u);
}

// Dome 1's later repeats replace its waiting one, so only two frames wait and dome 1 counts two
// drops. stats.domes[0] is dome 1 here.
TEST(LineScheduler, OneRepeatWaitsPerDomeAndTheNewestOneGoes) {
    LineScheduler line(k4800);
    LineTime now{0};
    line.submit(1, kRepeatMode, move_up(1), now);
    line.submit(2, kRepeatMode, move_up(2), now);
    line.submit(1, kRepeatMode, move_left(1), now);
    line.submit(1, kRepeatMode, move_left(1), now);
    EXPECT_EQ(line.frames_waiting(), 2u);
    const auto taken = take_all(line, now);
    ASSERT_EQ(taken.size(), 2u);
    const auto one = std::find_if(taken.begin(), taken.end(), [](auto& f) { return f.dome == 1; });
    ASSERT_NE(one, taken.end());
    EXPECT_EQ(one->bytes, move_left(1));
    const LineStats stats = line.stats(now);
    ASSERT_EQ(stats.domes.size(), 2u);
    EXPECT_EQ(stats.domes[0].repeatsDropped, 2u);
    EXPECT_EQ(stats.domes[1].repeatsDropped, 0u);
}

// The preset removes only dome 1's repeat. Dome 2's repeat survives and goes after the direct
// frame.
TEST(LineScheduler, ADirectFrameCancelsItsDomesWaitingRepeatOnly) {
    LineScheduler line(k4800);
    LineTime now{0};
    line.submit(1, kRepeatMode, move_up(1), now);
    line.submit(2, kRepeatMode, move_up(2), now);
    line.submit(1, kDirectMode, preset(1, 4), now);
    const auto taken = take_all(line, now);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].bytes, preset(1, 4));
    EXPECT_EQ(taken[1].bytes, move_up(2));
    EXPECT_EQ(line.stats(now).domes[0].repeatsDropped, 1u);
}

// stop(9) is taken first and occupies the wire, so the rest queue up instead of going out at once.
// stop(1) drops dome 1's waiting preset (directDropped 1) but not its aux.
TEST(LineScheduler, AStopCancelsTheDomesWaitingPresetsButNotItsOtherCommands) {
    LineScheduler line(k4800);
    LineTime now{0};
    line.submit(9, kDirectMode, stop(9), now);  // takes the wire, so the rest waits
    ASSERT_TRUE(line.take(now));
    line.submit(1, kDirectMode, preset(1, 3), now);
    line.submit(1, kDirectMode, aux(1, 2), now);
    line.submit(2, kDirectMode, preset(2, 5), now);
    line.submit(1, kDirectMode, stop(1), now);
    const auto taken = take_all(line, now);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].bytes, stop(1));
    // The two domes' commands may come in either order. Compared with ==, not through a
    // std::set: ordering byte vectors trips GCC 12's false -Wstringop-overread at -O3.
    const std::size_t domeOne = taken[1].dome == 1 ? 1 : 2;
    EXPECT_EQ(taken[domeOne].bytes, aux(1, 2));
    EXPECT_EQ(taken[3 - domeOne].bytes, preset(2, 5));
    const LineStats stats = line.stats(now);
    EXPECT_EQ(stats.directDropped, 1u);
    // The stop for dome 1 was taken at its ready time, 10 byte times in: 2 byte times before stop
    // 9's 12 bytes had fully left.
    EXPECT_EQ(stats.domes[0].lastStopSent, LineTime(kByte * 12 - kByte * 2));
}

// Each of dome 1's 50 presets replaces the one waiting, leaving only preset 49. Dome 2's 20 aux
// frames are capped at kDirectDepth, the oldest ones dropped. That gives 49 + (20 − kDirectDepth)
// drops.
TEST(LineScheduler, ANewerPresetReplacesTheWaitingOneAndOtherCommandsAreBounded) {
    LineScheduler line(k4800);
    LineTime now{0};
    line.submit(9, kDirectMode, stop(9), now);
    ASSERT_TRUE(line.take(now));
    for (uint8_t p = 0; p < 50; ++p) line.submit(1, kDirectMode, preset(1, p), now);
    for (uint8_t a = 0; a < 20; ++a) line.submit(2, kDirectMode, aux(2, a), now);
    EXPECT_EQ(line.frames_waiting(), 1u + LineScheduler::kDirectDepth);
    std::vector<std::vector<uint8_t>> sent;
    for (const auto& f : take_all(line, now)) sent.push_back(f.bytes);
    EXPECT_NE(std::find(sent.begin(), sent.end(), preset(1, 49)), sent.end());
    // The newest commands of dome 2 went, in their order.
    std::vector<std::vector<uint8_t>> auxSent;
    for (const auto& bytes : sent) {
        if (bytes[1] == 2) auxSent.push_back(bytes);
    }
    ASSERT_EQ(auxSent.size(), LineScheduler::kDirectDepth);
    for (std::size_t i = 0; i < auxSent.size(); ++i) {
        // The survivors are the last kDirectDepth aux numbers of the 20, still in submission
        // order.
        EXPECT_EQ(auxSent[i], aux(2, static_cast<uint8_t>(20 - LineScheduler::kDirectDepth + i)));
    }
    EXPECT_EQ(line.stats(now).directDropped, 49u + 20u - LineScheduler::kDirectDepth);
}

// ready_at is empty when nothing waits, even though the wire is busy. After a 12-byte take at 0,
// drained turns true only at 12 byte times. A new frame becomes ready kLeadBytes before the wire
// frees. A device report of 30 bytes at 5000 pushes that to 5000 + (30 − kLeadBytes) byte times.
TEST(LineScheduler, NothingIsHandedOverUntilTheWireIsAlmostFree) {
    LineScheduler line(k4800);
    EXPECT_FALSE(line.ready_at());
    line.submit(1, kRepeatMode, move_up(1), LineTime(0));
    EXPECT_EQ(line.ready_at(), LineTime(0));
    ASSERT_TRUE(line.take(LineTime(0)));
    EXPECT_FALSE(line.ready_at());  // nothing waits
    EXPECT_FALSE(line.drained(kByte * 11));
    EXPECT_TRUE(line.drained(kByte * 12));
    line.submit(2, kRepeatMode, move_up(2), LineTime(1000));
    EXPECT_EQ(line.ready_at(), kByte * (12 - LineScheduler::kLeadBytes));
    line.device_holds(30, LineTime(5000));
    EXPECT_EQ(line.ready_at(), LineTime(5000) + kByte * (30 - LineScheduler::kLeadBytes));
}

// discard returns how many frames it removed across the repeat, stop and direct queues, here one
// from each.
TEST(LineScheduler, DiscardEmptiesEveryQueue) {
    LineScheduler line(k4800);
    line.submit(1, kRepeatMode, move_up(1), LineTime(0));
    line.submit(2, kDirectMode, stop(2), LineTime(0));
    line.submit(3, kDirectMode, aux(3, 1), LineTime(0));
    EXPECT_EQ(line.discard(), 3u);
    EXPECT_FALSE(line.ready_at());
    EXPECT_FALSE(line.take(LineTime(0)));
}

// The library's keep-alive for `domes` moving domes, each repeating every 200 ms (dome d
// starting d ms in), written as the line allows; `extra` is called every millisecond.
struct Simulation {
    LineScheduler line{k4800};
    LineTime now{0};
    std::vector<ScheduledFrame> sent;
    // A dome in quiet gets no more repeats from run, as after a stop from the host.
    std::set<uint16_t> quiet;               // domes the host has stopped
    // Records the simulated millisecond at which each dome's Stop was taken.
    std::map<uint16_t, LineTime> stopped;  // when each dome's stop went out

    // Marks each dome quiet before submitting its stop, so run never submits another repeat behind
    // it.
    void stop_all(std::size_t domes) {
        for (std::size_t d = 1; d <= domes; ++d) {
            quiet.insert(static_cast<uint16_t>(d));
            line.submit(static_cast<uint16_t>(d), kDirectMode, stop(static_cast<uint8_t>(d)), now);
        }
    }

    // Advances time 1 ms per step. Dome d submits a repeat at ms = d, d + 200, d + 400 and so on.
    // Then extra runs, then every frame whose ready time has come is taken at that same
    // millisecond.
    void run(std::size_t domes, LineTime until, const std::function<void()>& extra = {}) {
        for (; now < until; now += 1ms) {
            const int64_t ms = now.count() / 1000;
            for (std::size_t d = 1; d <= domes; ++d) {
                if (!quiet.contains(static_cast<uint16_t>(d)) &&
                    (ms - static_cast<int64_t>(d)) % 200 == 0 && ms >= static_cast<int64_t>(d)) {
                    line.submit(static_cast<uint16_t>(d), kRepeatMode, move_up(static_cast<uint8_t>(d)), now);
                }
            }
            if (extra) extra();
            while (line.ready_at() && *line.ready_at() <= now) {
                sent.push_back(*line.take(now));
                if (sent.back().kind == FrameKind::Stop) stopped[sent.back().dome] = now;
            }
        }
    }
};

// Twelve domes × 12 bytes every 200 ms offer 720 bytes/s against the line's 480. Round robin gives
// each dome one frame per round: 12 × 12 × 2083 µs ≈ 300 ms per period.
TEST(LineScheduler, OverloadedRepeatsGoRoundRobinAndEveryStopLeavesWithinItsTurn) {
    constexpr std::size_t kDomes = 12;  // 720 bytes/s of keep-alive on a 480 bytes/s line
    Simulation sim;
    sim.run(kDomes, 3s);
    const LineStats stats = sim.line.stats(sim.now);
    ASSERT_EQ(stats.domes.size(), kDomes);
    // Every dome is served, each as often as the others: 12 frames of 25 ms a round.
    for (const DomeLineStats& dome : stats.domes) {
        EXPECT_GT(dome.repeatsSent, 8u) << dome.dome;
        EXPECT_GT(dome.repeatsDropped, 0u) << dome.dome;
        EXPECT_NEAR(static_cast<double>(dome.meanPeriod.count()), 12 * 12 * kByte.count(),
                    0.1 * 12 * 12 * kByte.count())
            << dome.dome;
    }
    EXPECT_GT(stats.repeatsDropped, 0u);
    EXPECT_NEAR(stats.carried, 480, 10);
    EXPECT_NEAR(stats.offered, 720, 20);

    const LineTime issued = sim.now;
    const std::size_t sentBefore = sim.sent.size();
    sim.stop_all(kDomes);
    sim.run(kDomes, issued + 1s);
    ASSERT_EQ(sim.stopped.size(), kDomes);
    const LineTime frameTime = kByte * 12;
    // Dome d's stop may wait for the frame already on the wire plus the d stops ahead of and
    // including its own, so d + 1 frame times. Dome 12, for example, gets 13 × 12 × 2083 µs ≈ 325
    // ms.
    for (const auto& [dome, at] : sim.stopped) {
        EXPECT_LE(at - issued, frameTime * static_cast<int64_t>(dome + 1)) << dome;
    }
    // After the stop was issued only the stops went out: the waiting repeats were cancelled.
    ASSERT_EQ(sim.sent.size(), sentBefore + kDomes);
    for (std::size_t i = sentBefore; i < sim.sent.size(); ++i) {
        EXPECT_EQ(sim.sent[i].kind, FrameKind::Stop);
    }
}

// Dome 20 submits 100 presets every millisecond. Each replaces the waiting one, so more than 1000
// are dropped, yet it gets one turn a round. The other domes' longest gap stays under 200 ms plus
// a round of 6 domes, the tour and the frame on the wire.
TEST(LineScheduler, ATourWithNoDwellCannotStarveTheOtherDomesOrDelayAStop) {
    constexpr std::size_t kDomes = 6;
    Simulation sim;
    uint8_t next = 0;
    bool touring = true;
    // Dome 20 goes from preset to preset as fast as the library can call.
    const auto tour = [&] {
        if (!touring) return;
        for (int i = 0; i < 100; ++i) sim.line.submit(20, kDirectMode, preset(20, next++ % 4), sim.now);
    };
    sim.run(kDomes, 2s, tour);
    const LineStats stats = sim.line.stats(sim.now);
    for (const DomeLineStats& dome : stats.domes) {
        if (dome.dome == 20) continue;
        EXPECT_GT(dome.repeatsSent, 4u) << dome.dome;
        // The tour takes one turn a round like every other dome.
        EXPECT_LT(dome.longestPeriod, LineTime(200ms) + 12 * kByte * static_cast<int64_t>(kDomes + 2))
            << dome.dome;
    }
    EXPECT_GT(stats.domes.back().directDropped, 1000u);
    EXPECT_LE(stats.carried, 480 + 12);

    touring = false;
    const LineTime issued = sim.now;
    sim.line.submit(20, kDirectMode, stop(20), issued);
    sim.run(kDomes, issued + 200ms);
    ASSERT_TRUE(sim.stopped.contains(20));
    // With the flood over, the stop waits at most for the frame on the wire and then takes its own
    // frame time.
    EXPECT_LE(sim.stopped[20] - issued, 2 * 12 * kByte);
}

// Periods run between consecutive repeats: 0 to 300 ms gives 300. The stop at 400 ms resets the
// count, so the 4.6 s gap is not counted, and 5 s to 5.2 s gives 200. That makes 2 periods, a mean
// of 250 and a longest of 300, with 5 frames sent, 4 of them repeats.
TEST(LineScheduler, TheAchievedPeriodStartsAgainAfterADirectFrame) {
    LineScheduler line(k4800);
    line.submit(1, kRepeatMode, move_up(1), LineTime(0));
    line.take(LineTime(0));
    line.submit(1, kRepeatMode, move_up(1), 300ms);
    line.take(300ms);
    line.submit(1, kDirectMode, stop(1), 400ms);
    line.take(400ms);
    line.submit(1, kRepeatMode, move_up(1), 5s);
    line.take(5s);
    line.submit(1, kRepeatMode, move_up(1), 5200ms);
    line.take(5200ms);
    const DomeLineStats dome = line.stats(5200ms).domes.at(0);
    EXPECT_EQ(dome.periods, 2u);
    EXPECT_EQ(dome.meanPeriod, LineTime(250ms));
    EXPECT_EQ(dome.longestPeriod, LineTime(300ms));
    EXPECT_EQ(dome.framesSent, 5u);
    EXPECT_EQ(dome.repeatsSent, 4u);
}

}  // namespace
}  // namespace vesk::tool
