/*
 * Reads a capture as either raw binary or hex text, splits the bytes into frames and stray runs
 * with a FrameSplitter, and appends a listing line per item followed by a final count line. feed
 * accepts chunks of any size. The first 64 KiB decide the format, or everything given so far when
 * finish is called on a shorter capture. Binary bytes go straight to split. Text goes through
 * feed_text, which parses hex tokens, skips comments and takes a line's time from a trailing
 * decimal comment. Text bytes wait for the end of their line so that their time is known before
 * they are listed. Malformed text throws CaptureError.
 */
#include "tools/wire/capture_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace vesk::tool {
namespace {

// How much of the capture decides between hex text and binary.
constexpr std::size_t kFormatBlock = std::size_t{64} * 1024;
// Long enough to show a malformed token, short enough that a file without separators never
// piles up.
constexpr std::size_t kShownTokenChars = 40;
// A line of `--capture` holds one write or 24 received bytes; a longer line is plain hex text.
constexpr std::size_t kLongestTimedLine = 4096;

// Printable ASCII from 0x20 to 0x7E, plus newline, carriage return and tab.
bool is_text_byte(unsigned char b) { return b >= 0x20 ? b < 0x7F : b == '\n' || b == '\r' || b == '\t'; }

// Text when every byte is printable or white space; a binary capture holds the start byte 0x02.
bool looks_like_text(const char* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_text_byte(static_cast<unsigned char>(data[i]))) return false;
    }
    return true;
}

// Commas, colons and hyphens separate tokens too, so "02-01" and "02:01" each read as two bytes.
bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' ||
           c == ',' || c == ':' || c == '-';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_hex(std::string& out, const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
}

// "0.215031" (with blanks around it), the comment that ends a line of `--capture`.
std::optional<double> line_time(const std::string& comment) {
    // " 0.215031 \r" is trimmed to "0.215031".
    const std::size_t first = comment.find_first_not_of(' ');
    const std::size_t last = comment.find_last_not_of(" \r");
    if (first == std::string::npos) return std::nullopt;
    const std::string text = comment.substr(first, last - first + 1);
    const std::size_t dot = text.find('.');
    // The text needs exactly one dot with digits on both sides: "12", ".5", "1." and "1.2.3" give
    // no time.
    if (dot == 0 || dot == std::string::npos || dot + 1 == text.size()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != dot && (text[i] < '0' || text[i] > '9')) return std::nullopt;
    }
    return std::strtod(text.c_str(), nullptr);
}

// The listing's hot path: no snprintf, no temporary strings.
void append_decimal(std::string& out, uint64_t value, std::size_t width) {
    char digits[24];
    std::size_t count = 0;
    // The digits come out in reverse order and are written back to front after padding: 42 at
    // width 6 becomes four spaces then "42", and width 0 adds no padding.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (count < width) out.append(width - count, ' ');
    while (count > 0) out += digits[--count];
}

void append_padded(std::string& out, std::size_t from, std::size_t width) {
    // Pads whatever was appended since `from` up to width columns. Longer text is left uncut.
    if (out.size() - from < width) out.append(width - (out.size() - from), ' ');
}

}  // namespace

void CaptureDecoder::feed(const char* data, std::size_t count, std::string& out) {
    if (count == 0) return;
    if (format_ == Format::Unknown) {
        // A pipe may hand over a few bytes at a time: the format is decided on a whole block.
        undecided_.append(data, count);
        // Until a whole block has arrived nothing is listed. decide_format feeds the block back
        // through feed, which then takes the decided path and counts offset_, hence the early
        // return.
        if (undecided_.size() < kFormatBlock) return;
        decide_format(out);
        return;
    }
    if (format_ == Format::Binary) {
        split(reinterpret_cast<const uint8_t*>(data), count, out);
    } else {
        feed_text(data, count);
        // A line's time comes after its bytes: they wait for the end of their line, unless
        // the line is too long to be a capture's.
        const std::size_t ready =
            textBytes_.size() - wholeLineBytes_ > kLongestTimedLine ? textBytes_.size() : wholeLineBytes_;
        split(textBytes_.data(), ready, out);
        textBytes_.erase(textBytes_.begin(), textBytes_.begin() + static_cast<std::ptrdiff_t>(ready));
        // min keeps the count from wrapping when everything held was released.
        wholeLineBytes_ -= std::min(wholeLineBytes_, ready);
    }
    offset_ += count;
}

void CaptureDecoder::decide_format(std::string& out) {
    // One non-text byte anywhere in the block makes the whole capture binary.
    format_ = looks_like_text(undecided_.data(), undecided_.size()) ? Format::Text : Format::Binary;
    std::string block;
    // The swap empties undecided_ before the re-feed, so the nested feed does not append to it
    // again.
    block.swap(undecided_);
    feed(block.data(), block.size(), out);
}

void CaptureDecoder::finish(std::string& out) {
    // A capture shorter than a block is decided here. An empty one stays Unknown and yields only
    // the count line.
    if (format_ == Format::Unknown && !undecided_.empty()) decide_format(out);
    if (format_ == Format::Text) {
        // end_token may throw on an unfinished last token. end_text_line takes the last line's
        // time even when it has no final newline.
        end_token();
        end_text_line();
        split(textBytes_.data(), textBytes_.size(), out);
        textBytes_.clear();
        wholeLineBytes_ = 0;
    }
    // Flushes whatever the splitter still holds, which includes a stray run that split kept back.
    splitter_.flush(items_);
    list(out);
    out += std::to_string(counts_.bytes) + " bytes: " + std::to_string(counts_.frames) +
           " good frames, " + std::to_string(counts_.checksumErrors) + " checksum errors, " +
           std::to_string(counts_.strayBytes) + " stray bytes, " +
           std::to_string(counts_.incomplete) + " incomplete\n";
}

void CaptureDecoder::feed_text(const char* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const char c = data[i];
        if (!is_text_byte(static_cast<unsigned char>(c))) {
            // offset_ plus i is the byte's position in the whole input, counted across feed calls.
            throw CaptureError("byte " + std::to_string(offset_ + i) +
                               " is binary, but the capture began as hex text");
        }
        if (inComment_) {
            if (c == '\n') {
                inComment_ = false;
                ++line_;
                end_text_line();
            } else if (comment_.size() < kShownTokenChars) {
                comment_ += c;
            }
            continue;
        }
        if (is_separator(c) || c == '#') {
            end_token();
            // '#' ends the token before it and starts a comment that runs to the end of the line.
            inComment_ = c == '#';
            if (c == '\n') {
                ++line_;
                end_text_line();
            }
            continue;
        }
        if (token_.size() < kShownTokenChars) token_ += c;
        ++tokenLength_;
        // A leading "0x" is accepted: the '0' taken as a high nibble is dropped, so "0x1F" gives
        // 0x1F.
        if (tokenLength_ == 2 && highNibble_ == 0 && (c == 'x' || c == 'X')) {
            prefixed_ = true;
            highNibble_ = -1;
            continue;
        }
        const int digit = hex_digit(c);
        if (digit < 0) {
            // A bad character is noted but reported only at the token's end, so the message can
            // show the whole token.
            tokenBad_ = true;
        } else if (highNibble_ < 0) {
            highNibble_ = digit;
        } else {
            // A token may hold several pairs: "0201" gives 02 then 01.
            textBytes_.push_back(static_cast<uint8_t>(highNibble_ * 16 + digit));
            ++textProduced_;
            highNibble_ = -1;
        }
    }
}

void CaptureDecoder::end_text_line() {
    const std::optional<double> time = line_time(comment_);
    // A time is kept only for a line that produced bytes, keyed by the index of that line's first
    // byte.
    if (time && textProduced_ > lineFirstByte_) {
        lineTimes_.emplace_back(lineFirstByte_, *time);
        timed_ = true;
    }
    comment_.clear();
    lineFirstByte_ = textProduced_;
    // Every byte held so far belongs to finished lines and may now be listed.
    wholeLineBytes_ = textBytes_.size();
}

void CaptureDecoder::end_token() {
    if (tokenLength_ == 0) return;
    const std::string shown = token_ + (tokenLength_ > token_.size() ? "..." : "");
    // A bare "0x" is rejected, and so is an odd number of digits. The shown token is cut at 40
    // characters and marked with "...".
    if (tokenBad_ || (prefixed_ && tokenLength_ == 2)) {
        throw CaptureError("line " + std::to_string(line_) + ": '" + shown + "' is not hex");
    }
    if (highNibble_ >= 0) {
        throw CaptureError("line " + std::to_string(line_) + ": '" + shown +
                           "' is not a sequence of hex byte pairs");
    }
    token_.clear();
    tokenLength_ = 0;
    prefixed_ = false;
}

void CaptureDecoder::split(const uint8_t* bytes, std::size_t count, std::string& out) {
    if (count == 0) return;
    counts_.bytes += count;
    splitter_.feed(bytes, count, items_);
    // A run of stray bytes at the end may go on in the next block: it stays for now.
    const bool keepLast = !items_.empty() && items_.back().kind == ItemKind::Stray &&
                          items_.back().bytes.size() < FrameSplitter::kMaxStrayRun;
    if (!keepLast) {
        list(out);
        return;
    }
    StreamItem last = std::move(items_.back());
    items_.pop_back();
    list(out);
    items_.push_back(std::move(last));
}

void CaptureDecoder::list(std::string& out) {
    for (const StreamItem& item : items_) {
        switch (item.kind) {
        case ItemKind::Frame: ++counts_.frames; break;
        case ItemKind::BadChecksum: ++counts_.checksumErrors; break;
        case ItemKind::Stray: counts_.strayBytes += item.bytes.size(); break;
        case ItemKind::Truncated: ++counts_.incomplete; break;
        }
        while (lineTimes_.size() > 1 && lineTimes_[1].first <= item.offset) lineTimes_.pop_front();
        if (!listItems_) continue;
        append_decimal(out, item.offset, 6);
        out += "  ";
        if (timed_) {
            if (!lineTimes_.empty() && lineTimes_.front().first <= item.offset) {
                char time[32];
                std::snprintf(time, sizeof time, "%11.6f  ", lineTimes_.front().second);
                out += time;
            } else {
                // 13 blanks match the width of the "%11.6f  " time, keeping the columns aligned
                // for items before the first timed line.
                out.append(13, ' ');
            }
        }
        const std::size_t hexStart = out.size();
        append_hex(out, item.bytes);
        append_padded(out, hexStart, 17);
        out += "  ";
        if (item.kind == ItemKind::Frame || item.kind == ItemKind::BadChecksum) {
            out += "dome ";
            append_decimal(out, item.address(), 0);
            out += "  ";
        }
        out += meaning(item);
        if (item.kind == ItemKind::Frame) out += "  checksum ok";
        out += '\n';
    }
    items_.clear();
}

const std::string& CaptureDecoder::meaning(const StreamItem& item) {
    // Items that are not good frames, and frames shorter than five bytes, are described fresh into
    // scratch_. That text stays valid only until the next such call.
    if (item.kind != ItemKind::Frame || item.bytes.size() < 5) {
        scratch_ = describe(item);
        return scratch_;
    }
    // A good frame's meaning depends on its opcode and data bytes only; one remembered
    // meaning per slot, replaced when another frame lands there.
    const uint32_t key = (uint32_t{item.bytes[2]} << 16) | (uint32_t{item.bytes[3]} << 8) |
                         (item.bytes.size() > 5 ? item.bytes[4] : 0u);
    if (meanings_.empty()) meanings_.resize(kRememberedMeanings);
    // Multiplying by 2654435761 and keeping the top kRememberedMeaningsLog2 bits picks the slot. A
    // collision simply replaces the slot's meaning.
    Meaning& slot = meanings_[(key * 2654435761u) >> (32 - kRememberedMeaningsLog2)];
    if (!slot.known || slot.key != key) {
        slot.key = key;
        slot.known = true;
        slot.text = describe(item);
    }
    return slot.text;
}

}  // namespace vesk::tool
