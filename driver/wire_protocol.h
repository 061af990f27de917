// The dome's frames on the line: start byte, dome address, opcode, one or two data bytes and the
// low 8 bits of the sum of the bytes before it. The encoder writes them; the tools read them back.
#ifndef VESK_DRIVER_WIRE_PROTOCOL_H
#define VESK_DRIVER_WIRE_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace vesk::driver {

inline constexpr uint8_t kStartByte = 0x02;

inline constexpr uint8_t kOpMove = 0x01;  // directions, lens and stop: bit masks in data 1 and 2
inline constexpr uint8_t kOpPreset = 0x02;
inline constexpr uint8_t kOpAuxiliary = 0x05;
inline constexpr uint8_t kOpReset = 0x08;
inline constexpr uint8_t kOpSpeed = 0x0E;
inline constexpr uint8_t kOpOneShot = 0x0F;

// Data bits of a move frame. Data 1: pan and tilt in the low four bits (a diagonal sets one of
// each), iris and focus above them; data 2: zoom. No bit at all is stop.
inline constexpr uint8_t kMovePanRight = 0x01;
inline constexpr uint8_t kMovePanLeft = 0x02;
inline constexpr uint8_t kMoveTiltUp = 0x04;
inline constexpr uint8_t kMoveTiltDown = 0x08;
inline constexpr uint8_t kMovePanTiltBits = 0x0F;
inline constexpr uint8_t kMoveIrisOpen = 0x10;
inline constexpr uint8_t kMoveIrisClose = 0x20;
inline constexpr uint8_t kMoveFocusFar = 0x40;
inline constexpr uint8_t kMoveFocusNear = 0x80;
inline constexpr uint8_t kMoveZoomIn = 0x01;   // data 2
inline constexpr uint8_t kMoveZoomOut = 0x02;  // data 2

// Data 1 of the one-shot frame.
inline constexpr uint8_t kOneShotData = 0x03;

// Fixed speed bytes behind a go-to-preset frame, whatever the dome's speed word holds.
inline constexpr uint8_t kPresetSpeed1 = 0x80;
inline constexpr uint8_t kPresetSpeed2 = 0x60;

// Length of the frame an opcode starts (6 or 5), 0 when no frame has this opcode.
constexpr std::size_t frame_length(uint8_t opcode) {
    switch (opcode) {
    case kOpMove:
    case kOpSpeed:
    case kOpOneShot:
        return 6;
    case kOpPreset:
    case kOpAuxiliary:
    case kOpReset:
        return 5;
    default:
        return 0;
    }
}

}  // namespace vesk::driver

#endif
