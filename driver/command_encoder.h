#ifndef VESK_DRIVER_COMMAND_ENCODER_H
#define VESK_DRIVER_COMMAND_ENCODER_H

#include <cstddef>
#include <cstdint>

#include "driver/wire_protocol.h"

namespace vesk::driver {

inline constexpr std::size_t kFrameBufferSize = 12;

// How PtzControl hands a built command to the dome.
enum class Delivery {
    None,    // nothing built (160, 161, 162, unhandled codes)
    Armed,   // the repeat worker sends it now and every 200 ms
    Direct,  // sent once, at once, with mode 100
    Both,    // sent once with mode 100, then armed
    Stop,    // sent once with mode 100; the repeat worker goes idle
};

struct EncodedCommand {
    Delivery delivery = Delivery::None;
    uint32_t length = 0;  // valid bytes in the frame buffer; 0 when nothing was built
};

// Bytes of the parameter block a code reads; 0 for codes that read none. kStartTour reads
// 1 + 4 * count, where count is the block's first byte (see tour_block_bytes).
uint32_t parameter_bytes_read(uint32_t code);
uint32_t tour_block_bytes(uint8_t entryCount);

// floor(v * 255 / 100), low 8 bits.
uint8_t scale_speed(uint8_t percent);
// Low 8 bits of the sum of bytes.
uint8_t checksum(const uint8_t* bytes, std::size_t count);

// Writes the frames of a frame-building code (1-16, 25, 26, 27) into frame. Bytes 0 and 1
// (start byte and address) are taken as they stand; the second frame's address byte is
// addressByte. presetOrData is parameter byte 0 for kGotoPreset and kAuxiliary. Returns
// Delivery::None and leaves frame untouched for every other code. Pure: no locks, no allocation.
EncodedCommand encode_command(uint32_t code, uint8_t addressByte, uint16_t speedWord,
                              uint8_t presetOrData, uint8_t (&frame)[kFrameBufferSize]);

// Gives the frames already built (length 12, 11 or 5; 0 before the first command) a new
// address: the start byte and address of each frame, and their checksums. Pure.
void readdress_frames(uint8_t addressByte, uint32_t length, uint8_t (&frame)[kFrameBufferSize]);

}  // namespace vesk::driver

#endif
