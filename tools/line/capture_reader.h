// Reads a capture from a descriptor block by block through the decoder and writes the listing.
#ifndef VESK_TOOLS_LINE_CAPTURE_READER_H
#define VESK_TOOLS_LINE_CAPTURE_READER_H

#include <cstdio>
#include <string>

#include "tools/wire/capture_decoder.h"

namespace vesk::tool {

struct CaptureResult {
    CaptureCounts counts;
    std::string error;  // why reading or decoding stopped; empty when the whole input was read
};

// Decodes everything readable from fd; name is used in messages ("capture.bin", "standard input").
CaptureResult decode_capture(int fd, const std::string& name, std::FILE* out, bool listItems);

}  // namespace vesk::tool

#endif
