// `--capture FILE`: the raw bytes of a line as they leave the host or reach the simulated dome,
// with their times, as hex text that `vesk decode` reads back. One line per write (or, on the
// receiving side, per run of bytes that arrived back to back):
//
//   # vesk capture: sent on /dev/ttyUSB0, 4800 bit/s 8N1
//   # started 2026-12-14T22:30:01.123456Z (1765751401.123456 s since 1970)
//   # each line: the bytes, then '#' and the time of the first byte in seconds since the start
//   02 01 01 04 00 08 02 01 0E C6 C6 9D  # 0.215031
//
// The times are those of the program's own log lines; adding the start gives the wall clock,
// which lines up captures made by different programs.
#ifndef VESK_TOOLS_LINE_CAPTURE_FILE_H
#define VESK_TOOLS_LINE_CAPTURE_FILE_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tools/line/line_device.h"

namespace vesk::tool {

class CaptureFile {
public:
    enum class Direction { Sent, Received };

    // Creates or truncates path. Throws LineError naming the file and the reason.
    CaptureFile(const std::string& path, Direction direction, const std::string& device,
                const LineSettings& settings);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Bytes at timeMs (milliseconds since the program started). Received bytes that follow the
    // previous ones within a byte and a half share their line.
    void add(std::span<const uint8_t> bytes, double timeMs);
    // Ends the line being gathered once the line has gone quiet.
    void tick(double nowMs);

private:
    void end_line();

    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    Direction direction_;
    double joinWithinMs_;
    std::vector<uint8_t> pending_;
    double pendingStartMs_ = 0;
    double lastByteMs_ = 0;
};

}  // namespace vesk::tool

#endif
