// `vesk decode`: what it lists, its verdict as an exit code, and its errors.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tool_harness.h"

namespace vesk::test {
namespace {

// Every frame kind, a frame with a corrupted checksum and a stray byte, as the decoder must
// report them.
const char* const kCapture =
    "# dome 1 moves up, is kept alive, stops\n"
    "02 01 01 04 00 08 02 01 0E C6 C6 9D\n"
    "02 01 01 04 00 09 02 01 0E C6 C6 9D\n"  // corrupted checksum
    "FF\n"                                    // stray byte
    "02 01 01 00 00 04 02 01 0E 00 00 11\n"
    "02 01 0F 03 00 15\n"
    "0x02,0x01,0x02,0x07,0x0C 02 01 0E 80 60 F1\n"
    "02-01-05-07-0F 02:01:08:00:0B\n";

// The first column is the byte offset. The first hex line is two frames, at 0 and 6. The stray FF
// takes 24 alone, so the next frame starts at 25. Each checksum is the low byte of the sum of the
// frame's other bytes: 02+01+01+04+00 = 08, so 09 is flagged, and 02+01+0E+C6+C6 = 0x19D gives 9D.
// The 0x/comma, dash and colon notations decode like plain pairs. 10 good, 1 bad and 1 stray
// account for all 12 rows and 64 bytes.
const std::vector<std::string> kDecoded = {
    "     0  02 01 01 04 00 08  dome 1  move up  checksum ok",
    "     6  02 01 0E C6 C6 9D  dome 1  speed C6 C6 (78%, 78%)  checksum ok",
    "    12  02 01 01 04 00 09  dome 1  move up  BAD CHECKSUM 09, expected 08",
    "    18  02 01 0E C6 C6 9D  dome 1  speed C6 C6 (78%, 78%)  checksum ok",
    "    24  FF                 stray byte",
    "    25  02 01 01 00 00 04  dome 1  move stop  checksum ok",
    "    31  02 01 0E 00 00 11  dome 1  speed 00 00 (0%, 0%)  checksum ok",
    "    37  02 01 0F 03 00 15  dome 1  one-shot 03 00  checksum ok",
    "    43  02 01 02 07 0C     dome 1  go to preset 7  checksum ok",
    "    48  02 01 0E 80 60 F1  dome 1  speed 80 60 (preset travel)  checksum ok",
    "    54  02 01 05 07 0F     dome 1  auxiliary 7  checksum ok",
    "    59  02 01 08 00 0B     dome 1  reset  checksum ok",
    "64 bytes: 10 good frames, 1 checksum errors, 1 stray bytes, 0 incomplete",
};

// The same capture as raw bytes.
const char* const kCaptureBytes =
    "02 01 01 04 00 08 02 01 0E C6 C6 9D 02 01 01 04 00 09 02 01 0E C6 C6 9D FF "
    "02 01 01 00 00 04 02 01 0E 00 00 11 02 01 0F 03 00 15 02 01 02 07 0C 02 01 0E 80 60 F1 "
    "02 01 05 07 0F 02 01 08 00 0B";

// Parses each whitespace-separated pair as base-16 into one raw byte, giving the binary file the
// same 64 bytes as the hex listing.
std::string capture_bytes() {
    std::string bytes;
    std::istringstream in(kCaptureBytes);
    std::string pair;
    while (in >> pair) bytes += static_cast<char>(std::stoul(pair, nullptr, 16));
    return bytes;
}

class VeskDecode : public testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& content) {
        std::filesystem::path file = folder_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    TempFolder folder_;
};

TEST_F(VeskDecode, ListsADamagedCaptureFromHexBinaryOrStandardInputAndExitsOne) {
    const std::string bytes = capture_bytes();
    ASSERT_EQ(bytes.size(), 64u);
    const std::filesystem::path hexFile = write("capture.txt", kCapture);
    const std::filesystem::path binFile = write("capture.bin", bytes);
    // As Notepad saves it: a UTF-8 byte order mark first, CR LF at the ends of the lines.
    std::string notepad = "\xEF\xBB\xBF";
    // lines_of drops the "\n" endings, so each line gets "\r\n" instead, after a leading byte
    // order mark.
    for (const std::string& line : lines_of(kCapture)) notepad += line + "\r\n";
    const std::filesystem::path notepadFile = write("notepad.txt", notepad);
    // File arguments in hex, binary and Notepad form, then standard input read with no file
    // argument and with "-".
    const std::vector<std::pair<std::vector<std::string>, ChildOptions>> runs = {
        {{"decode", hexFile.string()}, {}},
        {{"decode", binFile.string()}, {}},
        {{"decode", notepadFile.string()}, {}},
        {{"decode"}, {.directory = "", .env = {}, .input = binFile.string()}},
        {{"decode", "-"}, {.directory = "", .env = {}, .input = hexFile.string()}},
    };
    // A fresh child for each form; all must list the same rows and exit 1, because the capture
    // holds a bad checksum and a stray byte.
    for (const auto& [args, options] : runs) {
        ChildProcess decode(kVesk, args, options);
        EXPECT_EQ(decode.wait_exit(), 1) << args.back();
        EXPECT_EQ(lines_of(decode.out()), kDecoded) << args.back();
        EXPECT_NE(decode.err().find("the capture is damaged: 1 checksum errors, 1 stray bytes, 0 "
                                    "incomplete"),
                  std::string::npos)
            << decode.err();
    }
}

TEST_F(VeskDecode, ACleanCaptureExitsZeroAndTheSummaryModePrintsOnlyTheSummary) {
    // 6 + 5 = 11 bytes. The full listing is two frame rows plus the summary, hence 3 lines.
    const std::filesystem::path clean = write("clean.txt", "02 01 01 04 00 08\n02 01 08 00 0B\n");
    ChildProcess full(kVesk, {"decode", clean.string()});
    EXPECT_EQ(full.wait_exit(), 0) << full.err();
    EXPECT_EQ(lines_of(full.out()).size(), 3u) << full.out();

    ChildProcess summary(kVesk, {"decode", "--summary", clean.string()});
    EXPECT_EQ(summary.wait_exit(), 0) << summary.err();
    EXPECT_EQ(lines_of(summary.out()),
              (std::vector<std::string>{
                  "11 bytes: 2 good frames, 0 checksum errors, 0 stray bytes, 0 incomplete"}));

    // Cut inside a frame: incomplete counts as damage.
    const std::filesystem::path cut = write("cut.txt", "02 01 01 04 00 08 02 01 0E C6\n");
    ChildProcess truncated(kVesk, {"decode", "--summary", cut.string()});
    EXPECT_EQ(truncated.wait_exit(), 1);
    EXPECT_EQ(lines_of(truncated.out()),
              (std::vector<std::string>{
                  "10 bytes: 1 good frames, 0 checksum errors, 0 stray bytes, 1 incomplete"}));
}

TEST_F(VeskDecode, SaysWhatIsWrongAndExitsOne) {
    const std::filesystem::path notHex = write("not-hex.txt", "02 01 01\n04 zz 08\n");
    const std::filesystem::path oddDigits = write("odd.txt", "02 01 0x010\n");
    const std::filesystem::path barePrefix = write("bare-prefix.txt", "02 01 0x 01\n");
    // The 70000 spaces take offsets 0 to 69999 and "02 01" takes 70000 to 70004, so the binary
    // byte is at 70005, counted from 0.
    const std::filesystem::path mixed =
        write("mixed.txt", std::string(70000, ' ') + "02 01" + std::string(1, '\x02'));
    // The first two messages end in the system's error text for the path, and the rest name the
    // line and the offending token.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {folder_.path().string(), "cannot read " + folder_.path().string() + ": Is a directory"},
        {(folder_ / "missing.bin").string(),
         "cannot open " + (folder_ / "missing.bin").string() + ": No such file or directory"},
        {notHex.string(), "line 2: 'zz' is not hex"},
        {oddDigits.string(), "line 1: '0x010' is not a sequence of hex byte pairs"},
        {barePrefix.string(), "line 1: '0x' is not hex"},
        {mixed.string(), "byte 70005 is binary, but the capture began as hex text"},
    };
    for (const auto& [file, message] : cases) {
        // Each bad input must exit 1 and describe its problem on standard error.
        ChildProcess decode(kVesk, {"decode", file});
        EXPECT_EQ(decode.wait_exit(), 1) << file;
        EXPECT_NE(decode.err().find(message), std::string::npos) << decode.err();
    }
}

}  // namespace
}  // namespace vesk::test
