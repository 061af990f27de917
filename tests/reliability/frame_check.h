#ifndef VESK_TESTS_FRAME_CHECK_H
#define VESK_TESTS_FRAME_CHECK_H

#include <cstdint>

namespace vesk::test {

// Checks one SendFn call against the shapes a dome may receive, written down from the wire
// protocol independently of the encoder:
//   12 bytes: 02 A 01|0F d1 d2 K, 02 A 0E s1 s2 K  (move, lens, one-shot 0F 03 00, stop 01 00 00
//             whose speeds are 00 00 and which is never repeated)
//   11 bytes: 02 A 02 P K, 02 A 0E 80 60 K           (go to preset)
//    5 bytes: 02 A 05 P K or 02 A 08 00 K
// with every checksum the low byte of the sum before it, A the dome's address byte and the
// mode 100 (direct) or 0 (repeat). Returns why the call is wrong, or null when it is right.
const char* frame_fault(const uint8_t* bytes, uint32_t count, uint8_t address, uint32_t mode);

}  // namespace vesk::test

#endif
