#include "tools/paced_receiver.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "tools/console.h"

namespace vesk::tool {

PacedReceiver::PacedReceiver(SerialLine& line, double bytesPerSecond)
    : line_(line), byteMs_(bytesPerSecond > 0 ? 1000.0 / bytesPerSecond : 0) {}

Received PacedReceiver::read(uint8_t* buffer, std::size_t size, unsigned timeoutMs) {
    if (byteMs_ == 0) {
        const long n = line_.read(buffer, size, timeoutMs);
        return {n, elapsed_ms()};
    }
    // One byte at a time. A byte that was already waiting follows the previous one on the
    // wire (but the wire did not carry it before this read began, less a byte time); a byte
    // that had to be waited for starts when it was seen.
    const double called = elapsed_ms();
    const long n = line_.read(buffer, 1, timeoutMs);
    if (n <= 0) return {n, elapsed_ms()};
    const double seen = elapsed_ms();
    const bool wasWaiting = seen - called < byteMs_ / 4;
    const double start = wasWaiting ? std::max(lastArrivalMs_, called - byteMs_) : seen;
    lastArrivalMs_ = start + byteMs_;
    const double wait = lastArrivalMs_ - elapsed_ms();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
    return {1, lastArrivalMs_};
}

}  // namespace vesk::tool
