// Reads a line no faster than a wire of the given rate delivers bytes, so that a
// pseudo-terminal behaves like a real serial line: what the reader has not taken yet waits in
// the sender's buffer, as it would in a UART's, and the sender sees the line's real pace.
#ifndef VESK_TOOLS_PACED_RECEIVER_H
#define VESK_TOOLS_PACED_RECEIVER_H

#include <cstddef>
#include <cstdint>

#include "tools/serial_line.h"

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

private:
    SerialLine& line_;
    double byteMs_;
    double lastArrivalMs_ = -1e9;
};

}  // namespace vesk::tool

#endif
