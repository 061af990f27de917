// Splits a byte stream from the line into dome frames and says what each one means.
// Pure: bytes in, items out; shared by the simulated dome and the decoder.
#ifndef VESK_TOOLS_WIRE_FRAME_DECODER_H
#define VESK_TOOLS_WIRE_FRAME_DECODER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/wire_protocol.h"

namespace vesk::tool {

enum class ItemKind {
    Frame,        // a whole frame with a good checksum
    BadChecksum,  // a whole frame whose last byte is not the sum of the others
    Stray,        // bytes that start no frame
    Truncated,    // the start of a frame that the stream ended inside
};

struct StreamItem {
    ItemKind kind = ItemKind::Stray;
    uint64_t offset = 0;  // position of the first byte in the stream
    std::vector<uint8_t> bytes;

    uint8_t address() const { return bytes.size() > 1 ? bytes[1] : 0; }
    uint8_t opcode() const { return bytes.size() > 2 ? bytes[2] : 0; }
};

// Feed it bytes as they arrive; it hands back every item it can decide. A frame whose checksum
// fails is taken as one corrupted frame unless a good frame starts inside it, in which case
// its first byte was stray and the stream resynchronises on the next start byte.
class FrameSplitter {
public:
    void feed(const uint8_t* data, std::size_t count, std::vector<StreamItem>& out);
    // Decides what is still buffered: the line went quiet or the input ended.
    void flush(std::vector<StreamItem>& out);

    // Stray bytes are reported in runs of at most this many.
    static constexpr std::size_t kMaxStrayRun = 16;

private:
    void decide(bool final, std::vector<StreamItem>& out);
    void decide_buffered(bool final, std::vector<StreamItem>& out);
    void take(ItemKind kind, std::size_t count, std::vector<StreamItem>& out);
    void take_stray(std::size_t count, std::vector<StreamItem>& out);

    std::vector<uint8_t> pending_;
    std::size_t head_ = 0;         // bytes of pending_ before this are decided
    uint64_t pendingOffset_ = 0;   // stream position of pending_[head_]
};

// Decodes a whole capture.
std::vector<StreamItem> split_frames(const std::vector<uint8_t>& bytes);

// "up", "zoom-in+focus-far", "stop", ... for the data bytes of an 0x01 frame.
std::string move_name(uint8_t data1, uint8_t data2);
// The percentage that scales to this wire byte, or -1 when none does.
int speed_percent(uint8_t wireByte);
// What a frame means, e.g. "move up", "speed C6 C6 (78%, 78%)", "go to preset 7".
std::string describe_frame(const uint8_t* frame, std::size_t count);
// One line about an item: its meaning and, for a bad frame, what was wrong.
std::string describe(const StreamItem& item);
// "02 01 0E C6 C6 9D"
std::string hex_bytes(const uint8_t* bytes, std::size_t count);

}  // namespace vesk::tool

#endif
