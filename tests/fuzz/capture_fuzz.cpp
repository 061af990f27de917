// Feeds the capture decoder of `vesk decode` arbitrary captures.
//
// Input: a byte that sets the size of the reads (1 to 64 bytes), then the capture. Whatever it
// holds, decoding never crashes, and the listing, the counts and any error are the same whether
// the capture arrives whole or in small reads, as from a pipe.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "tools/wire/capture_decoder.h"

namespace {

using vesk::fuzz::fail;
using vesk::tool::CaptureCounts;
using vesk::tool::CaptureDecoder;
using vesk::tool::CaptureError;

struct Decoded {
    std::string listing;
    std::string error;
    CaptureCounts counts;
};

Decoded decode(const std::string& capture, std::size_t read) {
    Decoded result;
    CaptureDecoder decoder(true);
    try {
        for (std::size_t at = 0; at < capture.size(); at += read) {
            const std::size_t count = capture.size() - at < read ? capture.size() - at : read;
            decoder.feed(capture.data() + at, count, result.listing);
        }
        decoder.finish(result.listing);
    } catch (const CaptureError& e) {
        result.error = e.what();
    }
    result.counts = decoder.counts();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vesk::fuzz::Input input(data, size);
    const std::size_t read = 1 + input.byte() % 64;
    const std::string capture = input.rest();

    const Decoded whole = decode(capture, capture.size() + 1);
    const Decoded pieces = decode(capture, read);
    if (whole.error != pieces.error) fail("the error depends on the reads: " + whole.error + " / " + pieces.error);
    if (!whole.error.empty()) return 0;
    if (whole.listing != pieces.listing) fail("the listing depends on the reads");
    const CaptureCounts& c = whole.counts;
    if (c.frames != pieces.counts.frames || c.checksumErrors != pieces.counts.checksumErrors ||
        c.strayBytes != pieces.counts.strayBytes || c.incomplete != pieces.counts.incomplete ||
        c.bytes != pieces.counts.bytes) {
        fail("the counts depend on the reads");
    }
    // Every byte is in a frame, a bad frame, a stray run or the cut-off end: at most 6 bytes each.
    if (c.frames * 6 + c.checksumErrors * 6 + c.strayBytes + c.incomplete * 5 < c.bytes) {
        fail("bytes unaccounted for");
    }
    return 0;
}
