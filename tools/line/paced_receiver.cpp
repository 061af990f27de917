#include "tools/line/paced_receiver.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "tools/line/console.h"

namespace vesk::tool {

// Replays bytes from a SerialLine at a set byte rate. take_from_line reads into the inFlight_
// queue and stamps each byte with the time it would arrive, one byte time after the one before.
// read sleeps until the first queued byte is due and hands out every byte due by then. take_rest
// empties the line and the queue without waiting. A rate of zero or less makes byteMs_ 0, and
// every call then reads the line directly.
PacedReceiver::PacedReceiver(SerialLine& line, double bytesPerSecond)
    : line_(line), byteMs_(bytesPerSecond > 0 ? 1000.0 / bytesPerSecond : 0) {}

long PacedReceiver::take_from_line(unsigned timeoutMs) {
    // When the queue is full nothing is read, leaving further bytes in the line's own buffer.
    if (inFlight_.size() >= kInFlightLimit) return 0;
    uint8_t taken[256];
    const std::size_t room = std::min(sizeof taken, kInFlightLimit - inFlight_.size());
    // The caller's time-out is used only when nothing is queued, so queued bytes are never held
    // back by a wait on the line.
    const long n = line_.read(taken, room, inFlight_.empty() ? timeoutMs : 0);
    // Bytes written while the wire was busy follow the byte before them; after a quiet
    // spell the first one starts when it was seen.
    const double seen = elapsed_ms();
    for (long i = 0; i < n; ++i) {
        // For example, with byteMs_ 2, lastArrivalMs_ 100 and seen 101, three bytes get 103, 105
        // and 107. If seen were 90, they would continue from 100 and get 102, 104 and 106.
        lastArrivalMs_ = std::max(lastArrivalMs_, seen) + byteMs_;
        inFlight_.push_back({taken[i], lastArrivalMs_});
    }
    return n;
}

Received PacedReceiver::take_rest(uint8_t* buffer, std::size_t size) {
    if (byteMs_ == 0) {
        // restTaken_ lets take_rest read the line only once; later calls return just what is still
        // queued.
        if (restTaken_) return {0, elapsed_ms()};
        restTaken_ = true;
        const long n = line_.read(buffer, size, 0);
        return {std::max(n, 0L), elapsed_ms()};
    }
    if (!restTaken_) {
        restTaken_ = true;
        while (take_from_line(0) > 0) {
        }
    }
    Received got{0, elapsed_ms()};
    while (!inFlight_.empty() && static_cast<std::size_t>(got.count) < size) {
        buffer[got.count++] = inFlight_.front().value;
        // timeMs ends as the arrival time of the last byte handed out.
        got.timeMs = inFlight_.front().arrivalMs;
        inFlight_.pop_front();
    }
    return got;
}

Received PacedReceiver::read(uint8_t* buffer, std::size_t size, unsigned timeoutMs) {
    if (byteMs_ == 0) {
        const long n = line_.read(buffer, size, timeoutMs);
        return {n, elapsed_ms()};
    }
    const long n = take_from_line(timeoutMs);
    // An error is reported only once the queue is empty, so bytes already queued are delivered
    // first.
    if (n < 0 && inFlight_.empty()) return {n, elapsed_ms()};
    if (inFlight_.empty()) return {0, elapsed_ms()};
    const double wait = inFlight_.front().arrivalMs - elapsed_ms();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
    const double now = elapsed_ms();
    Received got;
    while (!inFlight_.empty() && static_cast<std::size_t>(got.count) < size &&
           inFlight_.front().arrivalMs <= now) {
        buffer[got.count++] = inFlight_.front().value;
        got.timeMs = inFlight_.front().arrivalMs;
        inFlight_.pop_front();
    }
    return got;
}

}  // namespace vesk::tool
