// What goes onto a shared serial line next, and when. Pure: frames and times in, frames out;
// the thread that writes to the port is SerialLine's.
//
// The operating system's output buffer is no queue to trust with a stop: whatever it holds
// goes out first, in order. So frames wait here, in a bounded space, until the wire is about
// to be free, and the most urgent one goes next:
//   1. stop frames, in the order they came (a stop waits only for the frame on the wire);
//   2. other direct frames (mode 100), one per dome per round;
//   3. keep-alive repeats (mode 0), one per dome per round, in turn by address.
// Each dome has at most one repeat waiting: a newer one replaces it and a direct frame for
// the dome cancels it. A dome's waiting go-to-preset is replaced by a newer one (the latest
// target wins, which holds a tour with dwell 0 to what the line carries), and a stop cancels
// the dome's waiting moves and presets. Every frame dropped this way is counted.
#ifndef VESK_TOOLS_WIRE_LINE_SCHEDULER_H
#define VESK_TOOLS_WIRE_LINE_SCHEDULER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "boundary/driver_interface.h"
#include "tools/wire/line_settings.h"

namespace vesk::tool {

// Time since the line was opened.
using LineTime = std::chrono::microseconds;

enum class FrameKind { Stop, Direct, Repeat };

// A direct frame whose first frame is the move frame with no direction (the library's stop).
FrameKind classify_frame(uint32_t mode, std::span<const uint8_t> bytes);

// How long bytes take on the wire, and when the wire will have sent what it was given.
class WirePace {
public:
    explicit WirePace(const LineSettings& settings);

    LineTime byte_time() const { return byteTime_; }
    LineTime time_of(std::size_t bytes) const;
    // The device took bytes at now: they follow whatever is still on the wire.
    void handed(std::size_t bytes, LineTime now);
    // The device says it still holds this many bytes: never earlier than that.
    void device_holds(std::size_t bytes, LineTime now);
    LineTime free_at() const { return freeAt_; }

private:
    LineTime byteTime_;
    LineTime freeAt_{0};
};

struct ScheduledFrame {
    uint16_t dome = 0;
    uint32_t mode = 0;
    FrameKind kind = FrameKind::Repeat;
    std::vector<uint8_t> bytes;
    LineTime submitted{0};
};

struct DomeLineStats {
    uint16_t dome = 0;
    uint64_t framesSent = 0;
    uint64_t repeatsSent = 0;
    uint64_t repeatsDropped = 0;  // replaced by a newer repeat or cancelled by a direct frame
    uint64_t directDropped = 0;   // a go-to-preset replaced, a move or preset cancelled by a stop
    std::size_t framesWaiting = 0;
    // Between consecutive repeats with no direct frame between them: how often the dome's
    // keep-alive actually went out.
    uint64_t periods = 0;
    LineTime meanPeriod{0};
    LineTime longestPeriod{0};
    std::optional<LineTime> lastStopSent;
};

struct LineStats {
    double capacity = 0;  // bytes per second the line carries
    double offered = 0;   // bytes per second handed over in the last whole second
    double carried = 0;   // bytes per second sent in the last whole second
    std::size_t framesWaiting = 0;
    LineTime wireBusyFor{0};  // until the wire has sent what the device holds
    uint64_t framesSent = 0;
    uint64_t bytesSent = 0;
    uint64_t repeatsDropped = 0;
    uint64_t directDropped = 0;
    std::vector<DomeLineStats> domes;  // by address
};

class LineScheduler {
public:
    // A dome's other direct frames (aux, reset, one-shot) wait in order, at most this many;
    // beyond it the oldest is dropped and counted.
    static constexpr std::size_t kDirectDepth = 8;
    // The next frame is handed over this long before the wire is free, so that the line does
    // not idle for the writer's wake-up; it is all a stop may wait for beyond the frame on the
    // wire.
    static constexpr std::size_t kLeadBytes = 2;

    explicit LineScheduler(const LineSettings& settings);

    void submit(uint16_t address, uint32_t mode, std::span<const uint8_t> bytes, LineTime now);
    // When the next frame may be handed to the device; none while nothing waits.
    std::optional<LineTime> ready_at() const;
    // The frame to hand to the device at now, counted as on the wire from now.
    std::optional<ScheduledFrame> take(LineTime now);
    // The device says it still holds this many bytes.
    void device_holds(std::size_t bytes, LineTime now) { pace_.device_holds(bytes, now); }

    std::size_t frames_waiting() const;
    // Nothing waits and the wire has sent everything.
    bool drained(LineTime now) const { return frames_waiting() == 0 && now >= pace_.free_at(); }
    LineTime wire_free_at() const { return pace_.free_at(); }
    const WirePace& pace() const { return pace_; }
    // Empties every queue (the line is lost); returns how many frames were waiting.
    std::size_t discard();

    LineStats stats(LineTime now) const;

private:
    struct Dome {
        bool stopWaiting = false;
        ScheduledFrame stop;
        std::deque<ScheduledFrame> direct;
        std::optional<ScheduledFrame> repeat;
        bool directSpent = false;  // sent a direct frame in this round
        bool repeatSpent = false;
        DomeLineStats stats;
        std::optional<LineTime> lastRepeatSent;  // reset by a direct frame
        LineTime periodSum{0};
    };
    // Bytes per whole second, for the load figures.
    struct RateWindow {
        int64_t second = -1;
        uint64_t current = 0;
        uint64_t previous = 0;
        void add(uint64_t bytes, LineTime now);
        double rate(LineTime now) const;
    };

    Dome& dome(uint16_t address);
    std::optional<uint16_t> next_in_turn(bool (*eligible)(const Dome&)) const;
    void record_sent(Dome& d, const ScheduledFrame& frame, LineTime now);

    WirePace pace_;
    double capacity_;
    std::map<uint16_t, Dome> domes_;
    std::deque<uint16_t> stops_;  // domes with a stop waiting, in the order the stops came
    std::optional<uint16_t> lastServed_;
    RateWindow offered_;
    RateWindow carried_;
    uint64_t framesSent_ = 0;
    uint64_t bytesSent_ = 0;
};

}  // namespace vesk::tool

#endif
