/*
 * Splits a byte stream into frames and describes them. FrameSplitter keeps what feed gives it in
 * pending_. decide_buffered walks from head_, emitting Frame, BadChecksum, Stray or Truncated
 * items through take and take_stray until it must wait for more bytes, and decide then drops all
 * decided bytes at once. flush repeats the walk with final set, so nothing stays buffered.
 * describe and describe_frame turn an item into one line of text, using move_name and
 * speed_percent for the data bytes.
 */
#include "tools/wire/frame_decoder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "driver/command_encoder.h"

namespace vesk::tool {
namespace {

using driver::checksum;
using driver::frame_length;
using driver::kStartByte;

// Whether a frame starts here; NeedMore while too few bytes are buffered to tell.
enum class Verdict { Yes, No, NeedMore };

Verdict good_frame_at(const uint8_t* bytes, std::size_t count) {
    // bytes[2] gives the frame's length, so three bytes are needed before anything else can be
    // judged; a length of 0 means the opcode has no frame.
    if (bytes[0] != kStartByte) return Verdict::No;
    if (count < 3) return Verdict::NeedMore;
    const std::size_t length = frame_length(bytes[2]);
    if (length == 0) return Verdict::No;
    if (count < length) return Verdict::NeedMore;
    // The last byte must equal the checksum of all the bytes before it.
    return checksum(bytes, length - 1) == bytes[length - 1] ? Verdict::Yes : Verdict::No;
}

// How many bytes, at least one, come before the next start byte.
std::size_t bytes_before_start(const uint8_t* at, std::size_t left) {
    // Starting at 1 always consumes the current byte, even a start byte, so the caller always
    // makes progress.
    std::size_t run = 1;
    while (run < left && at[run] != kStartByte) ++run;
    return run;
}

// Where a good frame starts inside a frame of this length whose checksum failed: 0 when none
// does, empty when more bytes must come to tell.
std::optional<std::size_t> good_frame_inside(const uint8_t* at, std::size_t left,
                                             std::size_t length, bool final) {
    // Each later byte of the failed frame is tried as a start, and the first good frame wins;
    // unless final, a candidate that needs more bytes stops the search until they come.
    for (std::size_t from = 1; from < length; ++from) {
        const Verdict verdict = good_frame_at(at + from, left - from);
        if (verdict == Verdict::NeedMore && !final) return std::nullopt;
        if (verdict == Verdict::Yes) return from;
    }
    return 0;
}

// Two uppercase hex digits; three chars leave room for the terminator.
std::string hex2(uint8_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::string percent_text(uint8_t wireByte) {
    const int percent = speed_percent(wireByte);
    return percent < 0 ? std::string("?") : std::to_string(percent) + "%";
}

}  // namespace

void FrameSplitter::feed(const uint8_t* data, std::size_t count, std::vector<StreamItem>& out) {
    // New bytes go behind any undecided ones, so a frame split across blocks is joined.
    pending_.insert(pending_.end(), data, data + count);
    decide(false, out);
}

void FrameSplitter::flush(std::vector<StreamItem>& out) { decide(true, out); }

void FrameSplitter::take(ItemKind kind, std::size_t count, std::vector<StreamItem>& out) {
    StreamItem item;
    item.kind = kind;
    // pendingOffset_ is the stream position of pending_[head_], so every item carries its position
    // in the whole stream.
    item.offset = pendingOffset_;
    const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(head_);
    item.bytes.assign(first, first + static_cast<std::ptrdiff_t>(count));
    out.push_back(std::move(item));
    head_ += count;
    pendingOffset_ += count;
}

void FrameSplitter::take_stray(std::size_t count, std::vector<StreamItem>& out) {
    // Neighbouring stray bytes make one item, up to a bound, so that noise never piles up.
    while (count > 0) {
        // Joins only onto the last item of out, and only when that item ends exactly where these
        // bytes begin; e.g. with 4 stray bytes listed, 20 more give 12 joined and then a new item
        // of 8.
        if (!out.empty() && out.back().kind == ItemKind::Stray &&
            out.back().offset + out.back().bytes.size() == pendingOffset_ &&
            out.back().bytes.size() < kMaxStrayRun) {
            const std::size_t joined = std::min(count, kMaxStrayRun - out.back().bytes.size());
            const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(head_);
            out.back().bytes.insert(out.back().bytes.end(), first,
                                    first + static_cast<std::ptrdiff_t>(joined));
            head_ += joined;
            pendingOffset_ += joined;
            count -= joined;
            continue;
        }
        const std::size_t taken = std::min(count, kMaxStrayRun);
        take(ItemKind::Stray, taken, out);
        count -= taken;
    }
}

void FrameSplitter::decide(bool final, std::vector<StreamItem>& out) {
    decide_buffered(final, out);
    // Dropped once per call, not once per item: erasing from the front for every frame made
    // a long capture take time that grew with the square of its length.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
}

void FrameSplitter::decide_buffered(bool final, std::vector<StreamItem>& out) {
    while (head_ < pending_.size()) {
        const uint8_t* at = pending_.data() + head_;
        const std::size_t left = pending_.size() - head_;
        // A byte that is not a start byte begins a stray run reaching up to the next start byte.
        if (at[0] != kStartByte) {
            take_stray(bytes_before_start(at, left), out);
            continue;
        }
        // Too short to read the opcode: wait, or at the end report the bytes as a truncated frame.
        if (left < 3) {
            if (final) take(ItemKind::Truncated, left, out);
            return;
        }
        const std::size_t length = frame_length(at[2]);
        // An opcode with no frame length makes only the start byte stray, and the walk resumes on
        // the byte after it.
        if (length == 0) {
            take_stray(1, out);
            continue;
        }
        if (left < length) {
            if (final) take(ItemKind::Truncated, left, out);
            return;
        }
        if (checksum(at, length - 1) == at[length - 1]) {
            take(ItemKind::Frame, length, out);
            continue;
        }
        const std::optional<std::size_t> goodFrameAt = good_frame_inside(at, left, length, final);
        // Empty means a candidate inside needs more bytes, so everything stays buffered for the
        // next feed or flush.
        if (!goodFrameAt) return;
        if (*goodFrameAt != 0) {
            // The bytes before the good frame inside are stray; e.g. a good frame at offset 2
            // gives a 2-byte stray item, and the next pass takes that frame.
            take_stray(*goodFrameAt, out);
        } else {
            // No good frame lies inside, so the whole length is one corrupted frame.
            take(ItemKind::BadChecksum, length, out);
        }
    }
}

// A fresh splitter, so offsets start at 0; flush decides the tail.
std::vector<StreamItem> split_frames(const std::vector<uint8_t>& bytes) {
    std::vector<StreamItem> items;
    FrameSplitter splitter;
    splitter.feed(bytes.data(), bytes.size(), items);
    splitter.flush(items);
    return items;
}

std::string move_name(uint8_t data1, uint8_t data2) {
    // Both data bytes zero is a stop, checked before any bits are named.
    if (data1 == 0 && data2 == 0) return "stop";
    struct Named {
        uint8_t bits;
        const char* name;
    };
    using namespace driver;
    static constexpr Named kDirections[] = {
        {kMoveTiltUp, "up"},
        {kMoveTiltDown, "down"},
        {kMovePanLeft, "left"},
        {kMovePanRight, "right"},
        {kMoveTiltUp | kMovePanLeft, "up-left"},
        {kMoveTiltUp | kMovePanRight, "up-right"},
        {kMoveTiltDown | kMovePanLeft, "down-left"},
        {kMoveTiltDown | kMovePanRight, "down-right"},
    };
    static constexpr Named kLens1[] = {{kMoveFocusNear, "focus-near"},
                                       {kMoveFocusFar, "focus-far"},
                                       {kMoveIrisOpen, "iris-open"},
                                       {kMoveIrisClose, "iris-close"}};
    static constexpr Named kLens2[] = {{kMoveZoomIn, "zoom-in"}, {kMoveZoomOut, "zoom-out"}};
    constexpr uint8_t kZoomBits = kMoveZoomIn | kMoveZoomOut;

    std::string name;
    auto add = [&name](const std::string& part) {
        if (!name.empty()) name += '+';
        name += part;
    };
    // The pan/tilt bits are matched as a whole against the eight directions; a combination not
    // among them is shown in hex.
    const uint8_t direction = data1 & kMovePanTiltBits;
    if (direction != 0) {
        bool known = false;
        for (const Named& n : kDirections) {
            if (n.bits == direction) {
                add(n.name);
                known = true;
            }
        }
        if (!known) add("pan/tilt bits " + hex2(direction));
    }
    // Focus and iris bits come from data1 and zoom bits from data2; parts are joined with '+',
    // e.g. tilt up with zoom in gives "up+zoom-in".
    for (const Named& n : kLens1)
        if ((data1 & n.bits) != 0) add(n.name);
    for (const Named& n : kLens2)
        if ((data2 & n.bits) != 0) add(n.name);
    // Any data2 bits other than the zoom bits are shown in hex.
    const auto unknown = static_cast<uint8_t>(data2 & ~kZoomBits);
    if (unknown != 0) add("unknown bits " + hex2(unknown));
    return name;
}

int speed_percent(uint8_t wireByte) {
    // Decoding a long capture asks this twice per speed frame.
    static const std::array<int8_t, 256> percentOf = [] {
        std::array<int8_t, 256> table{};
        table.fill(-1);
        for (int percent = 100; percent >= 0; --percent) {
            table[driver::scale_speed(static_cast<uint8_t>(percent))] = static_cast<int8_t>(percent);
        }
        return table;
    }();
    return percentOf[wireByte];
}

std::string describe_frame(const uint8_t* frame, std::size_t count) {
    // A frame shorter than five bytes has no two data bytes to read.
    if (count < 5) return "incomplete frame";
    const uint8_t data1 = frame[3];
    const uint8_t data2 = frame[4];
    switch (frame[2]) {
    case driver::kOpMove:
        return "move " + move_name(data1, data2);
    case driver::kOpOneShot:
        return "one-shot " + hex2(data1) + " " + hex2(data2);
    case driver::kOpSpeed:
        // The fixed preset-travel pair is named instead of being converted.
        if (data1 == driver::kPresetSpeed1 && data2 == driver::kPresetSpeed2)
            return "speed 80 60 (preset travel)";
        return "speed " + hex2(data1) + " " + hex2(data2) + " (" + percent_text(data1) + ", " +
               percent_text(data2) + ")";
    case driver::kOpPreset:
        return "go to preset " + std::to_string(data1);
    case driver::kOpAuxiliary:
        return "auxiliary " + std::to_string(data1);
    case driver::kOpReset:
        return data1 == 0 ? std::string("reset") : "reset " + hex2(data1);
    default:
        return "unknown opcode " + hex2(frame[2]);
    }
}

std::string describe(const StreamItem& item) {
    switch (item.kind) {
    case ItemKind::Frame:
        return describe_frame(item.bytes.data(), item.bytes.size());
    case ItemKind::BadChecksum: {
        // The expected value is recomputed from all bytes but the last.
        const uint8_t expected = checksum(item.bytes.data(), item.bytes.size() - 1);
        return describe_frame(item.bytes.data(), item.bytes.size()) + "  BAD CHECKSUM " +
               hex2(item.bytes.back()) + ", expected " + hex2(expected);
    }
    case ItemKind::Stray:
        return item.bytes.size() == 1 ? "stray byte" : std::to_string(item.bytes.size()) +
                                                           " stray bytes";
    case ItemKind::Truncated:
        return "incomplete frame at end of input";
    }
    // Reached only for a value outside the enumerators.
    return {};
}

std::string hex_bytes(const uint8_t* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // A space between bytes and none at the ends; empty for count 0.
        if (i != 0) text += ' ';
        text += hex2(bytes[i]);
    }
    return text;
}

}  // namespace vesk::tool
