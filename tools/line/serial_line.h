// One serial line as the host owns it: the line's scheduler (see line_scheduler.h) and one
// writer thread that hands the device the next frame only when the wire is about to be free,
// so that frames from several threads go out whole, never interleaved, and a stop never waits
// behind a queue in the operating system.
#ifndef VESK_TOOLS_LINE_SERIAL_LINE_H
#define VESK_TOOLS_LINE_SERIAL_LINE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tools/wire/line_scheduler.h"
#include "tools/line/line_device.h"

namespace vesk::tool {

enum class DrainOutcome {
    Sent,      // everything that waited has left the wire
    TimedOut,  // the bound ran out first; frames may still wait
    LineLost,  // the line failed: what waited never went out
};

class SerialLine {
public:
    // settings pace the writer: they must be the ones the device was opened with.
    SerialLine(std::unique_ptr<LineDevice> port, std::string name, const LineSettings& settings);
    // Frames still waiting are dropped; call drain first to send them.
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    const std::string& name() const { return name_; }
    const LineSettings& settings() const { return settings_; }

    // Called once, on the writer or reading thread, when the line fails.
    void on_failure(std::function<void(const std::string&)> handler);
    // Adds an observer, called on the writer thread for every frame right after the device
    // took it. Add them before the first submit.
    void on_written(std::function<void(const ScheduledFrame&)> observer);

    // Hands one dome's frame to the scheduler and returns at once: safe to call from a send
    // function that holds the dome's lock. False when the line has failed (the frame is lost).
    bool submit(uint16_t dome, uint32_t mode, std::span<const uint8_t> bytes);

    // Waits, at most bound, until every frame that waits has left the wire.
    DrainOutcome drain(std::chrono::milliseconds bound);

    // Reads whatever arrives within timeoutMs; 0 when nothing came, -1 when the line is lost.
    long read(uint8_t* buffer, std::size_t size, unsigned timeoutMs);

    LineStats stats() const;
    bool failed() const;
    std::string failure() const;
    uint64_t bytes_written() const;
    // Frames that never reached the line because it had failed.
    uint64_t frames_lost() const;

private:
    LineTime now() const;
    void writer();
    void fail(const std::string& reason);

    std::unique_ptr<LineDevice> port_;
    std::string name_;
    LineSettings settings_;
    const std::chrono::steady_clock::time_point origin_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    LineScheduler scheduler_;
    bool writing_ = false;
    bool closing_ = false;
    std::string failure_;
    uint64_t written_ = 0;
    uint64_t lost_ = 0;
    std::function<void(const std::string&)> onFailure_;
    std::vector<std::function<void(const ScheduledFrame&)>> onWritten_;
    std::thread writer_;
};

}  // namespace vesk::tool

#endif
