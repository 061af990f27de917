/*
 * Streams a capture from a descriptor through CaptureDecoder in 64 KiB reads, collecting the
 * listing in text. It writes text to out each time it reaches a block's size. At end of input,
 * finish lets the decoder emit what it still holds. A read error or a CaptureError ends the loop
 * with a message in result.error. The listing so far is still written and the counts returned.
 */
#include "tools/line/capture_reader.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace vesk::tool {
namespace {
constexpr std::size_t kBlockBytes = std::size_t{64} * 1024;
}  // namespace

CaptureResult decode_capture(int fd, const std::string& name, std::FILE* out, bool listItems) {
    CaptureDecoder decoder(listItems);
    CaptureResult result;
    std::vector<char> block(kBlockBytes);
    std::string text;
    text.reserve(kBlockBytes * 8);
    try {
        while (true) {
            const ssize_t n = ::read(fd, block.data(), block.size());
            if (n < 0) {
                // A read interrupted by a signal is retried, not reported.
                if (errno == EINTR) continue;
                result.error = "cannot read " + name + ": " + std::strerror(errno);
                break;
            }
            if (n == 0) {
                decoder.finish(text);
                break;
            }
            decoder.feed(block.data(), static_cast<std::size_t>(n), text);
            if (text.size() >= kBlockBytes) {
                std::fwrite(text.data(), 1, text.size(), out);
                text.clear();
            }
        }
    } catch (const CaptureError& e) {
        result.error = name + " is not a capture: " + e.what();
    }
    // Runs after errors too, so the partial listing reaches out.
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    result.counts = decoder.counts();
    return result;
}

}  // namespace vesk::tool
