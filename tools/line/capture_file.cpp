/*
 * Writes a capture as hex text, one line per gathered run of bytes. The constructor opens the file
 * and writes three header lines: the direction and device, the line settings, and the wall-clock
 * time the program's clock started. add gathers bytes into pending_ under mutex_. end_line prints
 * pending_ with the time of its first byte in seconds and flushes, so a reader sees each line at
 * once. On the sent side each add becomes its own line. On the received side a line stays open
 * until tick finds it quiet or the destructor closes it.
 */
#include "tools/line/capture_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "tools/line/console.h"
#include "tools/wire/frame_decoder.h"
#include "tools/wire/line_load.h"

namespace vesk::tool {
namespace {

// A run of received bytes is cut into lines of at most this many.
constexpr std::size_t kBytesPerLine = 24;

std::string start_line() {
    using namespace std::chrono;
    // Subtracts the program's elapsed time from the wall clock, giving the wall-clock moment that
    // elapsed_ms counts from.
    const auto start = system_clock::now() - duration_cast<system_clock::duration>(
                                                 duration<double, std::milli>(elapsed_ms()));
    const auto micros = duration_cast<microseconds>(start.time_since_epoch()).count();
    // Splits the microseconds into whole seconds for the date and a six-digit fraction. For
    // example, 1700000000123456 µs gives seconds 1700000000 and fraction 123456.
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[128];
    std::snprintf(text, sizeof text, "# started %s.%06lldZ (%lld.%06lld s since 1970)\n", date,
                  static_cast<long long>(micros % 1000000), static_cast<long long>(micros / 1000000),
                  static_cast<long long>(micros % 1000000));
    return text;
}

}  // namespace

CaptureFile::CaptureFile(const std::string& path, Direction direction, const std::string& device,
                         const LineSettings& settings)
    : direction_(direction),
      joinWithinMs_(1500.0 / line_capacity(settings)) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        throw LineError("cannot write the capture " + path + ": " + std::strerror(errno));
    }
    char parity[2] = {settings.parity, 0};
    std::fprintf(file_, "# vesk capture: %s %s, %d bit/s %d%s%d\n",
                 direction == Direction::Sent ? "sent on" : "received on", device.c_str(),
                 settings.baudRate, settings.dataBits, parity, settings.stopBits);
    std::fputs(start_line().c_str(), file_);
    std::fputs("# each line: the bytes, then '#' and the time of the first byte in seconds since "
               "the start\n",
               file_);
    std::fflush(file_);
}

CaptureFile::~CaptureFile() {
    std::lock_guard lock(mutex_);
    // Writes out any received run still pending, so the last bytes are not lost.
    end_line();
    std::fclose(file_);
}

void CaptureFile::add(std::span<const uint8_t> bytes, double timeMs) {
    std::lock_guard lock(mutex_);
    if (direction_ == Direction::Sent) {
        // pending_ is empty here because end_line clears it after each line, so each call's bytes
        // form one line; an empty span writes nothing.
        pending_.assign(bytes.begin(), bytes.end());
        pendingStartMs_ = timeMs;
        end_line();
        return;
    }
    for (uint8_t b : bytes) {
        // A byte joins the open line only if it came within joinWithinMs_ of the previous byte and
        // the line holds fewer than 24 bytes. With a 3.125 ms window and the last byte at 100.0, a
        // byte at 102.0 joins; one at 104.0 starts a new line timed 104.0.
        const bool joins = !pending_.empty() && timeMs - lastByteMs_ <= joinWithinMs_ &&
                           pending_.size() < kBytesPerLine;
        if (!joins) {
            end_line();
            pendingStartMs_ = timeMs;
        }
        pending_.push_back(b);
        lastByteMs_ = timeMs;
    }
}

void CaptureFile::tick(double nowMs) {
    std::lock_guard lock(mutex_);
    // Uses a strict "greater than", matching add, where a gap exactly equal to the window still
    // joins.
    if (!pending_.empty() && nowMs - lastByteMs_ > joinWithinMs_) end_line();
}

// Callers hold mutex_.
void CaptureFile::end_line() {
    if (pending_.empty()) return;
    std::fprintf(file_, "%s  # %.6f\n", hex_bytes(pending_.data(), pending_.size()).c_str(),
                 pendingStartMs_ / 1000.0);
    std::fflush(file_);
    pending_.clear();
}

}  // namespace vesk::tool
