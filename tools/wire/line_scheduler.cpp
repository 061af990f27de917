/*
 * Decides which dome frame goes out next on the shared line, and keeps the line's statistics.
 * submit sorts each frame into a per-dome slot: a waiting stop, a bounded queue of direct frames
 * or a single repeat. take hands frames out, stops first and then round-robin by address.
 * record_sent charges each frame to WirePace, which tracks when the line will be free; ready_at
 * uses that time to say when the next take is due, and stats reports rates from two RateWindow
 * counters.
 */
#include "tools/wire/line_scheduler.h"

#include <algorithm>
#include <cmath>

#include "tools/wire/frame_decoder.h"
#include "tools/wire/line_load.h"

namespace vesk::tool {
namespace {

uint8_t first_opcode(const std::vector<uint8_t>& bytes) { return bytes.size() > 2 ? bytes[2] : 0; }

// Moves and presets a stop overrides; what else waits for the dome still goes, after it.
bool superseded_by_stop(const ScheduledFrame& frame) {
    const uint8_t opcode = first_opcode(frame.bytes);
    return opcode == driver::kOpMove || opcode == driver::kOpPreset;
}

}  // namespace

FrameKind classify_frame(uint32_t mode, std::span<const uint8_t> bytes) {
    // Frames of any mode but direct are repeats; a direct frame is a stop only when it is a move
    // frame of at least six bytes with both data bytes zero.
    if (mode != kDirectMode) return FrameKind::Repeat;
    const bool stop = bytes.size() >= 6 && bytes[0] == driver::kStartByte && bytes[2] == driver::kOpMove &&
                      bytes[3] == 0 && bytes[4] == 0;
    return stop ? FrameKind::Stop : FrameKind::Direct;
}

WirePace::WirePace(const LineSettings& settings) {
    const double seconds = 1.0 / line_capacity(settings);
    // The time of one byte in LineTime units, a millionth of a second here: 480 bytes/s gives
    // 2083.
    byteTime_ = LineTime(std::llround(seconds * 1e6));
}

LineTime WirePace::time_of(std::size_t bytes) const {
    return byteTime_ * static_cast<int64_t>(bytes);
}

void WirePace::handed(std::size_t bytes, LineTime now) {
    // Frames queue behind one another: a line free at 10 ms that is handed 12 bytes at 5 ms stays
    // busy until 10 ms + 12 × 2083 µs.
    freeAt_ = std::max(freeAt_, now) + time_of(bytes);
}

void WirePace::device_holds(std::size_t bytes, LineTime now) {
    // Unlike handed, adds nothing to what is queued; it only keeps the line busy at least until
    // these bytes have drained, counted from now.
    freeAt_ = std::max(freeAt_, now + time_of(bytes));
}

void LineScheduler::RateWindow::add(uint64_t bytes, LineTime now) {
    const int64_t s = now.count() / 1000000;
    // A new second moves current into previous only when it directly follows the last; after a
    // gap, previous is 0.
    if (s != second) {
        previous = s == second + 1 ? current : 0;
        current = 0;
        second = s;
    }
    current += bytes;
}

double LineScheduler::RateWindow::rate(LineTime now) const {
    const int64_t s = now.count() / 1000000;
    // The rate is the last full second's count: previous while still in the same second, current
    // once one second has passed with no add, and 0 otherwise.
    if (s == second) return static_cast<double>(previous);
    if (s == second + 1) return static_cast<double>(current);
    return 0;
}

LineScheduler::LineScheduler(const LineSettings& settings)
    : pace_(settings), capacity_(line_capacity(settings)) {}

LineScheduler::Dome& LineScheduler::dome(uint16_t address) {
    // operator[] creates a dome on its first frame; domes are never removed.
    Dome& d = domes_[address];
    d.stats.dome = address;
    return d;
}

void LineScheduler::submit(uint16_t address, uint32_t mode, std::span<const uint8_t> bytes,
                           LineTime now) {
    // Counts every byte offered, including frames that are later dropped.
    offered_.add(bytes.size(), now);
    Dome& d = dome(address);
    ScheduledFrame frame{address, mode, classify_frame(mode, bytes), {bytes.begin(), bytes.end()},
                         now};
    if (frame.kind == FrameKind::Repeat) {
        // Only the latest repeat is kept; a replaced one counts as dropped.
        if (d.repeat) ++d.stats.repeatsDropped;
        d.repeat = std::move(frame);
        return;
    }
    // Any direct frame makes a waiting repeat stale.
    if (d.repeat) {
        ++d.stats.repeatsDropped;
        d.repeat.reset();
    }
    if (frame.kind == FrameKind::Stop) {
        // A stop removes waiting moves and presets, and queues the dome's address in stops_ only
        // once, so several stops still leave one frame waiting.
        const auto before = d.direct.size();
        std::erase_if(d.direct, superseded_by_stop);
        d.stats.directDropped += before - d.direct.size();
        if (!d.stopWaiting) stops_.push_back(address);
        d.stopWaiting = true;
        d.stop = std::move(frame);  // a second stop keeps the first one's place
        return;
    }
    if (first_opcode(frame.bytes) == driver::kOpPreset) {
        // A newer preset takes the place of one still waiting instead of queueing behind it.
        const auto waiting = std::find_if(d.direct.begin(), d.direct.end(), [](const auto& f) {
            return first_opcode(f.bytes) == driver::kOpPreset;
        });
        if (waiting != d.direct.end()) {
            ++d.stats.directDropped;
            *waiting = std::move(frame);
            return;
        }
    }
    // The queue holds kDirectDepth frames; when it is full, the oldest is dropped.
    if (d.direct.size() == kDirectDepth) {
        ++d.stats.directDropped;
        d.direct.pop_front();
    }
    d.direct.push_back(std::move(frame));
}

std::size_t LineScheduler::frames_waiting() const {
    std::size_t count = 0;
    for (const auto& [address, d] : domes_) {
        count += (d.stopWaiting ? 1 : 0) + d.direct.size() + (d.repeat ? 1 : 0);
    }
    return count;
}

std::optional<LineTime> LineScheduler::ready_at() const {
    if (frames_waiting() == 0) return std::nullopt;
    // The next frame is due kLeadBytes' worth of time before the line frees, so it is handed over
    // before the wire goes idle; never before time 0.
    return std::max(LineTime(0), pace_.free_at() - pace_.time_of(kLeadBytes));
}

std::optional<uint16_t> LineScheduler::next_in_turn(bool (*eligible)(const Dome&)) const {
    // The dome after the one served last, by address, wrapping round.
    auto start = lastServed_ ? domes_.upper_bound(*lastServed_) : domes_.begin();
    for (auto it = start; it != domes_.end(); ++it) {
        if (eligible(it->second)) return it->first;
    }
    for (auto it = domes_.begin(); it != start; ++it) {
        if (eligible(it->second)) return it->first;
    }
    return std::nullopt;
}

std::optional<ScheduledFrame> LineScheduler::take(LineTime now) {
    // Stops go first, in the order their domes first asked, and do not move the round-robin
    // position.
    if (!stops_.empty()) {
        Dome& d = domes_.at(stops_.front());
        stops_.pop_front();
        d.stopWaiting = false;
        ScheduledFrame frame = std::move(d.stop);
        record_sent(d, frame, now);
        return frame;
    }
    const auto hasDirect = [](const Dome& d) { return !d.direct.empty() && !d.directSpent; };
    const auto hasRepeat = [](const Dome& d) { return d.repeat.has_value() && !d.repeatSpent; };
    // In a round each dome sends at most one direct and one repeat frame, and direct frames from
    // any dome go before repeats. When no dome is eligible, the spent flags are cleared and a
    // second pass runs, so nothing is returned only when nothing waits.
    for (int round = 0; round < 2; ++round) {
        if (const auto address = next_in_turn(hasDirect)) {
            Dome& d = domes_.at(*address);
            ScheduledFrame frame = std::move(d.direct.front());
            d.direct.pop_front();
            d.directSpent = true;
            lastServed_ = address;
            record_sent(d, frame, now);
            return frame;
        }
        if (const auto address = next_in_turn(hasRepeat)) {
            Dome& d = domes_.at(*address);
            ScheduledFrame frame = std::move(*d.repeat);
            d.repeat.reset();
            d.repeatSpent = true;
            lastServed_ = address;
            record_sent(d, frame, now);
            return frame;
        }
        // Every dome that waits has had its turn in this round: the next round begins.
        for (auto& [address, d] : domes_) d.directSpent = d.repeatSpent = false;
    }
    return std::nullopt;
}

void LineScheduler::record_sent(Dome& d, const ScheduledFrame& frame, LineTime now) {
    pace_.handed(frame.bytes.size(), now);
    carried_.add(frame.bytes.size(), now);
    ++framesSent_;
    bytesSent_ += frame.bytes.size();
    ++d.stats.framesSent;
    // A direct frame or stop breaks the chain of repeats, so the next repeat starts a new
    // measurement instead of counting a period across it.
    if (frame.kind != FrameKind::Repeat) {
        d.lastRepeatSent.reset();
        if (frame.kind == FrameKind::Stop) d.stats.lastStopSent = now;
        return;
    }
    ++d.stats.repeatsSent;
    // Repeats at 0, 200 and 450 ms give periods of 200 and 250: longest 250, mean 225.
    if (d.lastRepeatSent) {
        const LineTime period = now - *d.lastRepeatSent;
        ++d.stats.periods;
        d.periodSum += period;
        d.stats.longestPeriod = std::max(d.stats.longestPeriod, period);
        d.stats.meanPeriod = d.periodSum / static_cast<int64_t>(d.stats.periods);
    }
    d.lastRepeatSent = now;
}

std::size_t LineScheduler::discard() {
    // Counted before clearing; statistics, pace and spent flags are kept.
    const std::size_t count = frames_waiting();
    for (auto& [address, d] : domes_) {
        d.stopWaiting = false;
        d.direct.clear();
        d.repeat.reset();
    }
    stops_.clear();
    return count;
}

LineStats LineScheduler::stats(LineTime now) const {
    LineStats s;
    s.capacity = capacity_;
    s.offered = offered_.rate(now);
    s.carried = carried_.rate(now);
    // Zero once the line has drained.
    s.wireBusyFor = std::max(LineTime(0), pace_.free_at() - now);
    s.framesSent = framesSent_;
    s.bytesSent = bytesSent_;
    for (const auto& [address, d] : domes_) {
        DomeLineStats dome = d.stats;
        dome.framesWaiting = (d.stopWaiting ? 1 : 0) + d.direct.size() + (d.repeat ? 1 : 0);
        s.framesWaiting += dome.framesWaiting;
        s.repeatsDropped += dome.repeatsDropped;
        s.directDropped += dome.directDropped;
        s.domes.push_back(dome);
    }
    return s;
}

}  // namespace vesk::tool
