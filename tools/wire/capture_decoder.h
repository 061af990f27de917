// Decodes a captured line as it is read, in memory that does not grow with the capture: hex
// text or binary (decided by the first block), split into frames, listed one line per item.
// Pure: bytes in, text out.
#ifndef VESK_TOOLS_WIRE_CAPTURE_DECODER_H
#define VESK_TOOLS_WIRE_CAPTURE_DECODER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/wire/frame_decoder.h"

namespace vesk::tool {

// Text that is neither hex nor binary throughout; the message names the line and the token.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CaptureCounts {
    uint64_t bytes = 0;
    uint64_t frames = 0;
    uint64_t checksumErrors = 0;
    uint64_t strayBytes = 0;
    uint64_t incomplete = 0;

    // Anything but whole frames with good checksums.
    bool damaged() const { return checksumErrors + strayBytes + incomplete > 0; }
};

class CaptureDecoder {
public:
    explicit CaptureDecoder(bool listItems) : listItems_(listItems) {}

    // Takes the next block of the capture and appends a line per decided item to out.
    // Throws CaptureError.
    void feed(const char* data, std::size_t count, std::string& out);
    // Decides what is left and appends the summary line.
    void finish(std::string& out);
    const CaptureCounts& counts() const { return counts_; }

private:
    enum class Format { Unknown, Binary, Text };

    void decide_format(std::string& out);
    void feed_text(const char* data, std::size_t count);
    void end_token();
    void split(const uint8_t* bytes, std::size_t count, std::string& out);
    void list(std::string& out);
    const std::string& meaning(const StreamItem& item);

    bool listItems_;
    Format format_ = Format::Unknown;
    std::string undecided_;  // the start of the capture until its format is known
    uint64_t offset_ = 0;  // of the input, for the message about a binary byte in text
    FrameSplitter splitter_;
    std::vector<StreamItem> items_;
    CaptureCounts counts_;
    // The meanings of frames seen lately: a capture holds few distinct frames, noise many.
    struct Meaning {
        uint32_t key = 0;
        bool known = false;
        std::string text;
    };
    static constexpr unsigned kRememberedMeaningsLog2 = 12;
    static constexpr std::size_t kRememberedMeanings = std::size_t{1} << kRememberedMeaningsLog2;
    std::vector<Meaning> meanings_;
    std::string scratch_;

    // Hex text, taken a character at a time.
    std::vector<uint8_t> textBytes_;
    // A capture of `--capture` ends each line with '#' and the time of its first byte: the
    // times of the lines, by the stream offset of their first byte, until listed.
    void end_text_line();
    std::string comment_;
    uint64_t textProduced_ = 0;     // bytes taken from the text so far
    uint64_t lineFirstByte_ = 0;    // stream offset of the current line's first byte
    std::size_t wholeLineBytes_ = 0;  // of textBytes_, those of lines already ended
    std::deque<std::pair<uint64_t, double>> lineTimes_;
    bool timed_ = false;
    uint64_t line_ = 1;
    bool inComment_ = false;
    std::string token_;  // the token's first characters, for messages
    std::size_t tokenLength_ = 0;
    bool prefixed_ = false;
    bool tokenBad_ = false;
    int highNibble_ = -1;
};

}  // namespace vesk::tool

#endif
