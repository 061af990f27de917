// Reads a line no faster than a wire of the given rate delivers bytes, so that a
// pseudo-terminal behaves like a real serial line: each byte is handed on when its last bit
// would have arrived, a byte time after the previous one or after it was written.
#ifndef VESK_TOOLS_LINE_PACED_RECEIVER_H
#define VESK_TOOLS_LINE_PACED_RECEIVER_H

#include <cstddef>
#include <cstdint>
#include <deque>

#include "tools/line/serial_line.h"

namespace vesk::tool {

struct Received {
    long count = 0;      // bytes, 0 when none came within the time-out, -1 when the line is lost
    double timeMs = 0;   // when the last of them had arrived (milliseconds since the start)
};

class PacedReceiver {
public:
    // bytesPerSecond 0: bytes are taken as they come.
    PacedReceiver(SerialLine& line, double bytesPerSecond);

    Received read(uint8_t* buffer, std::size_t size, unsigned timeoutMs);
    // When the reader stops: what is still on the wire, that is the bytes written to the device
    // so far and those taken but not yet arrived, at once, each with the time it arrives. A
    // count of 0 once none is left; what is written after the first call is not taken.
    Received take_rest(uint8_t* buffer, std::size_t size);

private:
    // Moves what the device holds onto the wire, waiting up to timeoutMs for a first byte when
    // none is in flight; the device's read result.
    long take_from_line(unsigned timeoutMs);

    struct InFlight {
        uint8_t value;
        double arrivalMs;
    };
    // Bytes taken from the device but still on the wire: no more than a UART's buffer holds,
    // so that a sender that does not pace itself still finds the device full.
    static constexpr std::size_t kInFlightLimit = 4096;

    SerialLine& line_;
    double byteMs_;
    double lastArrivalMs_ = -1e9;
    std::deque<InFlight> inFlight_;
    bool restTaken_ = false;
};

}  // namespace vesk::tool

#endif
