/*
 * Lists or just counts the frames of a serial capture read from a file or standard input, then
 * turns an open, decode, write or damage failure into a message and kExitFailure.
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "tools/line/capture_reader.h"
#include "tools/cli/commands.h"

namespace vesk::tool {

int cmd_decode(const DecodeOptions& options) {
    // An empty name or "-" reads standard input, which is never closed here.
    const bool fromStdin = options.file.empty() || options.file == "-";
    const std::string name = fromStdin ? std::string("standard input") : options.file;
    const int fd = fromStdin ? STDIN_FILENO : ::open(options.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_error("cannot open " + name + ": " + std::strerror(errno));
        return kExitFailure;
    }
    // Output goes out in large blocks: a day's capture lists millions of frames.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    // Each frame is listed only when summaryOnly is off; the counts come back either way.
    const CaptureResult result = decode_capture(fd, name, stdout, !options.summaryOnly);
    if (!fromStdin) ::close(fd);
    if (!result.error.empty()) {
        report_error(result.error);
        return kExitFailure;
    }
    // Writes go through a 64 KiB buffer, so a failed write may show only in the stream's error
    // flag, checked once decoding is done.
    if (std::ferror(stdout) != 0) {
        report_error(std::string("cannot write the listing: ") + std::strerror(errno));
        return kExitFailure;
    }
    // A damaged capture fails even though its listing has already been written.
    if (result.counts.damaged()) {
        report_error("the capture is damaged: " + std::to_string(result.counts.checksumErrors) +
                     " checksum errors, " + std::to_string(result.counts.strayBytes) +
                     " stray bytes, " + std::to_string(result.counts.incomplete) + " incomplete");
        return kExitFailure;
    }
    return 0;
}

}  // namespace vesk::tool
