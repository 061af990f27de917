/*
 * Builds serial frames into a 12-byte buffer; each frame is a start byte, an address, an opcode,
 * data and a trailing checksum of the bytes before it. encode_command lays out one or two frames
 * and picks how they are delivered. readdress_frames later recovers the same layout from the
 * stored length alone, so the frames get a new address without being rebuilt.
 */
#include "driver/command_encoder.h"

#include "boundary/driver_interface.h"

namespace vesk::driver {
namespace {

struct MoveBits {
    uint8_t data1;
    uint8_t data2;
};

// Codes kUp to kStop in order.
constexpr MoveBits kMoveBits[kStop - kUp + 1] = {
    {kMoveTiltUp, 0},
    {kMoveTiltDown, 0},
    {kMovePanLeft, 0},
    {kMovePanRight, 0},
    {kMoveTiltUp | kMovePanLeft, 0},
    {kMoveTiltUp | kMovePanRight, 0},
    {kMoveTiltDown | kMovePanLeft, 0},
    {kMoveTiltDown | kMovePanRight, 0},
    {kOneShotData, 0},  // one-shot: its own opcode
    {0, kMoveZoomIn},
    {0, kMoveZoomOut},
    {kMoveFocusNear, 0},
    {kMoveFocusFar, 0},
    {kMoveIrisOpen, 0},
    {kMoveIrisClose, 0},
    {0, 0},  // stop
};

// Completes a six-byte frame whose start byte and address the caller has already placed; the
// checksum at byte 5 covers them too.
void finish_six(uint8_t* frame, uint8_t op, uint8_t data1, uint8_t data2) {
    frame[2] = op;
    frame[3] = data1;
    frame[4] = data2;
    frame[5] = checksum(frame, 5);
}

// Unlike the finish helpers, this writes the whole frame, address included, at the given offset.
void put_speed_frame(uint8_t* at, uint8_t addressByte, uint8_t speed1, uint8_t speed2) {
    at[0] = kStartByte;
    at[1] = addressByte;
    at[2] = kOpSpeed;
    at[3] = speed1;
    at[4] = speed2;
    at[5] = checksum(at, 5);
}

void finish_five(uint8_t* frame, uint8_t op, uint8_t data) {
    frame[2] = op;
    frame[3] = data;
    frame[4] = checksum(frame, 4);
}

}  // namespace

uint32_t parameter_bytes_read(uint32_t code) {
    switch (code) {
    case kGotoPreset:
    case kAuxiliary:
        return 1;
    case kSetSpeed:
        return 2;
    case kStartTour:
        return 1;
    default:
        return 0;
    }
}

// Three entries read 1 + 4 * 3 = 13 bytes; 255 entries, the most a byte holds, read 1021.
uint32_t tour_block_bytes(uint8_t entryCount) { return 1u + 4u * entryCount; }

uint8_t scale_speed(uint8_t percent) {
    // 50 gives 50 * 255 / 100 = 127 and 100 gives 255; above 100 only the low 8 bits remain, so
    // 200 gives 510 and then 254.
    return static_cast<uint8_t>((static_cast<uint32_t>(percent) * 255u / 100u) & 0xFFu);
}

uint8_t checksum(const uint8_t* bytes, std::size_t count) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum & 0xFFu);
}

EncodedCommand encode_command(uint32_t code, uint8_t addressByte, uint16_t speedWord,
                              uint8_t presetOrData, uint8_t (&frame)[kFrameBufferSize]) {
    // The low byte becomes speed1 and the high byte speed2: 0x3264 gives 100 and 50, scaled to 255
    // and 127.
    const uint8_t speed1 = scale_speed(static_cast<uint8_t>(speedWord & 0xFFu));
    const uint8_t speed2 = scale_speed(static_cast<uint8_t>(speedWord >> 8));

    if (code >= kUp && code <= kStop) {
        const MoveBits bits = kMoveBits[code - kUp];
        // Stop ignores speedWord: its speed frame always carries zero speeds.
        if (code == kStop) {
            finish_six(frame, kOpMove, bits.data1, bits.data2);
            put_speed_frame(frame + 6, addressByte, 0x00, 0x00);
            return {Delivery::Stop, 12};
        }
        finish_six(frame, code == kOneShot ? kOpOneShot : kOpMove, bits.data1, bits.data2);
        put_speed_frame(frame + 6, addressByte, speed1, speed2);
        return {code == kOneShot ? Delivery::Direct : Delivery::Armed, 12};
    }
    switch (code) {
    case kGotoPreset:
        finish_five(frame, kOpPreset, presetOrData);
        // The preset frame is five bytes, so the speed frame, with fixed speeds, starts at offset
        // 5 for 11 bytes in all.
        put_speed_frame(frame + 5, addressByte, kPresetSpeed1, kPresetSpeed2);
        return {Delivery::Both, 11};
    case kAuxiliary:
        finish_five(frame, kOpAuxiliary, presetOrData);
        return {Delivery::Both, 5};
    case kReset:
        finish_five(frame, kOpReset, 0x00);
        return {Delivery::Both, 5};
    default:
        return {};
    }
}

void readdress_frames(uint8_t addressByte, uint32_t length, uint8_t (&frame)[kFrameBufferSize]) {
    // Where each frame of a buffer of that length begins and how long it is.
    struct Layout {
        std::size_t firstLength;
        std::size_t secondLength;  // 0: one frame only
    };
    Layout layout{};
    switch (length) {
    case 12: layout = {6, 6}; break;
    case 11: layout = {5, 6}; break;
    case 5: layout = {5, 0}; break;
    default: break;
    }
    // These are written even when the length matches no layout, so bytes 0 and 1 are ready for the
    // next encode_command.
    frame[0] = kStartByte;
    frame[1] = addressByte;
    if (layout.firstLength == 0) return;
    frame[layout.firstLength - 1] = checksum(frame, layout.firstLength - 1);
    if (layout.secondLength == 0) return;
    uint8_t* second = frame + layout.firstLength;
    second[0] = kStartByte;
    second[1] = addressByte;
    second[layout.secondLength - 1] = checksum(second, layout.secondLength - 1);
}

}  // namespace vesk::driver
