// One serial line as the host owns it: one writer thread per line, so frames handed over from
// several threads at once go out whole and in order, never interleaved.
#ifndef VESK_TOOLS_SERIAL_LINE_H
#define VESK_TOOLS_SERIAL_LINE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/port_io.h"

namespace vesk::tool {

class SerialLine {
public:
    SerialLine(std::unique_ptr<PortIo> port, std::string name);
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    const std::string& name() const { return name_; }

    // Called once, on the writer thread, when a write fails: the line is lost.
    void on_failure(std::function<void(const std::string&)> handler);

    // Queues bytes to go out as one piece; returns at once. False when the line has failed.
    bool send(const uint8_t* bytes, std::size_t count);

    // Reads whatever arrives within timeoutMs; 0 when nothing came, -1 when the line is lost.
    long read(uint8_t* buffer, std::size_t size, unsigned timeoutMs);

    // Waits, at most bound, until everything queued has been written and has left.
    bool flush(std::chrono::milliseconds bound);

    bool failed() const;
    std::string failure() const;
    uint64_t bytes_written() const;
    // Pieces handed to send that never reached the line because it had failed.
    uint64_t pieces_lost() const;

private:
    void writer();
    void fail(const std::string& reason);

    std::unique_ptr<PortIo> port_;
    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> queue_;
    bool writing_ = false;
    bool closing_ = false;
    std::string failure_;
    uint64_t written_ = 0;
    uint64_t lost_ = 0;
    std::function<void(const std::string&)> onFailure_;
    std::thread writer_;
};

}  // namespace vesk::tool

#endif
