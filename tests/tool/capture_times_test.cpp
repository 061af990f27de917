// A capture written with --capture lists each frame with the time of the line it starts in,
// however the file is cut into blocks; plain hex text lists no times.
#include <gtest/gtest.h>

#include "tools/wire/capture_decoder.h"
#include "tools/wire/frame_decoder.h"

namespace vesk::tool {
namespace {

// Whole-line comments carry no frame time. The second frame starts at the seventh byte of the
// first line and ends on the next line, so it must take the first line's time. The third frame
// starts on the second line, and the fourth on the third.
const char* const kTimedCapture =
    "# vesk capture: received on /dev/pts/3, 4800 bit/s 8N1\n"
    "# started 2026-12-14T22:30:01.123456Z (1797287401.123456 s since 1970)\n"
    "# each line: the bytes, then '#' and the time of the first byte in seconds since the start\n"
    "02 01 01 04 00 08 02 01  # 0.215031\n"
    "0E C6 C6 9D 02 02 01 00  # 0.231700\n"
    "00 05 02 02 0E 00 00 12  # 12.500000\n";

// Feeds the text in pieces of block characters, the last one possibly shorter, so that pairs, line
// ends and comments can be split across calls. finish() lets out what is still pending.
std::string decode(const std::string& text, std::size_t block) {
    CaptureDecoder decoder(true);
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += block) {
        decoder.feed(text.data() + at, std::min(block, text.size() - at), out);
    }
    decoder.finish(out);
    return out;
}

TEST(CaptureTimes, EachFrameHasTheTimeOfTheLineItStartsInWhateverTheBlocks) {
    const std::string expected =
        "     0     0.215031  02 01 01 04 00 08  dome 1  move up  checksum ok\n"
        "     6     0.215031  02 01 0E C6 C6 9D  dome 1  speed C6 C6 (78%, 78%)  checksum ok\n"
        "    12     0.231700  02 02 01 00 00 05  dome 2  move stop  checksum ok\n"
        "    18    12.500000  02 02 0E 00 00 12  dome 2  speed 00 00 (0%, 0%)  checksum ok\n"
        "24 bytes: 4 good frames, 0 checksum errors, 0 stray bytes, 0 incomplete\n";
    // 1 splits every token, 7 cuts inside pairs and inside the time comments, and 65536 takes the
    // whole text in one call.
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
        EXPECT_EQ(decode(kTimedCapture, block), expected) << "blocks of " << block;
    }
}

TEST(CaptureTimes, CommentsThatAreNoTimesAddNoColumn) {
    // Neither '1.5 s later' nor '7' is read as a time, so the rows look like those of plain hex.
    // The 5-byte frame is padded to the width of the 6-byte one.
    const std::string text = "02 01 01 04 00 08  # 1.5 s later\n02 01 08 00 0B # 7\n";
    EXPECT_EQ(decode(text, 1 << 16),
              "     0  02 01 01 04 00 08  dome 1  move up  checksum ok\n"
              "     6  02 01 08 00 0B     dome 1  reset  checksum ok\n"
              "11 bytes: 2 good frames, 0 checksum errors, 0 stray bytes, 0 incomplete\n");
}

}  // namespace
}  // namespace vesk::tool
