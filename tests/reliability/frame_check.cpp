/*
 * Checks one recorded send against the frame shapes listed in the header. frame_fault checks the
 * mode, then picks a checker by byte count. Each checker tests the start and address bytes, every
 * checksum, the opcode and its data, and the trailing speed frame through shared helpers. It
 * returns the first fault text it meets, or null when the call is well formed.
 */
#include "frame_check.h"

#include <cstddef>

namespace vesk::test {
namespace {

// The two mode values a send may carry; a stop must be sent with kDirect.
constexpr uint32_t kDirect = 100;
constexpr uint32_t kRepeat = 0;

struct DataBytes {
    uint8_t d1;
    uint8_t d2;
};

// The data bytes of opcode 0x01: eight directions, six lens commands, stop.
constexpr DataBytes kMoveData[] = {
    {0x04, 0x00}, {0x08, 0x00}, {0x02, 0x00}, {0x01, 0x00}, {0x06, 0x00}, {0x05, 0x00},
    {0x0A, 0x00}, {0x09, 0x00}, {0x00, 0x01}, {0x00, 0x02}, {0x80, 0x00}, {0x40, 0x00},
    {0x10, 0x00}, {0x20, 0x00}, {0x00, 0x00},
};

// The byte at bytes[count] must be the low byte of the sum of the count bytes before it, so the
// caller must supply count + 1 readable bytes; e.g. 02 01 0F 03 00 sums to 0x15.
bool sums_to(const uint8_t* bytes, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum) == bytes[count];
}

// A speed byte is floor(v * 255 / 100) mod 256 for some percentage byte v.
bool is_scaled_speed(uint8_t byte) {
    // Built once, on the first call, by marking the scaled value of every byte v from 0 to 255: v
    // = 40 gives 102, and v = 200 gives 510, masked to 0xFE.
    static const auto table = [] {
        struct Table {
            bool seen[256] = {};
        } t;
        for (unsigned v = 0; v < 256; ++v) t.seen[(v * 255u / 100u) & 0xFFu] = true;
        return t;
    }();
    return table.seen[byte];
}

const char* frame_head_fault(const uint8_t* frame, uint8_t address) {
    if (frame[0] != 0x02) return "start byte is not 0x02";
    if (frame[1] != address) return "address byte is not the dome's address";
    return nullptr;
}

const char* speed_frame_fault(const uint8_t* frame, uint8_t address) {
    if (const char* fault = frame_head_fault(frame, address)) return fault;
    if (frame[2] != 0x0E) return "second frame is not a speed frame (0x0E)";
    if (!sums_to(frame, 5)) return "speed frame checksum";
    return nullptr;
}

const char* move_data_fault(const uint8_t* bytes) {
    bool known = false;
    // The loop tries every entry without stopping early; the data is accepted if any pair matches.
    for (const DataBytes& data : kMoveData) known |= data.d1 == bytes[3] && data.d2 == bytes[4];
    return known ? nullptr : "move frame data is no command's";
}

// A stop: both speeds 0, sent once and directly.
const char* stop_fault(const uint8_t* bytes, uint32_t mode) {
    // Bytes 9 and 10 are s1 and s2 of the second frame, which starts at byte 6.
    if (bytes[9] != 0x00 || bytes[10] != 0x00) return "stop frame with speeds";
    if (mode != kDirect) return "stop frames repeated";
    return nullptr;
}

const char* twelve_byte_fault(const uint8_t* bytes, uint8_t address, uint32_t mode) {
    if (const char* fault = frame_head_fault(bytes, address)) return fault;
    if (!sums_to(bytes, 5)) return "first frame checksum";
    // The first frame takes bytes 0 to 5, so the speed frame's checksum at byte 11 covers bytes 6
    // to 10.
    if (const char* fault = speed_frame_fault(bytes + 6, address)) return fault;
    const uint8_t op = bytes[2];
    if (op == 0x0F) {
        if (bytes[3] != 0x03 || bytes[4] != 0x00) return "one-shot frame data";
    } else if (op == 0x01) {
        if (const char* fault = move_data_fault(bytes)) return fault;
        // A stop returns here, so the scaled-speed check below applies only to moves, lens
        // commands and one-shots.
        if (bytes[3] == 0x00 && bytes[4] == 0x00) return stop_fault(bytes, mode);
    } else {
        return "12-byte call whose first opcode is neither 0x01 nor 0x0F";
    }
    if (!is_scaled_speed(bytes[9]) || !is_scaled_speed(bytes[10])) return "speed byte no percentage scales to";
    return nullptr;
}

const char* eleven_byte_fault(const uint8_t* bytes, uint8_t address) {
    if (const char* fault = frame_head_fault(bytes, address)) return fault;
    if (bytes[2] != 0x02) return "11-byte call whose first opcode is not 0x02";
    // The go-to-preset frame is five bytes long, so its speed frame starts at byte 5 and carries
    // 80 60 at bytes 8 and 9.
    if (!sums_to(bytes, 4)) return "go-to-preset frame checksum";
    if (const char* fault = speed_frame_fault(bytes + 5, address)) return fault;
    if (bytes[8] != 0x80 || bytes[9] != 0x60) return "go-to-preset speed frame is not 80 60";
    return nullptr;
}

const char* five_byte_fault(const uint8_t* bytes, uint8_t address) {
    if (const char* fault = frame_head_fault(bytes, address)) return fault;
    if (bytes[2] == 0x08) {
        if (bytes[3] != 0x00) return "0x08 frame data is not 0";
    } else if (bytes[2] != 0x05) {
        return "5-byte call whose opcode is neither 0x05 nor 0x08";
    }
    if (!sums_to(bytes, 4)) return "5-byte frame checksum";
    return nullptr;
}

}  // namespace

const char* frame_fault(const uint8_t* bytes, uint32_t count, uint8_t address, uint32_t mode) {
    // The mode is checked before the null test, so a bad mode with null bytes is reported as a
    // mode fault.
    if (mode != kDirect && mode != kRepeat) return "mode is neither 100 nor 0";
    if (bytes == nullptr) return "null bytes";
    switch (count) {
    case 12:
        return twelve_byte_fault(bytes, address, mode);
    case 11:
        return eleven_byte_fault(bytes, address);
    case 5:
        return five_byte_fault(bytes, address);
    default:
        return "byte count is not 12, 11 or 5";
    }
}

}  // namespace vesk::test
